// Session stores: file names for hostile ids, the atomic save, load errors,
// listing, deletion, the health check, and the memory store's copies.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "llm/request_body.hpp"
#include "platform/error.hpp"
#include "platform/json/json.hpp"
#include "platform/runtime.hpp"
#include "session/store.hpp"
#include "support/temp_workspace.hpp"

namespace zuv::store {
namespace {

namespace fs = std::filesystem;
using testing::TempWorkspace;

// The id also goes into the message text, so records with different ids differ in content as well.
SessionData record(const std::string& id) {
  SessionData d;
  d.id = id;
  d.config.name = "n";
  d.config.workspace = "/w";
  d.state = conversation::SessionState::Active;
  d.messages.push_back(llm::Message::user("hello " + id));
  return d;
}

// Lists hidden and temporary files too, so a leftover of a save shows up as an extra name. Sorted
// because directory_iterator promises no order.
std::vector<std::string> files_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Sorts its own copy, so that a list() result can be compared without relying on its order.
std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// The message and cause chain of what fn throws.
template <class F>
std::string error_of(F&& fn) {
  // Only Error is turned into text; an exception of another type passes through and fails the
  // test.
  try {
    fn();
  } catch (const Error& e) {
    return e.long_form();
  }
  // Success has a text of its own, so the outcomes of two calls can be compared as plain strings.
  return "(no error)";
}

// A slash, a backslash and a nul each become one underscore, and so does a pair of dots. "..."
// therefore gives "_." and with the extension "_..json", and "../etc/passwd" starts with two
// underscores, one for the dots and one for the slash. Other bytes, such as UTF-8 letters, stay as
// they are.
TEST(FileStore, SafeIds) {
  struct Case {
    std::string id, file;
  } cases[] = {
      {"a/b", "a_b.json"},     {"a_b", "a_b.json"},     {"..", "_.json"},
      {"a\\b", "a_b.json"},    {"x..y", "x_y.json"},    {"...", "_..json"},
      {"../etc/passwd", "__etc_passwd.json"},           {"", ".json"},
      {std::string("a\0b", 3), "a_b.json"},              {"\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9.json"},
  };
  // The constructor alone touches no directory, unlike create(), so /store need not exist.
  FileSessionStore s("/store");
  for (const auto& c : cases) EXPECT_EQ(s.session_path(c.id), fs::path("/store") / c.file) << c.id;
}

TEST(FileStore, HostileIdsStayInTheDirectory) {
  TempWorkspace root;
  auto store = FileSessionStore::create(root.path() / "deep/sessions");
  store->save(record("a/b"));
  store->save(record("../../escape"));
  // The length is given because a string built from the bare literal would end at the nul and hold
  // just "nul".
  store->save(record(std::string("nul\0id", 6)));
  EXPECT_EQ(files_in(store->dir()), (std::vector<std::string>{"____escape.json", "a_b.json", "nul_id.json"}));
  // This is where "../../escape" would land if it were joined to deep/sessions unchanged.
  EXPECT_FALSE(fs::exists(root.path() / "escape.json"));

  // a_b lands on the same file as a/b and replaces it
  store->save(record("a_b"));
  // Both ids lead to a_b.json, so the later save wins, and load returns the id held in the file,
  // not the one asked for.
  EXPECT_EQ(store->load("a/b")->id, "a_b");
  // list() returns file names without their extension, so an id that was changed on the way to its
  // file name cannot be recovered from it.
  EXPECT_EQ(sorted(store->list()), (std::vector<std::string>{"____escape", "a_b", "nul_id"}));
}

TEST(FileStore, SaveWritesThePrettyTextAtomically) {
  TempWorkspace root;
  auto store = FileSessionStore::create(root.path());
  SessionData d = record("s1");
  store->save(d);
  d.messages.push_back(llm::Message::user("second"));
  store->save(d);
  // One name after two saves: the second replaced the file of the first, and no temporary file
  // stayed behind.
  EXPECT_EQ(files_in(root.path()), std::vector<std::string>{"s1.json"});
  EXPECT_EQ(root.read("s1.json"), conversation::to_json_pretty(d));
  auto back = store->load("s1");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->messages, d.messages);
}

TEST(FileStore, RefusedSaveKeepsTheOldFile) {
  TempWorkspace root;
  auto store = FileSessionStore::create(root.path());
  store->save(record("s1"));
  const std::string before = root.read("s1.json");

  SessionData deep = record("s1");
  Value v = Value::array();
  // Wraps the value in one more array per round, 201 levels in the end, which is deeper than the
  // serializer accepts.
  for (int i = 0; i < 200; ++i) v = Value::array({v});
  deep.messages = {llm::Message{"assistant", {llm::ContentBlock::tool_use("t", "bash", v)}, std::nullopt}};
  EXPECT_EQ(error_of([&] { store->save(deep); }), "Failed to serialize session: s1: recursion limit exceeded");
  // The refused save must leave no trace: the old file keeps its bytes, and the next check shows
  // that no temporary file was left.
  EXPECT_EQ(root.read("s1.json"), before);
  EXPECT_EQ(files_in(root.path()), std::vector<std::string>{"s1.json"});
}

// Saving a record whose messages are held apart writes what saving the whole
// record writes, and fails the same way, in both stores.
TEST(Stores, MessagesHeldApartSaveLikeTheWholeRecord) {
  // Two directories, because both stores write the same file names and the files are then
  // compared.
  TempWorkspace whole_dir, parts_dir;
  auto whole_store = FileSessionStore::create(whole_dir.path());
  auto parts_store = FileSessionStore::create(parts_dir.path());
  auto memory = MemorySessionStore::create();
  // Passed to save_parts again and again, so later saves run with texts kept from earlier turns.
  llm::detail::MessageTexts texts;
  auto save_both = [&](const SessionData& d) {
    SessionData head = d;
    // Without its messages the head alone would produce an empty list, so equal files show that
    // the separately passed messages were written.
    head.messages.clear();
    // The whole-record save sets the expected outcome, error or not, for the save in parts.
    const std::string whole_error = error_of([&] { whole_store->save(d); });
    EXPECT_EQ(error_of([&] { parts_store->save_parts(head, d.messages, texts); }), whole_error);
    // Called outside error_of, so an exception here fails the test: the memory store has to take
    // even the deep record that the file stores refuse.
    memory->save_parts(head, d.messages, texts);
    // Holds after a refused save too, as both files must then still show the previous turn.
    EXPECT_EQ(parts_dir.read(d.id + ".json"), whole_dir.read(d.id + ".json"));
    return whole_error;
  };

  SessionData d = record("s1");
  for (int i = 0; i < 3; ++i) {
    d.messages.push_back(llm::Message::user("turn " + std::to_string(i)));
    EXPECT_EQ(save_both(d), "(no error)");
    auto back = parts_store->load("s1");
    ASSERT_TRUE(back);
    EXPECT_EQ(back->messages, d.messages);
    EXPECT_EQ(memory->load("s1")->messages, d.messages);
  }
  // too deep to read back: refused with the same error, the old file kept
  const std::string before = parts_dir.read("s1.json");
  Value v = Value::array();
  for (int i = 0; i < 200; ++i) v = Value::array({v});
  SessionData deep = d;
  deep.messages.push_back(llm::Message{"assistant", {llm::ContentBlock::tool_use("t", "bash", v)}, std::nullopt});
  EXPECT_EQ(save_both(deep), "Failed to serialize session: s1: recursion limit exceeded");
  EXPECT_EQ(parts_dir.read("s1.json"), before);
  // a file that cannot be replaced
  whole_dir.write("blocked.json/keep", "x");
  parts_dir.write("blocked.json/keep", "x");
  SessionData blocked = record("blocked");
  SessionData head = blocked;
  head.messages.clear();
  // Only the beginning is compared, since the rest is the reason for the failed rename.
  EXPECT_TRUE(error_of([&] { parts_store->save_parts(head, blocked.messages, texts); })
                  .starts_with("Failed to rename session file: blocked: "));
  // The whole store was not asked to save "blocked", so its listing shows what the other directory
  // must look like once the failed save has cleaned up.
  EXPECT_EQ(files_in(parts_dir.path()), files_in(whole_dir.path()));
}

// A large session saved from its kept message texts, as its auto-saves are,
// has the bytes of the whole record's text, turn after turn: small messages
// and very large ones, mixed, in a file of several mebibytes.
TEST(Stores, LargeSessionHeldApartSavesTheWholeRecordsBytes) {
  TempWorkspace whole_dir, parts_dir;
  auto whole_store = FileSessionStore::create(whole_dir.path());
  auto parts_store = FileSessionStore::create(parts_dir.path());
  llm::detail::MessageTexts texts;

  SessionData d = record("large");
  d.messages.clear();
  d.config.system_prompt = std::string(5000, 'p');
  d.tool_names = {"read", "write", "bash"};
  // Copied while the message list is empty and after the other fields are set. It stays the same
  // for the three turns, whereas d receives the full message list for the whole store.
  const SessionData head = d;
  llm::History history;
  for (int i = 0; i < 2000; ++i) {
    // The padding runs from 0 to 240 bytes in steps of 40. The two-byte letter, the quotes and the
    // newline make the escaped text differ in length from the original.
    std::string text = "message " + std::to_string(i) + " \xC3\xA9 \"quoted\"\n" + std::string(i % 7 * 40, 'x');
    // Hits i = 3, 503, 1003 and 1503, which are odd, so the four very large texts are in assistant
    // messages next to a tool call.
    if (i % 500 == 3) text += std::string(300000, 'L');
    if (i % 2 == 0) {
      history.push_back(llm::Message::user(std::move(text)));
    } else {
      history.push_back(llm::Message{"assistant",
                                     {llm::ContentBlock::text(std::move(text)),
                                      llm::ContentBlock::tool_use("t" + std::to_string(i), "bash",
                                                                  Value{{"command", "ls"}, {"n", i}})},
                                     std::nullopt});
    }
    // The last seal falls on i = 1999, the end of the loop, so the tail of the first save is just
    // what the first turn adds.
    if (i % 400 == 399) history.seal();  // a history of several shared chunks and a tail
  }
  for (int turn = 0; turn < 3; ++turn) {
    SCOPED_TRACE("turn " + std::to_string(turn));
    history.push_back(llm::Message::user("turn " + std::to_string(turn)));
    history.push_back(llm::Message{"assistant", {llm::ContentBlock::text(std::string(20000, 'a'))}, std::nullopt});
    d.messages = history.to_vector();
    whole_store->save(d);
    parts_store->save_parts(head, history, texts);
    const std::string whole = whole_dir.read("large.json");
    // Guards against a file that is equal but too small to mean anything; the four large texts
    // alone make 1200000 bytes.
    ASSERT_GT(whole.size(), 600000u);
    ASSERT_EQ(parts_dir.read("large.json"), whole);
    // Compares with the serializer directly, so that two stores going wrong in the same way would
    // still be noticed.
    EXPECT_EQ(whole, json::to_string_pretty(d));
    // Closes this turn's two messages, so the next save meets one more chunk and a new tail.
    history.seal();
  }
  EXPECT_EQ(files_in(parts_dir.path()), std::vector<std::string>{"large.json"});
}

// The file expected for the head and history built in the test below. Key order, two-space
// indentation, null for unset options and the missing newline at the end are part of it, so a
// change to the serializer's layout or to a default value shows up here. The accented letter
// stands as UTF-8; only the quotes and the newline are escaped.
constexpr const char* kKeptTextsFile = R"({
  "id": "k",
  "config": {
    "name": "n",
    "workspace": "/w",
    "system_prompt": null,
    "max_context_length": 0,
    "auto_compact": false,
    "auto_compact_threshold": 0.8,
    "storage_type": "file",
    "planning_mode": "Auto",
    "goal_tracking": false
  },
  "state": "Active",
  "messages": [
    {
      "role": "user",
      "content": [
        {
          "type": "text",
          "text": "héllo \"q\"\n"
        }
      ]
    },
    {
      "role": "assistant",
      "content": [
        {
          "type": "text",
          "text": "ok"
        },
        {
          "type": "tool_use",
          "id": "t1",
          "name": "bash",
          "input": {
            "command": "ls"
          }
        }
      ]
    }
  ],
  "context_usage": {
    "used_tokens": 0,
    "max_tokens": 0,
    "percent": 0.0,
    "turns": 0
  },
  "total_usage": {
    "prompt_tokens": 0,
    "completion_tokens": 0,
    "total_tokens": 0,
    "cache_read_tokens": null,
    "cache_write_tokens": null
  },
  "total_cost": 0.0,
  "cost_records": [],
  "tool_names": [],
  "thinking_enabled": false,
  "thinking_budget": null,
  "created_at": 1700000000,
  "updated_at": 1700000100,
  "tasks": []
})";

