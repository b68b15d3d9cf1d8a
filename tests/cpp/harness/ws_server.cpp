/*
 * Serves WebSocket connections to tests over loopback, plain or with TLS, with the protocol
 * written out by hand. The listener passes each connection's descriptor to serve(), which does the
 * TLS handshake if there is one, answers the upgrade request and then reads frames until the
 * stream ends. Complete text messages go to the test's handler, and the actions it returns are
 * sent back as frames. What serve() sees is recorded under mu_ and announced through cv_, which is
 * how the wait_for_ methods let a test follow events on other threads.
 */
#include "cpp/harness/ws_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <stdexcept>

namespace zuv::testing {

// The byte stream of one connection and the framing on top of it. A null ssl means plain socket
// calls. It owns neither the descriptor nor the SSL object; serve() frees the latter.
struct WsServer::Conn {
  int fd;
  SSL* ssl = nullptr;

  // Loops because a single read may bring fewer bytes than asked for. False means that the stream
  // ended or failed, and the bytes read so far are then of no use.
  bool read_exact(char* p, std::size_t n) {
    while (n > 0) {
      int r = ssl ? SSL_read(ssl, p, static_cast<int>(n)) : static_cast<int>(::recv(fd, p, n, 0));
      if (r <= 0) return false;
      p += r;
      n -= static_cast<std::size_t>(r);
    }
    return true;
  }
  bool write_all(const std::string& s) {
    std::size_t off = 0;
    while (off < s.size()) {
      // MSG_NOSIGNAL turns a write to a closed peer into an error; without it SIGPIPE could end
      // the whole test process.
      int r = ssl ? SSL_write(ssl, s.data() + off, static_cast<int>(s.size() - off))
                  : static_cast<int>(::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL));
      if (r <= 0) return false;
      off += static_cast<std::size_t>(r);
    }
    return true;
  }
  // Sends the payload as one final, unmasked frame, as a server does. The length takes the
  // shortest of three forms: 5 bytes are written as 5, 300 bytes as 126, 1, 44, and 70000 bytes as
  // 127 and eight bytes with the highest first.
  bool send_frame(unsigned opcode, const std::string& payload) {
    std::string f;
    f += static_cast<char>(0x80 | opcode);
    if (payload.size() < 126) {
      f += static_cast<char>(payload.size());
    } else if (payload.size() < 65536) {
      f += static_cast<char>(126);
      f += static_cast<char>(payload.size() >> 8);
      f += static_cast<char>(payload.size() & 0xff);
    } else {
      f += static_cast<char>(127);
      for (int i = 7; i >= 0; --i) f += static_cast<char>((payload.size() >> (8 * i)) & 0xff);
    }
    return write_all(f + payload);
  }
  // One frame: opcode and unmasked payload.
  bool read_frame(unsigned& opcode, bool& fin, std::string& payload) {
    unsigned char h[2];
    if (!read_exact(reinterpret_cast<char*>(h), 2)) return false;
    fin = h[0] & 0x80;
    opcode = h[0] & 0x0f;
    std::uint64_t len = h[1] & 0x7f;
    if (len == 126) {
      unsigned char e[2];
      if (!read_exact(reinterpret_cast<char*>(e), 2)) return false;
      // The extended length has its high byte first: 1 and 44 give 256 + 44 = 300.
      len = (std::uint64_t{e[0]} << 8) | e[1];
    } else if (len == 127) {
      unsigned char e[8];
      if (!read_exact(reinterpret_cast<char*>(e), 8)) return false;
      len = 0;
      for (unsigned char b : e) len = (len << 8) | b;
    }
    // XOR with zero changes nothing, so a frame without the mask bit goes through the same loop
    // below and keeps its payload.
    unsigned char mask[4] = {0, 0, 0, 0};
    if ((h[1] & 0x80) && !read_exact(reinterpret_cast<char*>(mask), 4)) return false;
    payload.assign(len, '\0');
    if (len && !read_exact(payload.data(), len)) return false;
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(payload[i] ^ mask[i % 4]);
    return true;
  }
};

namespace {

// Computes the handshake's reply to the client's key: SHA-1 of the key with the protocol's fixed
// suffix, in Base64. The 20 bytes of the digest become 28 characters, which fit the buffer
// together with the terminating NUL that the returned length leaves out.
std::string accept_key(const std::string& key) {
  std::string in = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(in.data()), in.size(), digest);
  unsigned char out[64];
  int n = EVP_EncodeBlock(out, digest, SHA_DIGEST_LENGTH);
  return std::string(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
}

// Finds a header by name without regard to case and returns its value without leading spaces, or
// an empty string if it is absent. The search starts behind the first line break, so the request
// line is not taken for a header.
std::string header_value(const std::string& head, const std::string& name) {
  std::size_t pos = 0;
  while ((pos = head.find("\r\n", pos)) != std::string::npos) {
    pos += 2;
    std::size_t colon = head.find(':', pos);
    std::size_t eol = head.find("\r\n", pos);
    // Skips a line without a colon of its own, such as the blank one at the end. pos has already
    // moved past the line break, so the loop still advances.
    if (colon == std::string::npos || eol == std::string::npos || colon > eol) continue;
    std::string n = head.substr(pos, colon - pos);
    bool same = n.size() == name.size();
    for (std::size_t i = 0; same && i < n.size(); ++i) same = std::tolower(n[i]) == std::tolower(name[i]);
    if (same) {
      std::string v = head.substr(colon + 1, eol - colon - 1);
      while (!v.empty() && v.front() == ' ') v.erase(0, 1);
      return v;
    }
  }
  return {};
}

}  // namespace

