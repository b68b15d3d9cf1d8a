#pragma once
// "ls": lists one directory, directories first, with each entry's kind and size.
#include <cstdint>
#include <string>

#include "tools/builtin/builtin_tool.hpp"
#include "tools/tools.hpp"

namespace zuv::tools::builtin {

class LsTool : public BuiltinTool<BlockingTool> {
 public:
  LsTool();
  Value parameters() const override;
  // Never throws: a missing path, a non-directory and an unreadable directory
  // are failed outputs. No metadata.
  ToolOutput run(const Value& arguments, const ToolContext& context) const override;
};

// "1023B", "1.5KB", "1024.0KB", "1.0MB", "2.0GB".
std::string format_size(std::uint64_t bytes);

}  // namespace zuv::tools::builtin
