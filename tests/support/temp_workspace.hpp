#pragma once
// A fresh directory under the system's temporary directory, removed with all
// its contents when the object goes away. `path()` is canonical, as a session
// workspace is.
#include <filesystem>
#include <string>
#include <string_view>

namespace zuv::testing {

class TempWorkspace {
 public:
  explicit TempWorkspace(std::string_view prefix = "zuv-ws");
  ~TempWorkspace();
  TempWorkspace(const TempWorkspace&) = delete;
  TempWorkspace& operator=(const TempWorkspace&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }
  // Absolute path of a relative name inside the workspace.
  std::filesystem::path operator/(std::string_view rel) const { return path_ / rel; }

  // Writes a file (creating parent directories) and returns its absolute path.
  std::filesystem::path write(std::string_view rel, std::string_view content) const;
  // The whole content of a file; throws std::runtime_error when it cannot be read.
  std::string read(std::string_view rel) const;
  std::filesystem::path mkdir(std::string_view rel) const;
  // Creates a symbolic link `rel` pointing at `target` (taken literally).
  std::filesystem::path symlink(std::string_view rel, const std::filesystem::path& target) const;
  bool exists(std::string_view rel) const;

 private:
  std::filesystem::path path_;
};

}  // namespace zuv::testing
