#pragma once
// A test CA and a server certificate it signed, made with the openssl command.
#include <optional>
#include <string>

namespace zuv::testing {

struct TestCerts {
  std::string ca_file, cert_file, key_file;
  // The certificate names localhost and 127.0.0.1 unless `san` says otherwise.
  static TestCerts make(const std::string& dir, const std::string& name,
                        const std::string& san = "DNS:localhost,IP:127.0.0.1");
  // `dir` (created) holding the CA under its hash name, as SSL_CERT_DIR
  // wants it (openssl rehash); returns `dir`.
  std::string hashed_ca_dir(const std::string& dir) const;
};

// SSL_CERT_FILE and SSL_CERT_DIR unset for its lifetime (a CA of the
// machine's own configuration never decides a test), set as the test says,
// and restored afterwards.
class TrustEnv {
 public:
  TrustEnv();
  ~TrustEnv();
  TrustEnv(const TrustEnv&) = delete;
  TrustEnv& operator=(const TrustEnv&) = delete;
  void set_file(const std::string& path);
  void set_dir(const std::string& path);

 private:
  std::optional<std::string> file_, dir_;
};

}  // namespace zuv::testing
