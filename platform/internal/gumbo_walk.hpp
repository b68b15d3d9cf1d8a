#pragma once
// Walking a gumbo tree, for the HTML code of this folder only.
#include <gumbo.h>

#include <utility>
#include <vector>

namespace zuv::platform::html::detail {

inline bool is_element(const GumboNode* n) {
  return n->type == GUMBO_NODE_ELEMENT || n->type == GUMBO_NODE_TEMPLATE;
}

// Pre-order walk over the children of `root` and below, without recursion so
// deeply nested pages cannot exhaust the stack. `visit(node, stop)` answers
// whether to descend into an element; setting `stop` ends the walk.
template <class F>
void walk(const GumboNode* root, F&& visit) {
  std::vector<std::pair<const GumboNode*, unsigned>> stack;
  stack.emplace_back(root, 0);
  bool stop = false;
  while (!stack.empty() && !stop) {
    auto& [node, next] = stack.back();
    const GumboVector& kids = node->v.element.children;
    if (next >= kids.length) {
      stack.pop_back();
      continue;
    }
    auto* child = static_cast<const GumboNode*>(kids.data[next++]);
    if (visit(child, stop) && is_element(child)) stack.emplace_back(child, 0);
  }
}

}  // namespace zuv::platform::html::detail
