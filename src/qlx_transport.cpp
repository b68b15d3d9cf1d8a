// The session option qlx_transport: the transport object read into the
// harness client's choice (with the interpreter lock held) and the harness
// hook executor created from it (without the lock, inside the runtime).
#include <exception>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "platform/log.hpp"
#include "platform/runtime.hpp"
#include "py_options.hpp"
#include "py_qlx_types.hpp"
#include "qlx/qlx.hpp"

namespace zuv::py_module {

namespace {

std::optional<zuv_qlx::AuthConfig> bearer(const std::optional<std::string>& token) {
  if (!token) return std::nullopt;
  return zuv_qlx::AuthConfig{zuv_qlx::BearerToken{*token}};
}

}  // namespace

std::optional<zuv_qlx::Transport> qlx_transport_of(const py::handle& object) {
  if (py::isinstance<PyStdioTransport>(object)) {
    const auto& t = object.cast<const PyStdioTransport&>();
    return zuv_qlx::Transport{zuv_qlx::Transport::Stdio{t.program, t.args}};
  }
  if (py::isinstance<PyHttpTransport>(object)) {
    const auto& t = object.cast<const PyHttpTransport&>();
    return zuv_qlx::Transport{zuv_qlx::Transport::Http{t.url, bearer(t.auth_token)}};
  }
  if (py::isinstance<PyWebSocketTransport>(object)) {
    const auto& t = object.cast<const PyWebSocketTransport&>();
    return zuv_qlx::Transport{zuv_qlx::Transport::WebSocket{t.url, bearer(t.auth_token)}};
  }
  if (py::isinstance<PyUnixSocketTransport>(object)) {
    return zuv_qlx::Transport{zuv_qlx::Transport::UnixSocket{object.cast<const PyUnixSocketTransport&>().path}};
  }
  return std::nullopt;
}

std::shared_ptr<hooks::HookExecutor> create_qlx_executor(const zuv_qlx::Transport& transport) {
  try {
    return platform::block_on(qlx::QlxHookExecutor::create(transport));
  } catch (const std::exception& e) {
    // The transports keep credentials out of their error texts.
    platform::log::python_warning(
        fmt::format("failed to create QLX executor: {} \u2014 continuing without QLX", e.what()));
    return nullptr;
  }
}

}  // namespace zuv::py_module
