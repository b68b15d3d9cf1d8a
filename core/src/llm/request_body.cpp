#include "llm/request_body.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <mutex>
#include <random>

#include "platform/json/writer.hpp"
#include "platform/text.hpp"

namespace zuv::llm::detail {

void append_wire(std::string& out, const Value& v) { out += v.dump(-1, ' ', false, Value::error_handler_t::replace); }

std::string wire_text(const Value& v) { return v.dump(-1, ' ', false, Value::error_handler_t::replace); }

void append_wire_string(std::string& out, std::string_view s) {
  const bool plain = std::all_of(s.begin(), s.end(), [](char c) { return c >= 0x20 && c < 0x7F && c != '"' && c != '\\'; });
  if (plain) {
    out += '"';
    out += s;
    out += '"';
  } else if (platform::is_valid_utf8(s)) {
    // Valid text escapes the same way in both writers; only the replacement
    // of invalid bytes is left to the value's own dump.
    json::append_quoted(out, s);
  } else {
    append_wire(out, Value(std::string(s)));
  }
}

void append_wire_count(std::string& out, std::uint64_t n) {
  char digits[24];
  out.append(digits, std::to_chars(digits, digits + sizeof digits, n).ptr);
}

namespace {

// ---- the digest ------------------------------------------------------------------

// The fields of a message laid out without ambiguity: a tag before every
// value, a length before every string.
class FieldBytes {
 public:
  explicit FieldBytes(std::string& buf) : buf_(buf) { buf_.clear(); }

  void tag(char t) { buf_ += t; }
  void u64(std::uint64_t v) { buf_.append(reinterpret_cast<const char*>(&v), sizeof v); }
  void str(std::string_view s) {
    u64(s.size());
    buf_.append(s.data(), s.size());
  }
  void opt(const std::optional<std::string>& s) {
    if (!s) return tag('0');
    tag('1');
    str(*s);
  }
  void image(const ImageSource& s) {
    str(s.type);
    str(s.media_type);
    str(s.data);
  }
  void value(const Value& v) {
    switch (v.type()) {
      case Value::value_t::null:
        tag('n');
        break;
      case Value::value_t::boolean:
        tag(v.get<bool>() ? 't' : 'f');
        break;
      case Value::value_t::number_integer:
        tag('i'), u64(static_cast<std::uint64_t>(v.get<std::int64_t>()));
        break;
      case Value::value_t::number_unsigned:
        tag('u'), u64(v.get<std::uint64_t>());
        break;
      case Value::value_t::number_float: {
        double d = v.get<double>();
        std::uint64_t bits;
        std::memcpy(&bits, &d, sizeof bits);
        tag('d'), u64(bits);
        break;
      }
      case Value::value_t::string:
        tag('s'), str(v.get_ref<const std::string&>());
        break;
      case Value::value_t::array:
        tag('['), u64(v.size());
        for (const auto& e : v) value(e);
        break;
      case Value::value_t::object:
        tag('{'), u64(v.size());
        for (auto it = v.begin(); it != v.end(); ++it) {
          str(it.key());
          value(it.value());
        }
        break;
      case Value::value_t::binary: {
        const auto& b = v.get_binary();
        tag('b'), u64(b.size());
        buf_.append(reinterpret_cast<const char*>(b.data()), b.size());
        break;
      }
      case Value::value_t::discarded:
        tag('x');
        break;
    }
  }
  void block(const ContentBlock& b) {
    tag(static_cast<char>('A' + b.value.index()));
    if (const auto* t = b.as_text()) return str(t->text.view());
    if (const auto* i = b.as_image()) return image(i->source);
    if (const auto* u = b.as_tool_use()) {
      str(u->id);
      str(u->name);
      return value(u->input);
    }
    if (const auto* r = b.as_tool_result()) {
      str(r->tool_use_id);
      tag(r->is_error ? (*r->is_error ? 't' : 'f') : 'n');
      if (const auto* text = r->content.as_text()) {
        tag('s');
        return str(*text);
      }
      const auto& parts = *r->content.as_blocks();
      tag('['), u64(parts.size());
      for (const auto& p : parts) {
        if (const auto* t = p.as_text())
          tag('t'), str(t->text);
        else
          tag('i'), image(p.as_image()->source);
      }
      return;
    }
    if (const auto* t = b.as_thinking()) {
      str(t->text);
      return str(t->signature);
    }
    str(b.as_redacted_thinking()->data);
  }

