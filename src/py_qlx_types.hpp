#pragma once
// The harness transport settings as the Python classes hold them, for the
// option conversion that turns one into the harness hook executor.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zuv::py_module {

struct PyStdioTransport {
  std::string program;
  std::vector<std::string> args;
};

struct PyHttpTransport {
  std::string url;
  std::optional<std::string> auth_token;  // sent as "Bearer {}"
};

struct PyWebSocketTransport {
  std::string url;
  std::optional<std::string> auth_token;  // sent as "{url}?token={}"
};

struct PyUnixSocketTransport {
  std::string path;
};

}  // namespace zuv::py_module
