// The Session's MCP methods: add, remove and report the MCP servers of a live
// session, and list the session's tools.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <pybind11/stl.h>

#include "convert.hpp"
#include "mcp/mcp.hpp"
#include "runtime.hpp"
#include "session_handle.hpp"
#include "value_classes.hpp"

namespace zuv::py_module {

namespace {

// None and an empty dict both give an empty map. Keys and values go through str_arg under the
// argument's own name, so an error names "headers" or "env" and not the entry at fault.
std::map<std::string, std::string> str_dict_arg(const py::handle& value, const char* name) {
  std::map<std::string, std::string> out;
  if (value.is_none()) return out;
  if (!PyDict_Check(value.ptr())) refuse_arg(value, name, "PyDict");
  for (auto [k, v] : py::reinterpret_borrow<py::dict>(value)) out.insert_or_assign(str_arg(k, name), str_arg(v, name));
  return out;
}

// pybind11 turns std::runtime_error into Python's RuntimeError. Being noreturn, it lets the checks
// in server_entry dereference their optionals straight afterwards.
[[noreturn]] void runtime_error(const std::string& text) { throw std::runtime_error(text); }

// Converts all arguments first and only then picks the transport. A url of the wrong type
// therefore raises even for stdio, whereas a well-typed one that the transport has no use for is
// dropped without notice.
mcp::McpServerConfig server_entry(const py::handle& name_arg, const py::handle& transport_arg,
                                  const py::handle& command_arg, const py::handle& args_arg,
                                  const py::handle& url_arg, const py::handle& headers_arg,
                                  const py::handle& env_arg, const py::handle& timeout_arg) {
  mcp::McpServerConfig c;
  c.name = str_arg(name_arg, "name");
  const std::string transport = str_arg(transport_arg, "transport");
  std::optional<std::string> command = opt_str_arg(command_arg, "command");
  std::vector<std::string> args;
  if (!args_arg.is_none()) args = str_list_arg(args_arg, "args");
  std::optional<std::string> url = opt_str_arg(url_arg, "url");
  auto headers = str_dict_arg(headers_arg, "headers");
  c.env = str_dict_arg(env_arg, "env");
  if (!timeout_arg.is_none()) {
    const std::uint64_t ms = unsigned_arg(timeout_arg, "timeout_ms", 64);
    // The core takes whole seconds, so the milliseconds are rounded down, but not below 1: 60000
    // gives 60, 1500 gives 1, and 999 or 0 also give 1. Without an argument the field keeps the
    // default of McpServerConfig.
    c.tool_timeout_secs = ms / 1000 == 0 ? 1 : ms / 1000;
  }
  if (transport == "stdio") {
    // Only an absent command is refused; an empty string counts as given and is passed on. The url
    // checks below work the same way.
    if (!command) runtime_error("'command' is required for stdio transport");
    c.transport.value = mcp::McpTransportConfig::Stdio{*command, std::move(args)};
  } else if (transport == "http") {
    if (!url) runtime_error("'url' is required for http transport");
    c.transport.value = mcp::McpTransportConfig::Http{*url, std::move(headers)};
  } else if (transport == "streamable-http" || transport == "streamable_http") {
    // Both spellings lead to the same transport, and the error text uses the hyphenated one for
    // either.
    if (!url) runtime_error("'url' is required for streamable-http transport");
    c.transport.value = mcp::McpTransportConfig::StreamableHttp{*url, std::move(headers)};
  } else {
    runtime_error("Unknown transport '" + transport + "'. Use 'stdio', 'http', or 'streamable-http'");
  }
  return c;
}

}  // namespace

// Adds the methods to a Session class that already exists. The lambdas take plain py::object
// arguments, so the converters of this module decide what is accepted and word the errors, not
// pybind11's overload matching.
void register_session_mcp(py::class_<PySession>& cls) {
  cls.def(
      "add_mcp_server",
      [](const PySession& s, const py::object& name, const py::object& transport, const py::object& command,
         const py::object& args, const py::object& url, const py::object& headers, const py::object& env,
         const py::object& timeout_ms) {
        // The Python arguments are turned into a C++ value before run_core is entered, so the core
        // call itself works without any Python object. The entry is moved into add, and block_on
        // waits for the task and hands back its result.
        auto entry = server_entry(name, transport, command, args, url, headers, env, timeout_ms);
        return run_core("add_mcp_server failed: ",
                        [&] { return platform::block_on(s.inner->mcp().add(std::move(entry))); });
      },
      py::arg("name"), py::arg("transport") = "stdio", py::arg("command") = py::none(), py::arg("args") = py::none(),
      py::arg("url") = py::none(), py::arg("headers") = py::none(), py::arg("env") = py::none(),
      py::arg("timeout_ms") = py::none(),
      "add_mcp_server($self, name, transport=\"stdio\", command=None, args=None, url=None, headers=None, env=None, "
      "timeout_ms=None)\n--\n\nAdd an MCP server to this live session.\n\n"
      "Connects to the server, lists its tools and registers each as mcp__{name}__{tool};\n"
      "they are offered to the model from the next run on. A tool whose input schema cannot be\n"
      "an object schema is left out, told by a \"zuv-code: \" line on standard error.\n\n"
      "Args:\n    name: Server name (the tools' prefix)\n"
      "    transport: \"stdio\", \"http\" (HTTP with server-sent events) or \"streamable-http\"\n"
      "    command, args: The server process (stdio)\n    url, headers: The server endpoint (http transports)\n"
      "    env: Extra environment of the server process\n    timeout_ms: Per-request timeout (default 60 s)\n\n"
      "Returns:\n    The number of tools registered (mcp_status()'s tool_count)");
  cls.def(
      "remove_mcp_server",
      [](const PySession& s, const py::object& name_arg) {
        std::string name = str_arg(name_arg, "name");
        // The name is captured by reference, which holds because block_on does not return before
        // the removal has finished. Whatever the task yields is dropped, so Python gets None.
        run_core("remove_mcp_server failed: ", [&] { platform::block_on(s.inner->mcp().remove(name)); });
      },
      py::arg("name"),
      "remove_mcp_server($self, name)\n--\n\nRemove an MCP server from this session.\n\n"
      "Unregisters the server's tools and closes the connection; the entry stays listed in mcp_status().");
  cls.def(
      "mcp_status",
      [](const PySession& s) {
        // The status is fetched in full before the first Python object is made. The dicts are then
        // built from this local result, so they are a picture of one moment and do not follow
        // later changes of the servers.
        auto status = wait_released([&] { return s.inner->mcp().status(); });
        py::dict out;
        for (const auto& [name, st] : status) {
          py::dict d;
          d["connected"] = st.connected;
          d["tool_count"] = st.tool_count;
          // Both branches are wrapped as py::object because the conditional operator needs one
          // common type.
          d["error"] = st.error ? py::object(py::str(*st.error)) : py::object(py::none());
          out[py::cast(name)] = d;
        }
        return out;
      },
      "mcp_status($self)\n--\n\nReturn the connection status of all MCP servers for this session.\n\n"
      "Returns:\n    {name: {\"connected\": bool, \"tool_count\": int, \"error\": str | None}}");
  cls.def(
      "tool_names", [](const PySession& s) { return s.inner->registries().tool_names(); },
      "tool_names($self)\n--\n\nReturn the names of all tools currently available in this session.");
}

}  // namespace zuv::py_module
