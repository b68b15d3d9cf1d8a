#include "llm/tool_list.hpp"

#include <mutex>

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

std::shared_ptr<const ToolList::Items> ToolList::shared_equal(std::shared_ptr<const Items> tools) {
  if (!tools || tools->empty()) return empty_items();
  // Distinct lists are few (one per tool set in use), so a scan is enough.
  static std::mutex mu;
  static std::vector<std::weak_ptr<const Items>> lists;
  std::lock_guard lk(mu);
  std::erase_if(lists, [](const auto& w) { return w.expired(); });
  for (const auto& w : lists)
    if (auto list = w.lock(); list && *list == *tools) return list;
  lists.push_back(tools);
  return tools;
}

}  // namespace zuv::llm