// The same file with one more message after the assistant's.
std::string with_next_message(std::string text) {
  // Closing brackets occur several times in the file; the key that follows singles out the one
  // that ends the messages.
  const std::string at = "\n  ],\n  \"context_usage\"";
  // Inserts before the newline in front of that bracket, so the comma comes directly after the
  // assistant's closing brace. If the pattern were not found, insert would throw out_of_range.
  text.insert(text.find(at), R"(,
    {
      "role": "user",
      "content": [
        {
          "type": "text",
          "text": "next"
        }
      ]
    })");
  return text;
}

// The file an auto-save writes from the session's kept message texts, byte
// for byte: the first save, and the next one after a turn, which writes the
// earlier messages from their kept texts.
TEST(FileStore, SavedFromKeptTextsTheFileHoldsExactlyTheseBytes) {
  TempWorkspace root;
  auto store = FileSessionStore::create(root.path());
  llm::detail::MessageTexts texts;
  SessionData head = record("k");
  head.messages.clear();
  // Fixed times, because the expected text contains them.
  head.created_at = 1700000000;
  head.updated_at = 1700000100;
  llm::History history;
  // C3 A9 is the UTF-8 form of the accented letter in the expected file.
  history.push_back(llm::Message::user("h\xC3\xA9llo \"q\"\n"));
  history.push_back(llm::Message{"assistant",
                                 {llm::ContentBlock::text("ok"),
                                  llm::ContentBlock::tool_use("t1", "bash", Value{{"command", "ls"}})},
                                 std::nullopt});
  store->save_parts(head, history, texts);
  EXPECT_EQ(root.read("k.json"), kKeptTextsFile);
  history.push_back(llm::Message::user("next"));
  // The same texts object as in the first save, so the two earlier messages can come from it, and
  // they must come out byte for byte as before.
  store->save_parts(head, history, texts);
  EXPECT_EQ(root.read("k.json"), with_next_message(kKeptTextsFile));
}

