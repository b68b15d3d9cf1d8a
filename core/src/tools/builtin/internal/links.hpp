#pragma once
// Following symbolic links at the end of a path, for tools that write through them.
#include <filesystem>

namespace zuv::tools::builtin {

// The path a write to `path` really reaches: while the last component is a
// symbolic link it is replaced by the link's target, then the existing part
// of the result is canonicalised (a missing final file is kept as named).
// `path` itself is returned, canonicalised, when it is no link. Throws
// zuv::Error with the operating system's text (a loop of links, say).
std::filesystem::path follow_links(const std::filesystem::path& path);

}  // namespace zuv::tools::builtin
