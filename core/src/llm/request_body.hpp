#pragma once
// A provider request body written as text, with the parts that repeat from
// call to call kept in their serialised form: each history message, the tool
// list and the system prompt block. Every piece is the exact text the same
// JSON value dumps to, so the body is byte for byte what dumping the whole
// body value gives. A body holds the kept texts as shared pieces
// (platform::http::Body), not copies of them. The kept message texts
// (MessageTexts) also serve the session file's writer. Touches nothing
// outside itself.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "llm/history.hpp"
#include "llm/tool_list.hpp"
#include "llm/types.hpp"
#include "platform/http.hpp"
#include "platform/json/value.hpp"

namespace zuv::llm::detail {

// The compact text the transport sends for a value: no spaces, members in
// key order, invalid UTF-8 inside a string as U+FFFD.
void append_wire(std::string& out, const Value& v);
std::string wire_text(const Value& v);
// The same text for a string and for a count, written without making a value
// unless the string is not valid UTF-8.
void append_wire_string(std::string& out, std::string_view s);
void append_wire_count(std::string& out, std::uint64_t n);

// Appends `"key":` (keys here are plain ASCII names).
inline void append_key(std::string& out, std::string_view key) {
  out += '"';
  out += key;
  out += "\":";
}
// Appends `,"key":`, the key of a member after the first.
inline void append_next_key(std::string& out, std::string_view key) {
  out += ',';
  append_key(out, key);
}

// Texts rendered from messages, kept between the passes of one writer that
// writes mostly the same messages again and again (a client's request
// bodies, a session's saved file); safe to use from several threads at once.
//
// A shared chunk of a history (see History) finds its messages' texts by its
// identity, with nothing read from its messages: a chunk cannot change, and
// an entry only counts while the chunk it was made for is alive. Any other
// message's text is found by a 128-bit keyed digest of all its fields (and
// of the form it is written in), so a copy of a message finds its text and a
// message changed in place, however slightly, gets a new digest and is
// written afresh. The digest is a fast multiply-fold hash keyed with random
// secrets drawn once per process and never shown: a chance collision needs
// about 2^64 messages, and crafting one needs the secrets. (A cryptographic
// digest of every message each call would cost about as much as writing the
// text afresh.) Only texts used by recent passes are kept: an entry unused by
// the last pass is dropped once the entries outnumber about twice what that
// pass needed (a text a kept chunk still holds stays).
class MessageTexts {
 public:
  using Digest = std::array<std::uint64_t, 2>;
  // A rendered message, with whatever figure its writer keeps beside it
  // (the session file keeps the nesting depth of the text).
  struct Text {
    std::string text;
    int depth = 0;
  };
  using TextPtr = std::shared_ptr<const Text>;
  using Render = std::function<Text(const Message&)>;

  // One pass: calls `each` with the text of every message in order, each
  // rendered by `render` unless its text is kept. A render that throws adds
  // nothing. `form` tells apart the ways one writer writes a message. The
  // texts handed to `each` stay as they are until the next pass begins.
  void for_each(const History& messages, std::uint64_t form, const Render& render,
                const std::function<void(const Text&)>& each);
  // The same, each text handed on shared: it never changes, and a holder
  // keeps it past the pass.
  void for_each_shared(const History& messages, std::uint64_t form, const Render& render,
                       const std::function<void(const TextPtr&)>& each);

  // The texts kept for single messages and for chunks.
  std::size_t size() const;
  std::size_t chunks() const;

  static Digest digest(const Message& m, std::uint64_t form);

 private:
  struct DigestHash {
    std::size_t operator()(const Digest& d) const noexcept { return static_cast<std::size_t>(d[0]); }
  };
  struct Entry {
    TextPtr text;
    std::uint64_t last_pass = 0;
  };
  struct ChunkKey {
    const History::Chunk* chunk;
    std::uint64_t form;
    bool operator==(const ChunkKey&) const = default;
  };
  struct ChunkKeyHash {
    std::size_t operator()(const ChunkKey& k) const noexcept {
      return std::hash<const void*>()(k.chunk) ^ static_cast<std::size_t>(k.form * 0x9E3779B97F4A7C15ull);
    }
  };
  struct ChunkEntry {
    std::weak_ptr<const History::Chunk> chunk;  // expired: the address may be another chunk's now
    std::vector<TextPtr> texts;
    std::uint64_t last_pass = 0;
  };

  // Under mu_: the text of one message, by digest.
  const TextPtr& text_of(const Message& m, std::uint64_t form, const Render& render, std::uint64_t pass,
                         std::size_t& used);

  mutable std::mutex mu_;
  std::unordered_map<Digest, Entry, DigestHash> entries_;
  std::unordered_map<ChunkKey, ChunkEntry, ChunkKeyHash> chunks_;
  std::uint64_t passes_ = 0;
};

// The serialised pieces of request bodies, shared by every call of one client
// (and safe to use from several threads at once), which its bodies hold as
// shared pieces. Each history message's text is kept in MessageTexts (found
// by chunk or by digest, dropped when recent bodies did not use it). The tool
// list and the system block are kept once each, checked against what they
// were made from: the tool list by identity (a shared list cannot change),
// else by deep equality; the prompt by its bytes, against the one copy of it
// that its block keeps. A check costs a fraction of writing them. Both texts
// are shared with every cache that writes the same list or prompt with the
// same render, so a thousand sessions alike hold each once.
struct SystemBlock;

class BodyCache {
 public:
  using Digest = MessageTexts::Digest;
  using Body = platform::http::Body;
  using Piece = Body::Piece;
  // Writes the pieces of one message (nothing, one value, or several values
  // joined by commas) for a miss.
  using Render = std::function<std::string(const Message&)>;

  // Appends the messages' pieces to `out`, comma-separated (and after a
  // comma when `after_item`: the list already holds an item), each rendered
  // by `render` unless its text is cached. `form` tells apart the ways one
  // client writes a message (say, with thinking or without).
  void append_messages(Body& out, const History& messages, std::uint64_t form, const Render& render,
                       bool after_item = false);
  // Calls `each` with the text of every message in order (an empty text
  // too), each rendered by `render` unless its text is cached: for a writer
  // that joins the texts itself.
  void for_each_text(const History& messages, std::uint64_t form, const Render& render,
                     const std::function<void(const Piece&)>& each);
  // The text of the tool list, made by `render` when the list differs from
  // the one last seen (the same list, shared, is known without reading it).
  using ToolsRender = std::string (*)(const std::vector<ToolDefinition>&);
  void append_tools(Body& out, const ToolList& tools, ToolsRender render);
  // The same for the system prompt block.
  using SystemRender = std::string (*)(const std::string&);
  void append_system(Body& out, const std::string& system, SystemRender render);

  std::size_t cached_messages() const;

  static Digest digest(const Message& m, std::uint64_t form) { return MessageTexts::digest(m, form); }

 private:
  MessageTexts messages_;
  mutable std::mutex mu_;  // the tool list and the system block
  std::shared_ptr<const std::vector<ToolDefinition>> tools_key_;  // held, so never another list at its address
  Piece tools_text_;
  std::shared_ptr<const SystemBlock> system_;  // none until the first prompt
  SystemRender system_render_ = nullptr;
};

}  // namespace zuv::llm::detail
