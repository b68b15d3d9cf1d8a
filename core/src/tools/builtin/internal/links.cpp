/*
 * Follows a chain of links one hop at a time, then canonicalises the path where the chain ends.
 */
#include "tools/builtin/internal/links.hpp"

#include <cerrno>
#include <system_error>

#include "platform/error.hpp"

namespace fs = std::filesystem;

namespace zuv::tools::builtin {

fs::path follow_links(const fs::path& path) {
  constexpr int kMaxHops = 40;  // as the kernel's own limit on link chains
  fs::path current = path;
  std::error_code ec;
  for (int hops = 0;; ++hops) {
    auto st = fs::symlink_status(current, ec);
    // A missing path also stops the walk here; weakly_canonical below then accepts it or reports
    // the error.
    if (ec || st.type() != fs::file_type::symlink) break;
    if (hops == kMaxHops) throw Error(std::generic_category().message(ELOOP));
    fs::path target = fs::read_symlink(current, ec);
    if (ec) throw Error::os(ec);
    // A relative target counts from the link's own directory: /a/b pointing to c/d gives /a/c/d.
    current = target.is_absolute() ? target : current.parent_path() / target;
  }
  fs::path real = fs::weakly_canonical(current, ec);
  if (ec) throw Error::os(ec);
  return real;
}

}  // namespace zuv::tools::builtin