TEST(FileStore, FailedRenameRemovesTheTemporaryFile) {
  TempWorkspace root;
  auto store = FileSessionStore::create(root.path());
  // a non-empty directory where the session file belongs cannot be replaced
  root.write("blocked.json/keep", "x");
  for (int i = 0; i < 3; ++i)
    EXPECT_TRUE(error_of([&] { store->save(record("blocked")); }).starts_with("Failed to rename session file: blocked: "));
  // A store that keeps failing must not fill the disk with copies.
  EXPECT_EQ(files_in(root.path()), std::vector<std::string>{"blocked.json"});
  // entries are listed by name alone: the directory counts
  EXPECT_EQ(store->list(), std::vector<std::string>{"blocked"});
}

TEST(FileStore, LoadOutcomes) {
  TempWorkspace root;
  auto store = FileSessionStore::create(root.path());
  // A missing file is an empty result, not an error; the errors below concern entries that exist.
  EXPECT_FALSE(store->load("absent"));

  auto bad = root.write("bad.json", "{not json");
  std::string e = error_of([&] { store->load("bad"); });
  EXPECT_TRUE(e.starts_with("Failed to parse session file: " + bad.string() + ": ")) << e;

  // A lone E9 byte is not valid UTF-8, so this counts as a failure to read the file, not as one to
  // parse it.
  auto latin = root.write("latin.json", "{\"id\": \"\xE9\"}");
  e = error_of([&] { store->load("latin"); });
  EXPECT_TRUE(e.starts_with("Failed to read session file: " + latin.string() + ": ")) << e;

  // a directory under the session's file name cannot be read
  fs::create_directory(root.path() / "dir.json");
  e = error_of([&] { store->load("dir"); });
  EXPECT_TRUE(e.starts_with("Failed to read session file: " + (root.path() / "dir.json").string() + ": ")) << e;

  // the record's own id is not compared with the requested one
  root.write("other.json", conversation::to_json_pretty(record("inner")));
  EXPECT_EQ(store->load("other")->id, "inner");
}

