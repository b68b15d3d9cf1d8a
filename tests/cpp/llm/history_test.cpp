// A history of shared chunks: reading it like a list, extending it without
// copying what it shares, sealing and merging its chunks; and the kept
// message texts, which find a shared chunk by identity and never hand out the
// texts of a chunk that is gone.
#include "llm/history.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "llm/request_body.hpp"
#include "platform/json/json.hpp"

namespace zuv {
namespace {

using llm::History;
using llm::Message;

std::vector<Message> numbered(int from, int to) {
  std::vector<Message> out;
  for (int i = from; i < to; ++i) out.push_back(Message::user("m" + std::to_string(i)));
  return out;
}

std::vector<std::string> texts_of(const History& h) {
  std::vector<std::string> out;
  for (const auto& m : h) out.push_back(m.text());
  return out;
}

std::vector<std::string> names(int from, int to) {
  std::vector<std::string> out;
  for (int i = from; i < to; ++i) out.push_back("m" + std::to_string(i));
  return out;
}

std::vector<std::size_t> chunk_sizes(const History& h) {
  std::vector<std::size_t> out;
  for (const auto& c : h.chunks()) out.push_back(c->size());
  return out;
}

TEST(History, ReadsLikeOneListAcrossChunksAndTail) {
  History h(numbered(0, 3));
  h.push_back(Message::user("m3"));
  h.seal();
  h.push_back(Message::user("m4"));
  h.push_back(Message::user("m5"));
  ASSERT_EQ(h.size(), 6u);
  EXPECT_EQ(texts_of(h), names(0, 6));
  for (std::size_t i = 0; i < h.size(); ++i) EXPECT_EQ(h[i].text(), "m" + std::to_string(i));
  EXPECT_EQ(h.front().text(), "m0");
  EXPECT_EQ(h.back().text(), "m5");
  EXPECT_THROW(h.at(6), std::out_of_range);
  std::vector<std::string> backwards;
  for (auto it = h.rbegin(); it != h.rend(); ++it) backwards.push_back(it->text());
  EXPECT_EQ(backwards, (std::vector<std::string>{"m5", "m4", "m3", "m2", "m1", "m0"}));
  EXPECT_EQ(h.to_vector(), numbered(0, 6));
  EXPECT_EQ(h, History(numbered(0, 6)));
  EXPECT_NE(h, History(numbered(0, 5)));

  // Empty, and only a tail.
  History empty;
  EXPECT_TRUE(empty.empty());
  EXPECT_EQ(empty.begin(), empty.end());
  EXPECT_TRUE(History(std::vector<Message>{}).chunks().empty());
  History only_tail;
  only_tail.push_back(Message::user("m0"));
  EXPECT_EQ(texts_of(only_tail), names(0, 1));
  EXPECT_EQ(only_tail.back().text(), "m0");
}

TEST(History, CopiesShareChunksAndExtendApart) {
  const History base(numbered(0, 100));
  History run = base;
  run.push_back(Message::user("m100"));
  run.seal();
  // The run's history starts with the very chunk the base holds.
  ASSERT_EQ(run.chunks().size(), 2u);
  EXPECT_EQ(run.chunks()[0].get(), base.chunks()[0].get());
  EXPECT_EQ(base.size(), 100u);
  EXPECT_EQ(texts_of(run), names(0, 101));
  History other = base;
  other.push_back(Message::user("x"));
  EXPECT_EQ(other.back().text(), "x");
  EXPECT_EQ(run.back().text(), "m100");
}

TEST(History, SealingMergesTheLastChunksLikeABinaryCounter) {
  History h(numbered(0, 8));
  int next = 8;
  std::vector<std::vector<std::size_t>> seen;
  for (int turn = 0; turn < 6; ++turn) {
    h.push_back(Message::user("m" + std::to_string(next++)));
    h.push_back(Message::user("m" + std::to_string(next++)));
    h.seal();
    seen.push_back(chunk_sizes(h));
  }
  EXPECT_EQ(seen, (std::vector<std::vector<std::size_t>>{
                      {8, 2}, {8, 4}, {8, 4, 2}, {16}, {16, 2}, {16, 4}}));
  EXPECT_EQ(texts_of(h), names(0, next));
  // Sealing with nothing new changes nothing.
  const auto* first = h.chunks()[0].get();
  h.seal();
  EXPECT_EQ(h.chunks()[0].get(), first);
  EXPECT_TRUE(h.tail().empty());
}

// A pass over a history whose chunks were seen before renders nothing and
// hands out the same texts; a chunk that is gone never lends its texts to a
// new chunk, wherever that one is allocated.
TEST(MessageTextsChunks, SharedChunksAreFoundAndDeadOnesForgotten) {
  llm::detail::MessageTexts texts;
  int rendered = 0;
  const llm::detail::MessageTexts::Render render = [&](const Message& m) {
    ++rendered;
    return llm::detail::MessageTexts::Text{json::to_string(m), 0};
  };
  auto pass = [&](const History& h) {
    std::vector<std::string> out;
    texts.for_each(h, 0, render, [&](const llm::detail::MessageTexts::Text& t) { out.push_back(t.text); });
    return out;
  };
  auto expected = [](const History& h) {
    std::vector<std::string> out;
    for (const auto& m : h) out.push_back(json::to_string(m));
    return out;
  };

  History h(numbered(0, 50));
  EXPECT_EQ(pass(h), expected(h));
  EXPECT_EQ(rendered, 50);
  h.push_back(Message::user("new"));
  EXPECT_EQ(pass(h), expected(h));
  EXPECT_EQ(rendered, 51);  // only the tail's message
  h.seal();
  EXPECT_EQ(pass(h), expected(h));
  EXPECT_EQ(rendered, 51);  // the sealed tail finds its text by digest
  EXPECT_EQ(texts.chunks(), 2u);

  // Fresh chunks, one after another, each freed before the next is made:
  // the allocator may well hand the same address out again.
  for (int round = 0; round < 20; ++round) {
    History fresh(numbered(round * 10, round * 10 + 3));
    EXPECT_EQ(pass(fresh), expected(fresh)) << "round " << round;
  }
  // Entries of dead chunks are let go.
  EXPECT_EQ(pass(h), expected(h));
  EXPECT_EQ(texts.chunks(), 2u);
}

}  // namespace
}  // namespace zuv
