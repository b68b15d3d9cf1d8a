// Why an MCP request over HTTP failed, in the message that the manager
// records and a session shows: an untrusted certificate, a refused
// connection and a time-out are named as curl and the runtime name them,
// on both HTTP transports, and never with the URL's secrets.
#include <gtest/gtest.h>

#include "mcp/mcp.hpp"
#include "platform/error.hpp"
#include "platform/runtime.hpp"
#include "support/http_server.hpp"
#include "support/temp_workspace.hpp"
#include "support/test_certs.hpp"
#include "support/tls_front.hpp"

namespace zuv::mcp {
namespace {

using testing::HttpServer;
using testing::Reply;

struct Failure {
  ErrorKind kind = ErrorKind::Internal;
  std::string message, status, long_form;
};

// Connects a server of either HTTP transport at `base` (a URL without path)
// with secrets in its user part and query.
Failure connect_failure(bool streamable, const std::string& base, std::uint64_t timeout_secs = 10) {
  const std::size_t host = base.find("://") + 3;
  const std::string url = base.substr(0, host) + "u:SECRET@" + base.substr(host) + "/mcp?token=SECRET";
  McpServerConfig entry;
  entry.name = "remote";
  entry.tool_timeout_secs = timeout_secs;
  if (streamable) entry.transport.value = McpTransportConfig::StreamableHttp{url, {}};
  else entry.transport.value = McpTransportConfig::Http{url, {}};
  McpManager m;
  m.register_server(entry);
  Failure out;
  try {
    platform::block_on(m.connect("remote"));
    ADD_FAILURE() << "connected";
  } catch (const Error& e) {
    out.kind = e.kind();
    out.message = e.message();
    out.long_form = e.long_form();
  }
  out.status = m.get_status().at("remote").error.value_or("");
  return out;
}

void expect_named(const Failure& f, const std::string& cause) {
  for (const auto& text : {f.message, f.status}) {
    EXPECT_NE(text.find(cause), std::string::npos) << text;
    EXPECT_EQ(text.find("SECRET"), std::string::npos) << text;
  }
  EXPECT_EQ(f.long_form.find("SECRET"), std::string::npos) << f.long_form;
}

TEST(McpTransportCauses, AnUntrustedCertificateIsNamed) {
  testing::TempWorkspace dir("zuv-mcp-tls");
  const auto certs = testing::TestCerts::make(dir.str(), "mcp");
  testing::TrustEnv trust;  // nothing trusts the test's CA
  HttpServer server;
  testing::TlsFront front(server.port(), certs.cert_file, certs.key_file);
  for (bool streamable : {true, false}) {
    SCOPED_TRACE(streamable ? "streamable HTTP" : "HTTP+SSE");
    expect_named(connect_failure(streamable, front.url()), "SSL certificate problem");
  }
  EXPECT_EQ(server.request_count(), 0u);
}

TEST(McpTransportCauses, ARefusedConnectionIsNamed) {
  HttpServer closed;
  const std::string base = closed.url();
  closed.stop();  // nothing listens there any more
  for (bool streamable : {true, false}) {
    SCOPED_TRACE(streamable ? "streamable HTTP" : "HTTP+SSE");
    const Failure f = connect_failure(streamable, base);
    expect_named(f, "Connection refused");
    EXPECT_EQ(f.kind, ErrorKind::Unavailable);
  }
}

TEST(McpTransportCauses, ATimeOutIsNamed) {
  HttpServer silent;
  silent.set_handler([](const testing::RecordedRequest&) { return Reply().stall(); });
  for (bool streamable : {true, false}) {
    SCOPED_TRACE(streamable ? "streamable HTTP" : "HTTP+SSE");
    const Failure f = connect_failure(streamable, silent.url(), 1);
    expect_named(f, "timed out");
    EXPECT_EQ(f.kind, ErrorKind::Timeout);
  }
}

}  // namespace
}  // namespace zuv::mcp