TEST(FileStore, ListDeleteAndExists) {
  TempWorkspace root;
  auto store = FileSessionStore::create(root.path());
  store->save(record("s1"));
  // Shaped like the temporary file of a save, with a time stamp and a pid. It does not end in
  // .json, so list() leaves it out whether or not the save below has removed it.
  root.write("s1.json.1700000000000000000.42.tmp", "x");
  root.write(".health_check", "ok");
  root.write("notes.txt", "x");
  // The extension is matched with its case, so this file is no session.
  root.write("upper.JSON", "x");
  store->save(record(""));  // written to ".json", which has no extension
  EXPECT_TRUE(fs::exists(root.path() / ".json"));
  EXPECT_EQ(store->list(), std::vector<std::string>{"s1"});

  EXPECT_TRUE(store->exists("s1"));
  store->remove("s1");
  EXPECT_FALSE(store->exists("s1"));
  EXPECT_FALSE(fs::exists(root.path() / "s1.json"));
  // Removing is repeatable: neither a session already gone nor one that did not exist is an error.
  EXPECT_NO_THROW(store->remove("s1"));
  EXPECT_NO_THROW(store->remove("never"));
  EXPECT_EQ(store->backend_name(), "file");

  fs::remove_all(root.path() / "gone");
  // The constructor is used because create() would make the directory, and the error of list()
  // could not be reached.
  FileSessionStore missing(root.path() / "gone");
  EXPECT_TRUE(error_of([&] { missing.list(); })
                  .starts_with("Failed to read session directory: " + (root.path() / "gone").string() + ": "));
}