 private:
  std::string& buf_;
};

struct Secrets {
  std::uint64_t k[4];
  Secrets() {
    std::random_device rd;
    for (auto& x : k) x = (static_cast<std::uint64_t>(rd()) << 32) ^ rd() ^ 0x9E3779B97F4A7C15ull;
  }
};

const Secrets& secrets() {
  static const Secrets s;
  return s;
}

inline std::uint64_t mix(std::uint64_t a, std::uint64_t b) {
  unsigned __int128 r = static_cast<unsigned __int128>(a) * b;
  return static_cast<std::uint64_t>(r) ^ static_cast<std::uint64_t>(r >> 64);
}

inline std::uint64_t load(const unsigned char* p) {
  std::uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Two keyed multiply-fold lanes over 16-byte words, each word feeding both
// lanes in a different arrangement, the length folded in at the end.
MessageTexts::Digest keyed_digest(std::string_view bytes) {
  const auto& k = secrets().k;
  auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t n = bytes.size();
  std::uint64_t h1 = k[0] ^ n, h2 = k[1] + n;
  while (n >= 16) {
    const std::uint64_t x = load(p), y = load(p + 8);
    h1 = mix(x ^ k[0] ^ h1, y ^ k[1]);
    h2 = mix(y ^ k[2] ^ h2, x ^ k[3]) + h1;
    p += 16;
    n -= 16;
  }
  unsigned char tail[16] = {};
  std::memcpy(tail, p, n);
  const std::uint64_t x = load(tail), y = load(tail + 8);
  h1 = mix(x ^ k[0] ^ h1, y ^ k[1] ^ n);
  h2 = mix(y ^ k[2] ^ h2, x ^ k[3] ^ n) + h1;
  h1 = mix(h1 ^ k[3], h2 ^ k[2]);
  h2 = mix(h2 ^ k[1], h1 ^ k[0]);
  return {h1, h2};
}

}  // namespace

MessageTexts::Digest MessageTexts::digest(const Message& m, std::uint64_t form) {
  thread_local std::string scratch;
  FieldBytes f(scratch);
  f.u64(form);
  f.str(m.role);
  f.opt(m.reasoning_content);
  f.u64(m.content.size());
  for (const auto& b : m.content) f.block(b);
  Digest d = keyed_digest(scratch);
  if (scratch.capacity() > (std::size_t{1} << 20)) std::string().swap(scratch);  // a large image is not kept
  return d;
}

const MessageTexts::TextPtr& MessageTexts::text_of(const Message& m, std::uint64_t form, const Render& render,
                                                    std::uint64_t pass, std::size_t& used) {
  const Digest d = digest(m, form);
  auto it = entries_.find(d);
  if (it == entries_.end())  // a render that throws adds nothing
    it = entries_.emplace(d, Entry{std::make_shared<const Text>(render(m)), 0}).first;
  if (it->second.last_pass != pass) ++used;
  it->second.last_pass = pass;
  return it->second.text;
}

void MessageTexts::for_each(const History& messages, std::uint64_t form, const Render& render,
                            const std::function<void(const Text&)>& each) {
  for_each_shared(messages, form, render, [&](const TextPtr& t) { each(*t); });
}

void MessageTexts::for_each_shared(const History& messages, std::uint64_t form, const Render& render,
                                   const std::function<void(const TextPtr&)>& each) {
  std::lock_guard lock(mu_);
  const std::uint64_t pass = ++passes_;
  std::size_t used = 0;
  std::size_t chunks_used = 0;
  for (const auto& chunk : messages.chunks()) {
    const ChunkKey key{chunk.get(), form};
    auto it = chunks_.find(key);
    if (it != chunks_.end() && it->second.chunk.expired()) {
      chunks_.erase(it);
      it = chunks_.end();
    }
    if (it == chunks_.end()) {
      ChunkEntry entry{chunk, {}, 0};
      entry.texts.reserve(chunk->size());
      for (const auto& m : *chunk) entry.texts.push_back(text_of(m, form, render, pass, used));
      it = chunks_.emplace(key, std::move(entry)).first;
    } else {
      used += it->second.texts.size();  // the pass needs them as much as those it looked up
    }
    if (it->second.last_pass != pass) ++chunks_used;
    it->second.last_pass = pass;
    for (const auto& t : it->second.texts) each(t);
  }
  for (const auto& m : messages.tail()) each(text_of(m, form, render, pass, used));
  // Chunks are few (a history holds about log2 of its length), so the
  // entries of chunks that are gone are let go at every pass.
  const bool crowded = chunks_.size() > 2 * chunks_used + 16;
  std::erase_if(chunks_, [&](const auto& e) { return e.second.chunk.expired() || (crowded && e.second.last_pass != pass); });
  // A text that a kept chunk holds stays findable by digest: when chunks
  // are merged, the merged chunk finds its texts without rendering them.
  if (entries_.size() > 2 * used + 64)
    std::erase_if(entries_, [&](const auto& e) { return e.second.last_pass != pass && e.second.text.use_count() == 1; });
}

std::size_t MessageTexts::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

std::size_t MessageTexts::chunks() const {
  std::lock_guard lock(mu_);
  return chunks_.size();
}

void BodyCache::for_each_text(const History& messages, std::uint64_t form, const Render& render,
                              const std::function<void(const Piece&)>& each) {
  messages_.for_each_shared(
      messages, form, [&](const Message& m) { return MessageTexts::Text{render(m)}; },
      [&](const MessageTexts::TextPtr& t) { each(Piece(t, &t->text)); });
}

void BodyCache::append_messages(Body& out, const History& messages, std::uint64_t form, const Render& render,
                                bool after_item) {
  bool first = !after_item;
  for_each_text(messages, form, render, [&](const Piece& text) {
    if (text->empty()) return;
    if (!first) out.own() += ',';
    first = false;
    out.share(text);
  });
}

struct SystemBlock {
  std::string source;  // the prompt
  std::string text;    // its block as the render wrote it
};

namespace {

// The texts of the tool lists that caches write, shared by every cache that
// writes the same list (by identity, while it lives) with the same render.
class ToolTexts {
 public:
  static ToolTexts& instance() {
    static ToolTexts* texts = new ToolTexts;  // never destroyed: caches may outlive static destruction
    return *texts;
  }

