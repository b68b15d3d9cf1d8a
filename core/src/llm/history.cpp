/*
 * Keeps lookup, growth and traversal consistent over sealed chunks and the tail. New messages go
 * to the tail; seal turns it into a chunk and updates chunks_ and starts_ together, since
 * operator[] searches starts_ to find the chunk.
 */
#include "llm/history.hpp"

#include <algorithm>
#include <stdexcept>

namespace zuv::llm {

History::History(std::vector<Message> messages) : size_(messages.size()) {
  if (messages.empty()) return;
  chunks_.push_back(std::make_shared<const Chunk>(std::move(messages)));
  starts_.push_back(0);
}

const Message& History::operator[](std::size_t i) const {
  const std::size_t in_chunks = size_ - tail_.size();
  if (i >= in_chunks) return tail_[i - in_chunks];
  // Finds the first start above i and steps back one: with starts 0 and 4, index 5 gives chunk 1,
  // offset 1.
  const auto next = std::upper_bound(starts_.begin(), starts_.end(), i);
  const auto c = static_cast<std::size_t>(next - starts_.begin()) - 1;
  return (*chunks_[c])[i - starts_[c]];
}

const Message& History::at(std::size_t i) const {
  if (i >= size_) throw std::out_of_range("history index out of range");
  return (*this)[i];
}

void History::push_back(Message m) {
  tail_.push_back(std::move(m));
  ++size_;
}

void History::seal() {
  if (tail_.empty()) return;
  starts_.push_back(size_ - tail_.size());
  chunks_.push_back(std::make_shared<const Chunk>(std::move(tail_)));
  tail_ = {};
  // Sizes 4, 2 and a new 2 become 4, 4 and then 8. Merging builds a new chunk, so copies sharing
  // the old ones are unaffected.
  while (chunks_.size() >= 2 && chunks_[chunks_.size() - 2]->size() <= chunks_.back()->size()) {
    const Chunk& last = *chunks_.back();
    const Chunk& before = *chunks_[chunks_.size() - 2];
    Chunk merged;
    merged.reserve(before.size() + last.size());
    merged.insert(merged.end(), before.begin(), before.end());
    merged.insert(merged.end(), last.begin(), last.end());
    chunks_.pop_back();
    starts_.pop_back();
    chunks_.back() = std::make_shared<const Chunk>(std::move(merged));
  }
}

std::vector<Message> History::to_vector() const {
  std::vector<Message> out;
  out.reserve(size_);
  for (const auto& c : chunks_) out.insert(out.end(), c->begin(), c->end());
  out.insert(out.end(), tail_.begin(), tail_.end());
  return out;
}

History::const_iterator& History::const_iterator::operator++() {
  ++at_;
  // Leaves a finished chunk at once, so each position has one form and the last step equals end().
  if (part_ < h_->chunks_.size() && at_ == h_->chunks_[part_]->size()) {
    ++part_;
    at_ = 0;
  }
  return *this;
}

History::const_iterator& History::const_iterator::operator--() {
  if (at_ > 0) {
    --at_;
  } else {
    // Chunks are never empty, so size() - 1 is valid.
    --part_;
    at_ = part().size() - 1;
  }
  return *this;
}

bool operator==(const History& a, const History& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

}  // namespace zuv::llm