TEST(FileStore, CreateAndHealthCheck) {
  TempWorkspace root;
  // No directory can be made below a regular file, whatever rights the test runs with.
  auto blocker = root.write("file", "x");
  EXPECT_TRUE(error_of([&] { FileSessionStore::create(blocker / "sub"); })
                  .starts_with("Failed to create session directory: " + (blocker / "sub").string() + ": "));

  auto store = FileSessionStore::create(root.path() / "ok");
  EXPECT_NO_THROW(store->health_check());
  // The check tries the directory with a probe file and must take it away again.
  EXPECT_FALSE(fs::exists(root.path() / "ok/.health_check"));

  // a directory in the probe's place makes the store unwritable, even for root
  fs::create_directory(root.path() / "ok/.health_check");
  EXPECT_TRUE(error_of([&] { store->health_check(); })
                  .starts_with("Store directory not writable: " + (root.path() / "ok").string()));
}

TEST(MemoryStore, KeepsCopies) {
  auto store = MemorySessionStore::create();
  SessionData d = record("b");
  store->save(d);
  // The store holds its own copy, so emptying the caller's record must not change what load
  // returns.
  d.messages.clear();
  EXPECT_EQ(store->load("b")->messages.size(), 1u);
  store->save(record("a"));
  EXPECT_EQ(sorted(store->list()), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(store->exists("a"));
  store->remove("a");
  store->remove("a");
  EXPECT_FALSE(store->exists("a"));
  EXPECT_FALSE(store->load("a"));
  // ids are kept as given, not made path-safe
  store->save(record("x/y"));
  EXPECT_TRUE(store->exists("x/y"));
  EXPECT_FALSE(store->exists("x_y"));
  EXPECT_NO_THROW(store->health_check());
  EXPECT_EQ(store->backend_name(), "memory");
}

TEST(MemoryStore, ConcurrentSavesAndLoads) {
  auto store = MemorySessionStore::create();
  platform::JoinSet<void> set;
  for (int t = 0; t < 4; ++t)
    set.spawn([store, t] {
      // i % 10 makes a task write its ten ids ten times over, so saves replace records while other
      // tasks read; the four tasks leave 4 * 10 = 40 ids.
      for (int i = 0; i < 100; ++i) {
        store->save(record(std::to_string(t) + "-" + std::to_string(i % 10)));
        // Reads an id of the next task, with task 3 reading those of task 0. That record may not
        // be there yet, so the result is not checked.
        store->load(std::to_string((t + 1) % 4) + "-" + std::to_string(i % 10));
        store->list();
      }
    });
  // Waits until the tasks have ended; a count taken earlier could miss saves still to come.
  while (set.join_next()) {
  }
  EXPECT_EQ(store->list().size(), 40u);
}

}  // namespace
}  // namespace zuv::store
