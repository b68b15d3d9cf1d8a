/*
 * Accepts TLS connections and copies their decrypted bytes to and from a plain loopback server.
 * The listener hands each connection to relay, which does the handshake, connects to the backend
 * only if that succeeded, and copies until either side ends. Relays share the SSL context, so it
 * is created before the listener and freed after it. Failed handshakes are counted under a mutex
 * for a waiting test.
 */
#include "support/tls_front.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace zuv::testing {

namespace {

int connect_loopback(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool send_all(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    // send may take only part of the bytes, hence the loop; MSG_NOSIGNAL turns a closed peer into
    // an error instead of a SIGPIPE that would kill the test process.
    ssize_t r = ::send(fd, p, n, MSG_NOSIGNAL);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

}  // namespace

TlsFront::TlsFront(std::uint16_t backend_port, const std::string& cert_file, const std::string& key_file)
    : backend_port_(backend_port) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (!ctx || SSL_CTX_use_certificate_chain_file(ctx, cert_file.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
    if (ctx) SSL_CTX_free(ctx);
    throw std::runtime_error("cannot load the test server certificate");
  }
  ctx_ = ctx;
  listener_ = std::make_unique<LoopbackListener>([this](int fd) { relay(fd); });
}

TlsFront::~TlsFront() {
  listener_.reset();  // ends the relays, which use the context
  SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
}

std::string TlsFront::url(const std::string& host) const { return "https://" + host + ":" + std::to_string(port()); }

bool TlsFront::wait_for_failed_handshakes(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(mu_);
  // The count never goes down, so `n` is a total since construction, and failures before the call
  // count too.
  return cv_.wait_for(lk, timeout, [&] { return failed_ >= n; });
}

void TlsFront::relay(int fd) {
  SSL* ssl = SSL_new(static_cast<SSL_CTX*>(ctx_));
  SSL_set_fd(ssl, fd);
  int backend = -1;
  if (SSL_accept(ssl) != 1) {
    {
      std::lock_guard lk(mu_);
      ++failed_;
    }
    cv_.notify_all();
  } else {
    backend = connect_loopback(backend_port_);
  }
  char buf[16384];
  while (backend >= 0) {
    // Bytes OpenSSL holds already are not seen by poll.
    if (SSL_pending(ssl) == 0) {
      pollfd p[2] = {{fd, POLLIN, 0}, {backend, POLLIN, 0}};
      // Stopping the listener shuts the client's socket down: the read below ends the relay.
      if (::poll(p, 2, 200) < 0) break;
      if (p[1].revents & (POLLIN | POLLHUP | POLLERR)) {
        ssize_t n = ::recv(backend, buf, sizeof buf, 0);
        if (n <= 0 || SSL_write(ssl, buf, static_cast<int>(n)) <= 0) break;
      }
      // With nothing from the client, SSL_read could block and hold up the backend's bytes, so
      // poll again.
      if (!(p[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    }
    int n = SSL_read(ssl, buf, sizeof buf);
    if (n <= 0) {
      if (SSL_get_error(ssl, n) == SSL_ERROR_WANT_READ) continue;
      break;
    }
    if (!send_all(backend, buf, static_cast<std::size_t>(n))) break;
  }
  // Only the backend socket is closed here: SSL_set_fd leaves `fd` open when the SSL object is
  // freed.
  if (backend >= 0) ::close(backend);
  SSL_free(ssl);
}

}  // namespace zuv::testing
