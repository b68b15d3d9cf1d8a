/*
 * Builds a throwaway CA and a server certificate by running openssl through the shell, and
 * controls the two variables that name OpenSSL's trusted CAs. TrustEnv takes the old values when
 * built and puts them back when destroyed, so a test sets its own CA in between.
 */
#include "support/test_certs.hpp"

#include <cstdlib>
#include <stdexcept>

namespace zuv::testing {

namespace {
// The parentheses make the redirection cover the whole && chain, not just its last command.
void shell(const std::string& cmd) {
  if (std::system(("(" + cmd + ") >/dev/null 2>&1").c_str()) != 0) throw std::runtime_error("openssl failed: " + cmd);
}
}  // namespace

TestCerts TestCerts::make(const std::string& dir, const std::string& name, const std::string& san) {
  TestCerts c{dir + "/" + name + "-ca.pem", dir + "/" + name + "-server.pem", dir + "/" + name + "-server.key"};
  std::string ext = dir + "/" + name + "-ext.cnf";
  // The chain makes the CA first, then the server's key and request, then signs. Since it enters
  // `dir` and still uses paths beginning with `dir`, that must be absolute; ca.key and server.csr
  // land there under fixed names.
  shell("cd '" + dir + "' && printf 'subjectAltName=" + san + "\\n' > '" + ext +
        "' && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj '/CN=" + name +
        " test CA' -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign"
        " -keyout ca.key -out '" + c.ca_file + "' && openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1"
        " -nodes -subj /CN=localhost -keyout '" + c.key_file + "' -out server.csr && openssl x509 -req -in server.csr"
        " -CA '" + c.ca_file + "' -CAkey ca.key -CAcreateserial -days 2 -extfile '" + ext + "' -out '" + c.cert_file +
        "'");
  return c;
}

std::string TestCerts::hashed_ca_dir(const std::string& dir) const {
  shell("mkdir -p '" + dir + "' && cp '" + ca_file + "' '" + dir + "/ca.pem' && openssl rehash '" + dir + "'");
  return dir;
}

namespace {
std::optional<std::string> take(const char* name) {
  std::optional<std::string> old;
  if (const char* v = std::getenv(name)) old = v;
  ::unsetenv(name);
  return old;
}
// An empty optional means the variable was unset, which differs from set but empty.
void put_back(const char* name, const std::optional<std::string>& v) {
  if (v) ::setenv(name, v->c_str(), 1);
  else ::unsetenv(name);
}
}  // namespace

TrustEnv::TrustEnv() : file_(take("SSL_CERT_FILE")), dir_(take("SSL_CERT_DIR")) {}
TrustEnv::~TrustEnv() {
  put_back("SSL_CERT_FILE", file_);
  put_back("SSL_CERT_DIR", dir_);
}
void TrustEnv::set_file(const std::string& path) { ::setenv("SSL_CERT_FILE", path.c_str(), 1); }
void TrustEnv::set_dir(const std::string& path) { ::setenv("SSL_CERT_DIR", path.c_str(), 1); }

}  // namespace zuv::testing
