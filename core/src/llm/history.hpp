#pragma once
// A conversation held as shared, immutable chunks of messages followed by a
// tail of its own. A copy shares the chunks (it costs a pointer per chunk
// plus the tail), so a run extends a long session history without copying
// it, and a writer that keeps texts per message (request bodies, the session
// file) can find an unchanged chunk by its identity instead of reading its
// messages again. Touches nothing outside itself.
#include <cstddef>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <vector>

#include "llm/types.hpp"

namespace zuv::llm {

class History {
 public:
  using Chunk = std::vector<Message>;
  using ChunkPtr = std::shared_ptr<const Chunk>;

  History() = default;
  // One chunk holding the messages (none when they are empty).
  History(std::vector<Message> messages);  // NOLINT: a message list is a history
  History(std::initializer_list<Message> messages) : History(std::vector<Message>(messages)) {}

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const Message& operator[](std::size_t i) const;
  // Throws std::out_of_range past the end.
  const Message& at(std::size_t i) const;
  const Message& front() const { return (*this)[0]; }
  const Message& back() const { return tail_.empty() ? chunks_.back()->back() : tail_.back(); }

  void push_back(Message m);
  // Moves the tail into a chunk, so that copies share every message. The
  // last chunks are merged while the one before the last is no longer than
  // the last: a history kept for long holds a few chunks (about log2 of its
  // length) and each message is copied a few times over its life.
  void seal();
  // The same, on a history about to be handed on.
  History sealed() && {
    seal();
    return std::move(*this);
  }

  const std::vector<ChunkPtr>& chunks() const { return chunks_; }
  const std::vector<Message>& tail() const { return tail_; }
  std::vector<Message> to_vector() const;

  class const_iterator {
   public:
    using iterator_category = std::bidirectional_iterator_tag;
    using value_type = Message;
    using difference_type = std::ptrdiff_t;
    using pointer = const Message*;
    using reference = const Message&;

    const_iterator() = default;
    reference operator*() const { return part()[at_]; }
    pointer operator->() const { return &part()[at_]; }
    const_iterator& operator++();
    const_iterator operator++(int) {
      auto old = *this;
      ++*this;
      return old;
    }
    const_iterator& operator--();
    const_iterator operator--(int) {
      auto old = *this;
      --*this;
      return old;
    }
    bool operator==(const const_iterator& o) const { return part_ == o.part_ && at_ == o.at_; }

   private:
    friend class History;
    const_iterator(const History* h, std::size_t part, std::size_t at) : h_(h), part_(part), at_(at) {}
    // Part i < chunks().size() is that chunk; the last part is the tail.
    const std::vector<Message>& part() const { return h_->part(part_); }

    const History* h_ = nullptr;
    std::size_t part_ = 0;
    std::size_t at_ = 0;
  };
  using iterator = const_iterator;
  using const_reverse_iterator = std::reverse_iterator<const_iterator>;

  const_iterator begin() const { return {this, 0, 0}; }
  const_iterator end() const { return {this, chunks_.size(), tail_.size()}; }
  const_reverse_iterator rbegin() const { return const_reverse_iterator(end()); }
  const_reverse_iterator rend() const { return const_reverse_iterator(begin()); }

  friend bool operator==(const History& a, const History& b);

 private:
  const std::vector<Message>& part(std::size_t i) const { return i < chunks_.size() ? *chunks_[i] : tail_; }

  std::vector<ChunkPtr> chunks_;    // never an empty one
  std::vector<std::size_t> starts_;  // the index of each chunk's first message
  std::vector<Message> tail_;
  std::size_t size_ = 0;
};

}  // namespace zuv::llm
