/*
 * Renders context items as the tagged blocks that join a prompt: ContextResult::to_xml()
 * concatenates what ContextItem::to_xml() makes of each item, with the type attribute taken from
 * context_type_text().
 */
#include "prompts/context.hpp"

namespace zuv::context {

const char* context_type_text(ContextType t) {
  switch (t) {
    case ContextType::Memory: return "Memory";
    case ContextType::Resource: return "Resource";
    case ContextType::Skill: return "Skill";
  }
  return "Resource";
}

std::string ContextItem::to_xml() const {
  std::string out = "<context";
  // An item without a source gets no source attribute at all.
  if (source) {
    out += " source=\"";
    out += *source;
    out += '"';
  }
  out += " type=\"";
  out += context_type_text(context_type);
  out += "\">\n";
  out += content;
  out += "\n</context>";
  return out;
}

std::string ContextResult::to_xml() const {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += "\n\n";
    out += items[i].to_xml();
  }
  return out;
}

}  // namespace zuv::context
