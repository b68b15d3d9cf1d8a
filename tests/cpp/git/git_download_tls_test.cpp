// The git installer's download with the real curl (and wget after it) over
// HTTPS from a loopback server whose certificate a CA of the test's own
// signed: the library's trust rule decides, not curl's own variable.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "git/git.hpp"
#include "platform/error.hpp"
#include "platform/runtime.hpp"
#include "support/http_server.hpp"
#include "support/temp_workspace.hpp"
#include "support/test_certs.hpp"
#include "support/tls_front.hpp"

namespace zuv::git {
namespace {

namespace fs = std::filesystem;
using zuv::testing::HttpServer;
using zuv::testing::Reply;

class GitDownloadTls : public ::testing::Test {
 protected:
  GitDownloadTls() {
    server.set_handler([](const zuv::testing::RecordedRequest&) { return Reply::status(200, "archive bytes"); });
  }
  void TearDown() override {
    if (saved_bundle_) ::setenv("CURL_CA_BUNDLE", saved_bundle_->c_str(), 1);
    else ::unsetenv("CURL_CA_BUNDLE");
  }

  std::string downloaded() {
    std::ifstream in(dest, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  zuv::testing::TempWorkspace dir{"zuv-git-tls"};
  zuv::testing::TestCerts certs = zuv::testing::TestCerts::make(dir.str(), "git");
  zuv::testing::TrustEnv env;
  std::optional<std::string> saved_bundle_ = [] {
    const char* v = std::getenv("CURL_CA_BUNDLE");
    return v ? std::optional<std::string>(v) : std::nullopt;
  }();
  HttpServer server;
  zuv::testing::TlsFront front{server.port(), certs.cert_file, certs.key_file};
  fs::path dest = dir.path() / "git.tar.gz";
};

TEST_F(GitDownloadTls, TrustsTheCaOfSslCertFile) {
  env.set_file(certs.ca_file);
  platform::block_on(download_with_curl(front.url() + "/git.tar.gz", dest));
  EXPECT_EQ(downloaded(), "archive bytes");
  EXPECT_EQ(server.request_count(), 1u);
}

TEST_F(GitDownloadTls, TrustsTheHashedDirectoryOfSslCertDir) {
  env.set_dir(certs.hashed_ca_dir(dir.str() + "/hashed"));
  platform::block_on(download_with_curl(front.url() + "/git.tar.gz", dest));
  EXPECT_EQ(downloaded(), "archive bytes");
}

// curl's own variable is no way around the rule, and wget refuses as well.
TEST_F(GitDownloadTls, RefusesTheServerWithoutEither) {
  ::setenv("CURL_CA_BUNDLE", certs.ca_file.c_str(), 1);
  EXPECT_THROW(platform::block_on(download_with_curl(front.url() + "/git.tar.gz", dest)), Error);
  // wget judges the certificate once the handshake is over: only curl's fails.
  EXPECT_TRUE(front.wait_for_failed_handshakes(1));
  EXPECT_EQ(server.request_count(), 0u);
}

}  // namespace
}  // namespace zuv::git
