/*
 * Makes a uniquely named directory, resolves paths under it for the file helpers and deletes the
 * tree at the end. The constructor fixes path_, which the helpers only read. Those that create
 * something make the parent directories first, so a test can name a nested path straight away.
 */
#include "support/temp_workspace.hpp"

#include <stdlib.h>

#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>

namespace fs = std::filesystem;

namespace zuv::testing {

TempWorkspace::TempWorkspace(std::string_view prefix) {
  std::string templ = (fs::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
  // mkdtemp replaces the X's in place, so it needs a writable buffer, and `templ` then holds the
  // real name.
  if (!::mkdtemp(templ.data())) {
    throw std::system_error(errno, std::generic_category(), "mkdtemp " + templ);
  }
  path_ = fs::canonical(templ);
}

TempWorkspace::~TempWorkspace() {
  std::error_code ec;
  // Tests may leave read-only directories behind; make them removable first.
  for (auto it = fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // is_directory follows links, so without the second test a link to a directory elsewhere would
    // have its target's mode changed. The mode is set before increment enters the directory.
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
  }
  fs::remove_all(path_, ec);
}

fs::path TempWorkspace::write(std::string_view rel, std::string_view content) const {
  fs::path p = path_ / rel;
  if (p.has_parent_path()) fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot write " + p.string());
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  return p;
}

std::string TempWorkspace::read(std::string_view rel) const {
  fs::path p = path_ / rel;
  std::ifstream in(p, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + p.string());
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

fs::path TempWorkspace::mkdir(std::string_view rel) const {
  fs::path p = path_ / rel;
  fs::create_directories(p);
  return p;
}

fs::path TempWorkspace::symlink(std::string_view rel, const fs::path& target) const {
  fs::path p = path_ / rel;
  if (p.has_parent_path()) fs::create_directories(p.parent_path());
  fs::create_symlink(target, p);
  return p;
}

bool TempWorkspace::exists(std::string_view rel) const {
  std::error_code ec;
  // symlink_status does not follow the link, so a dangling one counts as existing.
  return fs::symlink_status(path_ / rel, ec).type() != fs::file_type::not_found && !ec;
}

}  // namespace zuv::testing