WsServer::WsServer(Handler handler, std::optional<WsTls> tls) : handler_(std::move(handler)), tls_(std::move(tls)) {
  if (tls_) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (SSL_CTX_use_certificate_chain_file(ctx, tls_->cert_file.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, tls_->key_file.c_str(), SSL_FILETYPE_PEM) != 1)
      throw std::runtime_error("cannot load the test server certificate");
    ssl_ctx_ = ctx;
  }
  // Started last, because serve() may run as soon as the listener exists and reads ssl_ctx_.
  listener_ = std::make_unique<LoopbackListener>([this](int fd) { serve(fd); }, 16);
}

WsServer::~WsServer() {
  // The listener goes before the TLS context, which serve() needs to set up a connection.
  listener_.reset();
  if (ssl_ctx_) SSL_CTX_free(static_cast<SSL_CTX*>(ssl_ctx_));
}

std::string WsServer::url(const std::string& host) const {
  return std::string(tls_ ? "wss://" : "ws://") + host + ":" + std::to_string(port());
}

void WsServer::serve(int fd) {
  Conn c{fd};
  // Each return from serve() goes through here, so a connection counts as one disconnect even if
  // it ended during the TLS handshake or before the upgrade request was complete.
  auto finish = [&] {
    if (c.ssl) SSL_free(c.ssl);
    {
      std::lock_guard lk(mu_);
      ++disconnects_;
    }
    cv_.notify_all();
  };
  if (ssl_ctx_) {
    c.ssl = SSL_new(static_cast<SSL_CTX*>(ssl_ctx_));
    SSL_set_fd(c.ssl, fd);
    if (SSL_accept(c.ssl) != 1) return finish();
  }
  std::string head;
  char ch;
  // Reads byte by byte to stop exactly behind the blank line. A larger read could swallow the
  // start of the first frame.
  while (head.find("\r\n\r\n") == std::string::npos) {
    if (!c.read_exact(&ch, 1)) return finish();
    head += ch;
  }
  // The target stands between the first two spaces: "GET /h?x=1 HTTP/1.1" has them at 3 and 10,
  // which gives the six characters "/h?x=1".
  std::size_t sp1 = head.find(' '), sp2 = head.find(' ', sp1 + 1);
  {
    std::lock_guard lk(mu_);
    targets_.push_back(head.substr(sp1 + 1, sp2 - sp1 - 1));
  }
  cv_.notify_all();
  c.write_all("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
              accept_key(header_value(head, "Sec-WebSocket-Key")) + "\r\n\r\n");
  // Gathers the fragments of a message across rounds of the loop. Control frames are handled
  // before it is touched, so a ping between two fragments does no harm.
  std::string message;
  unsigned message_op = 0;
  for (;;) {
    unsigned op;
    bool fin;
    std::string payload;
    if (!c.read_frame(op, fin, payload)) return finish();
    if (op == 8) {
      {
        std::lock_guard lk(mu_);
        ++closes_;
      }
      cv_.notify_all();
      c.send_frame(8, "");
      continue;  // the client closes the TCP connection next
    }
    if (op == 9) {
      c.send_frame(10, payload);
      continue;
    }
    if (op == 10) continue;
    // A continuation frame has opcode 0, and the type is that of the first fragment: "he" with
    // opcode 1 and "llo" with opcode 0 make one text message, "hello".
    if (op != 0) message_op = op;
    message += payload;
    if (!fin) continue;
    std::string text = std::move(message);
    message.clear();
    // Binary messages are dropped here, neither recorded nor shown to the handler.
    if (message_op != 1) continue;
    {
      std::lock_guard lk(mu_);
      messages_.push_back(text);
    }
    cv_.notify_all();
    // Called without mu_, so a handler may take its time or a lock of its own. The message is
    // recorded by then, so a test woken by wait_for_messages() cannot assume that the handler has
    // finished. A failed send shows up at the next read.
    for (const auto& a : handler_(text)) {
      if (a.kind == WsAction::Text) c.send_frame(1, a.data);
      else if (a.kind == WsAction::Binary) c.send_frame(2, a.data);
      else c.send_frame(8, "");
    }
  }
}

// Evaluates pred under mu_, first at once and then after each notification. The result is pred's
// last value, so it is false when the time runs out with the condition unmet.
template <class P>
bool WsServer::wait_until(std::chrono::milliseconds timeout, P pred) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, timeout, pred);
}

// Returns a copy made under the lock, which stays valid while serve() goes on adding messages.
std::vector<std::string> WsServer::messages() const {
  std::lock_guard lk(mu_);
  return messages_;
}
bool WsServer::wait_for_messages(std::size_t n, std::chrono::milliseconds t) const {
  return wait_until(t, [&] { return messages_.size() >= n; });
}
std::vector<std::string> WsServer::targets() const {
  std::lock_guard lk(mu_);
  return targets_;
}
std::size_t WsServer::closes_received() const {
  std::lock_guard lk(mu_);
  return closes_;
}
bool WsServer::wait_for_closes(std::size_t n, std::chrono::milliseconds t) const {
  return wait_until(t, [&] { return closes_ >= n; });
}
std::size_t WsServer::disconnects() const {
  std::lock_guard lk(mu_);
  return disconnects_;
}
bool WsServer::wait_for_disconnects(std::size_t n, std::chrono::milliseconds t) const {
  return wait_until(t, [&] { return disconnects_ >= n; });
}

}  // namespace zuv::testing
