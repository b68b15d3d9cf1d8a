#pragma once
// A list of tool definitions that is shared, never copied: a configuration
// holds one and hands it to every loop and call built from it, and a writer
// of request bodies knows a list it has seen by its identity. The list cannot
// change; a changed list is a new one; equal lists can be made one. Touches
// nothing outside itself.
#include <cstddef>
#include <initializer_list>
#include <memory>
#include <vector>

#include "llm/types.hpp"

namespace zuv::llm {

class ToolList {
 public:
  using Items = std::vector<ToolDefinition>;

  ToolList();
  ToolList(Items tools);  // NOLINT: a vector of definitions is a tool list
  ToolList(std::initializer_list<ToolDefinition> tools) : ToolList(Items(tools)) {}
  // Shares the list (an empty one when null).
  explicit ToolList(std::shared_ptr<const Items> tools);
  // An equal list that is alive elsewhere in the process, else `tools`
  // itself, which later calls find while it lives: lists built alike by many
  // holders (each session's tool definitions) are kept once.
  static std::shared_ptr<const Items> shared_equal(std::shared_ptr<const Items> tools);

  const Items& items() const { return *items_; }
  operator const Items&() const { return items(); }  // NOLINT: reads like the vector it is
  // Never null.
  const std::shared_ptr<const Items>& shared() const { return items_; }

  std::size_t size() const { return items().size(); }
  bool empty() const { return items().empty(); }
  const ToolDefinition& operator[](std::size_t i) const { return items()[i]; }
  const ToolDefinition& front() const { return items().front(); }
  const ToolDefinition& back() const { return items().back(); }
  Items::const_iterator begin() const { return items().begin(); }
  Items::const_iterator end() const { return items().end(); }

  friend bool operator==(const ToolList& a, const ToolList& b) {
    return a.items_ == b.items_ || a.items() == b.items();
  }

 private:
  std::shared_ptr<const Items> items_;
};

}  // namespace zuv::llm
