#include "llm/tool_list.hpp"

namespace zuv::llm {

ToolList::ToolList(Items tools) : items_(std::make_shared<const Items>(std::move(tools))) {}

const ToolList::Items& ToolList::empty_items() {
  static const Items empty;
  return empty;
}

}  // namespace zuv::llm
