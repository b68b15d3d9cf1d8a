#include "llm/tool_list.hpp"

namespace zuv::llm {

namespace {

// The one empty list every empty ToolList shares.
const std::shared_ptr<const ToolList::Items>& empty_items() {
  static const auto empty = std::make_shared<const ToolList::Items>();
  return empty;
}

}  // namespace

ToolList::ToolList() : items_(empty_items()) {}

ToolList::ToolList(Items tools) : items_(std::make_shared<const Items>(std::move(tools))) {}

ToolList::ToolList(std::shared_ptr<const Items> tools) : items_(tools ? std::move(tools) : empty_items()) {}

}  // namespace zuv::llm