  std::shared_ptr<const std::string> text_of(const std::shared_ptr<const ToolList::Items>& list,
                                             BodyCache::ToolsRender render) {
    std::lock_guard lock(mu_);
    std::erase_if(entries_, [](const Entry& e) { return e.list.expired() || e.text.expired(); });
    for (const auto& e : entries_)
      if (e.render == render && e.list.lock() == list)
        if (auto text = e.text.lock()) return text;
    auto text = std::make_shared<const std::string>(render(*list));
    entries_.push_back({list, render, text});
    return text;
  }

 private:
  struct Entry {
    std::weak_ptr<const ToolList::Items> list;
    BodyCache::ToolsRender render;
    std::weak_ptr<const std::string> text;
  };
  std::mutex mu_;
  std::vector<Entry> entries_;
};

// The system blocks that caches write, shared by every cache that writes the
// same prompt (known by its digest, see MessageTexts) with the same render
// while one of them holds it. A block keeps the prompt it was made from, once
// for all caches, so that a cache tells the same prompt again by comparing
// bytes, a fraction of what digesting it costs.
class SystemTexts {
 public:
  static SystemTexts& instance() {
    static SystemTexts* texts = new SystemTexts;  // never destroyed, as above
    return *texts;
  }

  std::shared_ptr<const SystemBlock> block_of(const std::string& system, BodyCache::SystemRender render) {
    const Key key{keyed_digest(system), render};
    std::lock_guard lock(mu_);
    if (auto it = entries_.find(key); it != entries_.end())
      if (auto block = it->second.lock()) return block;
    auto block = std::make_shared<const SystemBlock>(SystemBlock{system, render(system)});
    entries_[key] = block;
    // The prompts that no cache holds any more go once they are as many as those left.
    if (entries_.size() > sweep_at_) {
      std::erase_if(entries_, [](const auto& e) { return e.second.expired(); });
      sweep_at_ = std::max<std::size_t>(16, 2 * entries_.size());
    }
    return block;
  }

 private:
  struct Key {
    BodyCache::Digest digest;
    BodyCache::SystemRender render;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& k) const noexcept {
      return static_cast<std::size_t>(k.digest[0]) ^ std::hash<BodyCache::SystemRender>()(k.render);
    }
  };
  std::mutex mu_;
  std::unordered_map<Key, std::weak_ptr<const SystemBlock>, KeyHash> entries_;
  std::size_t sweep_at_ = 16;
};

}  // namespace

void BodyCache::append_tools(Body& out, const ToolList& tools, ToolsRender render) {
  std::lock_guard lock(mu_);
  const bool same = tools_key_ && (tools_key_ == tools.shared() || *tools_key_ == tools.items());
  if (!same) tools_text_ = ToolTexts::instance().text_of(tools.shared(), render);
  tools_key_ = tools.shared();  // an equal list made apart is known by identity from now on
  out.share(tools_text_);
}

void BodyCache::append_system(Body& out, const std::string& system, SystemRender render) {
  std::lock_guard lock(mu_);
  if (!system_ || system_render_ != render || system_->source != system) {
    system_ = SystemTexts::instance().block_of(system, render);
    system_render_ = render;
  }
  out.share(Piece(system_, &system_->text));
}

std::size_t BodyCache::cached_messages() const { return messages_.size(); }

}  // namespace zuv::llm::detail
