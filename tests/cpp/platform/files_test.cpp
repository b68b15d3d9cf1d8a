// Reading a file block by block: the blocks make the file, none is longer
// than asked or ends inside a character, and files of no reported size are
// read whole.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/error.hpp"
#include "platform/files.hpp"
#include "support/temp_workspace.hpp"

namespace zuv::platform {
namespace {

using testing::TempWorkspace;

// Copies each block into its own string, since the callback gets only a string_view. The tests can
// then check sizes and block boundaries after the read has ended.
std::vector<std::string> blocks_of(const std::filesystem::path& path, std::size_t block) {
  std::vector<std::string> blocks;
  read_file_blocks(path, block, true, [&](std::string_view b) { blocks.emplace_back(b); });
  return blocks;
}

TEST(ReadFileBlocks, TheBlocksMakeTheFileEachWithinTheBlockAndWholeCharacters) {
  struct Case {
    const char* what;
    std::string content;
    std::size_t block;
    std::size_t blocks;
  };
  const std::string two_byte = "\xc3\xa9";  // U+00E9
  // The counts follow from the sizes: 10000 bytes at 4096 give 4096 + 4096 + 1808, so 3. In the
  // split case byte 4096 would be the first half of U+00E9, so the first block stops at 4095 and
  // the second holds the remaining 12 bytes.
  const Case cases[] = {
      {"empty", "", 1024, 0},
      {"small, in one", std::string(451, 'a'), 256 * 1024, 1},
      {"a few blocks", std::string(10000, 'b'), 4096, 3},
      {"a character across a block's end", std::string(4095, 'c') + two_byte + std::string(10, 'd'), 4096, 2},
      {"larger than the least buffer, in one", std::string(70000, 'e'), 256 * 1024, 1},
      {"past one big block", std::string(300000, 'f'), 256 * 1024, 2},
  };
  TempWorkspace ws;
  for (const auto& c : cases) {
    const auto path = ws.write("f.txt", c.content);
    const auto blocks = blocks_of(path, c.block);
    std::string joined;
    for (const auto& b : blocks) {
      EXPECT_LE(b.size(), c.block) << c.what;
      // A UTF-8 continuation byte has the form 10xxxxxx. If no block starts with one and the
      // joined text is intact, no cut fell inside a character. The empty check comes first because
      // front() on an empty string is undefined.
      EXPECT_TRUE(b.empty() || (static_cast<unsigned char>(b.front()) & 0xc0) != 0x80) << c.what;
      joined += b;
    }
    EXPECT_EQ(joined, c.content) << c.what;
    EXPECT_EQ(blocks.size(), c.blocks) << c.what;
  }
}

TEST(ReadFileBlocks, AFileOfNoReportedSizeIsReadWhole) {
  // /proc files report size 0 and have content.
  const std::string whole = read_file_bytes("/proc/version");
  // Without this, two empty reads would compare equal and prove nothing.
  ASSERT_FALSE(whole.empty());
  std::string joined;
  for (const auto& b : blocks_of("/proc/version", 64 * 1024)) joined += b;
  EXPECT_EQ(joined, whole);
}

TEST(ReadFileBlocks, NotUtf8Fails) {
  TempWorkspace ws;
  // The bad byte sits at offset 5000, past the first 4096-byte block, so the check must also cover
  // later blocks. 0xff occurs nowhere in valid UTF-8.
  const auto path = ws.write("bad.txt", std::string(5000, 'a') + "\xff");
  EXPECT_THROW(blocks_of(path, 4096), Error);
}

}  // namespace
}  // namespace zuv::platform
