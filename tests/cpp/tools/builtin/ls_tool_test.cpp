// The ls tool on real directories.
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/runtime.hpp"
#include "support/temp_workspace.hpp"
#include "tools/builtin/internal/ls.hpp"

using namespace zuv::tools;
using zuv::Value;
using zuv::testing::TempWorkspace;

namespace {

class Ls : public ::testing::Test {
 protected:
  TempWorkspace ws;
  // Members initialise in declaration order, so `ws` has to stay above `ctx`, which takes its
  // path.
  ToolContext ctx{ws.path()};
  builtin::LsTool ls;
};

}  // namespace

TEST_F(Ls, OrderFormatAndCount) {
  ws.write("b.txt", "12345");
  ws.write("A", "");
  ws.mkdir("src");
  // 1536 bytes is 1.5 * 1024, which gives the "1.5KB" expected below.
  ws.write("a.txt", std::string(1536, 'x'));
  ws.symlink("zlink", ws / "src");
  auto r = zuv::platform::block_on(ls.execute(Value::object(), ctx));
  ASSERT_TRUE(r.success);
  EXPECT_FALSE(r.metadata);
  // The sizes of a directory and a link depend on the file system, so they are read here instead
  // of being written into the expected text. `lstat` gives the link's own size, where `stat` would
  // follow it to src.
  struct stat dir {}, link {};
  ::lstat((ws / "src").c_str(), &dir);
  ::lstat((ws / "zlink").c_str(), &link);
  // With no path argument the default "." is joined to the workspace as it stands, hence the "/."
  // in the header. Entries sort by name whatever their kind: A, a.txt, b.txt, src, zlink.
  std::string want = "Directory: " + ws.str() + "/.\n\n" +
                     fmt::format("dir    {:>8}  src/\n", builtin::format_size(dir.st_size)) +
                     "file         0B  A\n"
                     "file      1.5KB  a.txt\n"
                     "file         5B  b.txt\n" +
                     fmt::format("link   {:>8}  zlink\n", builtin::format_size(link.st_size)) + "\n5 entries\n";
  EXPECT_EQ(r.content, want);
}

TEST_F(Ls, FailuresAndEmptyDirectory) {
  ws.write("f.txt", "x");
  ws.mkdir("empty");
  auto r = zuv::platform::block_on(ls.execute({{"path", "empty"}}, ctx));
  EXPECT_EQ(r.content, "Directory: " + ws.str() + "/empty\n\n(empty directory)\n");
  r = zuv::platform::block_on(ls.execute({{"path", "f.txt"}}, ctx));
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.content, "Not a directory: " + ws.str() + "/f.txt");
  r = zuv::platform::block_on(ls.execute({{"path", "nope"}}, ctx));
  EXPECT_EQ(r.content, "Directory not found: " + ws.str() + "/nope");
  r = zuv::platform::block_on(ls.execute({{"path", ws.str() + "/empty"}}, ctx));  // absolute: used as given
  EXPECT_EQ(r.content, "Directory: " + ws.str() + "/empty\n\n(empty directory)\n");
  r = zuv::platform::block_on(ls.execute({{"path", 7}}, ctx));  // wrong type: the default
  EXPECT_TRUE(r.content.starts_with("Directory: " + ws.str() + "/.\n\n"));
  // Root can read a directory whatever its mode, so the permission failure shows only for other
  // users.
  if (::geteuid() != 0) {
    ws.mkdir("locked");
    ::chmod((ws / "locked").c_str(), 0);
    r = zuv::platform::block_on(ls.execute({{"path", "locked"}}, ctx));
    EXPECT_EQ(r.content, "Failed to read directory " + ws.str() + "/locked: Permission denied");
  }
}

TEST_F(Ls, SizesKindsAndUnicodeOrder) {
  EXPECT_EQ(builtin::format_size(1023), "1023B");
  EXPECT_EQ(builtin::format_size(1024), "1.0KB");
  // 1048575 / 1024 is 1023.999, which rounds to 1024.0: the unit is chosen from the byte count
  // before rounding, so it stays KB.
  EXPECT_EQ(builtin::format_size(1048575), "1024.0KB");
  EXPECT_EQ(builtin::format_size(1048576), "1.0MB");
  EXPECT_EQ(builtin::format_size(1073741824ULL * 3), "3.0GB");

  // A socket is neither a directory nor a link: "file". Names sort by their
  // Unicode lower case; a prefix sorts first.
  ws.write("Éb", "");
  // In lower case the two names compare as "éa" and "éb", so this one comes first; by raw bytes
  // "Éb" would.
  ws.write("éa", "");
  ws.write("ab", "");
  ws.write("a", "");
  std::string sock = (ws / "s.sock").string();
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Strictly less, because the copy below also takes the terminating NUL.
  ASSERT_LT(sock.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, sock.c_str(), sock.size() + 1);
  // Binding is what creates s.sock in the directory; the socket needs no listener to be listed.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  auto r = zuv::platform::block_on(ls.execute(Value::object(), ctx));
  ::close(fd);
  auto body = r.content.substr(r.content.find("\n\n") + 2);
  EXPECT_EQ(body,
            "file         0B  a\n"
            "file         0B  ab\n"
            "file         0B  s.sock\n"
            "file         0B  éa\n"
            "file         0B  Éb\n"
            "\n5 entries\n");
}
