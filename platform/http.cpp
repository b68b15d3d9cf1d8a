#include "platform/http.hpp"

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/crypto.h>

#include <pthread.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <initializer_list>
#include <list>
#include <mutex>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

#include "platform/charset.hpp"
#include "platform/event_loop.hpp"
#include "platform/http_test_seam.hpp"
#include "platform/text.hpp"
#include "platform/url.hpp"

namespace zuv::platform::http {

namespace detail {
class LoopMulti;
}  // namespace detail

namespace {

constexpr std::size_t kChunkQueue = 64;
constexpr std::size_t kMaxIdleSlots = 16;
// Idle connection caches kept by all clients together: each holds
// descriptors (its kept-alive connections) and a few kilobytes, so thousands
// of idle clients must not keep one each.
constexpr std::size_t kMaxIdleSlotsInProcess = 64;
// Easy handles (some 10 KB each) and kept-alive connections a connection
// cache holds for its client's next requests; a client's requests on each
// loop share one cache, so this is what a client keeps per loop.
constexpr std::size_t kMaxIdleHandles = 4;
constexpr long kReceiveBuffer = 4096;

void start_afresh_in_child();

// OpenSSL is never torn down at exit: a transfer still running on another
// thread then (a listener being stopped, a detached request) would use it
// after its clean-up. The first initialisation decides, so it is made when
// the library is loaded, before anything else can start OpenSSL.
[[maybe_unused]] const int g_openssl_kept = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    pthread_atfork(nullptr, nullptr, &start_afresh_in_child);
  });
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

bool istarts_with(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && iequals(s.substr(0, prefix.size()), prefix);
}

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

bool is_tchar(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

}  // namespace

std::optional<std::string> charset_of(std::string_view content_type) {
  std::size_t pos = content_type.find(';');
  while (pos != std::string_view::npos) {
    std::string_view rest = content_type.substr(pos + 1);
    std::size_t next = rest.find(';');
    std::string_view param = trim_ows(rest.substr(0, next));
    std::size_t eq = param.find('=');
    if (eq != std::string_view::npos && iequals(trim_ows(param.substr(0, eq)), "charset")) {
      std::string_view v = trim_ows(param.substr(eq + 1));
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      if (!v.empty()) return std::string(v);
    }
    pos = next == std::string_view::npos ? next : pos + 1 + next;
  }
  return std::nullopt;
}

std::optional<std::string> find_header(const Headers& headers, std::string_view name) {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return v;
  return std::nullopt;
}

std::optional<std::string_view> reason_phrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return std::nullopt;
  }
}

std::string status_display(int status) {
  auto phrase = reason_phrase(status);
  return fmt::format("{} {}", status, phrase ? *phrase : std::string_view("<unknown status code>"));
}

ErrorKind status_error_kind(int status) noexcept {
  switch (status) {
    case 400: return ErrorKind::Invalid;
    case 401:
    case 403: return ErrorKind::Refused;
    case 404: return ErrorKind::NotFound;
    case 408: return ErrorKind::Timeout;
    case 429:
    case 502:
    case 503:
    case 504: return ErrorKind::Unavailable;
    default: return ErrorKind::Remote;
  }
}

bool valid_header_name(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name)
    if (!is_tchar(c)) return false;
  return true;
}

bool valid_header_value(std::string_view value) {
  for (unsigned char c : value)
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  return true;
}

namespace {
bool names_utf8(const std::optional<std::string>& charset) {
  return !charset || iequals(*charset, "utf-8") || iequals(*charset, "utf8");
}
}  // namespace

std::string decode_text(std::string_view body, std::string_view content_type) {
  auto cs = charset_of(content_type);
  if (names_utf8(cs)) return utf8_lossy(body);
  if (auto charset = charset_for_label(*cs)) return decode_charset(body, *charset);
  return utf8_lossy(body);
}

void Body::share(Piece piece) {
  if (!piece || piece->empty()) return;
  shared_size_ += piece->size();
  shared_.push_back({own_.size(), std::move(piece)});
}

std::optional<std::string_view> Body::contiguous() const {
  if (shared_.empty()) return own_;
  if (own_.empty() && shared_.size() == 1) return *shared_.front().piece;
  return std::nullopt;
}

std::string Body::text() const {
  std::string out;
  out.reserve(size());
  for_each_run([&](std::string_view bytes, const Piece*) { out += bytes; });
  return out;
}

std::string Response::text() const& { return decode_text(body, header("content-type").value_or("")); }

std::string Response::text() && {
  if (names_utf8(charset_of(header("content-type").value_or(""))) && is_valid_utf8(body)) return std::move(body);
  return decode_text(body, header("content-type").value_or(""));
}

void validate_proxy_url(std::string_view url) {
  global_init();
  std::string s(url);
  if (s.find("://") == std::string::npos) s = "http://" + s;
  CURLU* u = curl_url();
  if (!u) throw Error("out of memory");
  CURLUcode rc = curl_url_set(u, CURLUPART_URL, s.c_str(), 0);
  char* scheme = nullptr;
  char* host = nullptr;
  if (rc == CURLUE_OK) rc = curl_url_get(u, CURLUPART_SCHEME, &scheme, 0);
  if (rc == CURLUE_OK) rc = curl_url_get(u, CURLUPART_HOST, &host, 0);
  std::string scheme_s = scheme ? scheme : "";
  curl_free(scheme);
  curl_free(host);
  curl_url_cleanup(u);
  if (rc != CURLUE_OK) throw Error(curl_url_strerror(rc));
  static constexpr std::string_view kSchemes[] = {"http", "https", "socks4", "socks4a", "socks5", "socks5h"};
  for (auto k : kSchemes)
    if (iequals(scheme_s, k)) return;
  throw Error(fmt::format("unsupported proxy scheme `{}`", scheme_s));
}

namespace {

bool credential_name(std::string_view name) {
  const std::string lower = ascii_lower(name);
  for (std::string_view word : {"token", "key", "secret", "pass", "auth", "sig", "credential", "session"})
    if (lower.find(word) != std::string::npos) return true;
  // Short names that commonly carry a key or a code.
  for (std::string_view whole : {"k", "pw", "pwd", "jwt", "sid", "code"})
    if (lower == whole) return true;
  return false;
}

std::optional<std::string> usable_proxy_env(std::initializer_list<const char*> names) {
  for (const char* name : names) {
    const char* v = std::getenv(name);
    if (!v || !*v) continue;
    try {
      validate_proxy_url(v);
      return std::string(v);
    } catch (const Error&) {
      // An invalid proxy URL in one variable gives way to the next.
    }
  }
  return std::nullopt;
}

}  // namespace

namespace {

// The parts of a URL that redact_url hides, as [begin, end) offsets in order:
// the password of its user part (or a lone user name) and the values of its
// query parameters whose names look like credentials.
std::vector<std::pair<std::size_t, std::size_t>> secret_spans(std::string_view url) {
  std::vector<std::pair<std::size_t, std::size_t>> spans;
  const std::size_t scheme = url.find("://");
  const std::size_t start = scheme == std::string_view::npos ? 0 : scheme + 3;
  std::size_t authority_end = url.find_first_of("/?#", start);
  if (authority_end == std::string_view::npos) authority_end = url.size();
  const std::size_t at = url.substr(0, authority_end).rfind('@');
  if (at != std::string_view::npos && at >= start) {
    const std::size_t colon = url.substr(0, at).find(':', start);
    spans.emplace_back(colon != std::string_view::npos ? colon + 1 : start, at);
  }
  const std::size_t q = url.find('?', authority_end);
  const std::size_t hash = url.find('#', authority_end);
  if (q == std::string_view::npos || (hash != std::string_view::npos && hash < q)) return spans;
  const std::size_t query_end = hash == std::string_view::npos ? url.size() : hash;
  for (std::size_t pos = q + 1; pos <= query_end;) {
    std::size_t amp = url.find('&', pos);
    if (amp == std::string_view::npos || amp > query_end) amp = query_end;
    const std::string_view pair = url.substr(pos, amp - pos);
    const std::size_t eq = pair.find('=');
    if (eq != std::string_view::npos && credential_name(pair.substr(0, eq))) spans.emplace_back(pos + eq + 1, amp);
    pos = amp + 1;
  }
  return spans;
}

}  // namespace

std::string redact_url(std::string_view url) {
  std::string out;
  std::size_t from = 0;
  for (const auto& [begin, end] : secret_spans(url)) {
    out += url.substr(from, begin - from);
    out += "***";
    from = end;
  }
  out += url.substr(from);
  return out;
}

std::vector<std::string> url_secrets(std::string_view url) {
  std::vector<std::string> out;
  for (const auto& [begin, end] : secret_spans(url))
    if (end > begin) out.emplace_back(url.substr(begin, end - begin));
  return out;
}

bool credential_like_name(std::string_view name) { return credential_name(name); }

TrustStore trust_store_from_environment() {
  TrustStore store;
  if (const char* file = std::getenv("SSL_CERT_FILE"))
    store.ca_file = *file && ::access(file, R_OK) == 0 ? std::string(file) : std::string();
  if (const char* dir = std::getenv("SSL_CERT_DIR")) store.ca_dir = std::string(dir);
  return store;
}

namespace {
std::atomic<long long> g_idle_ms{std::chrono::milliseconds(kDefaultIdleTimeout).count()};
}  // namespace

std::chrono::milliseconds default_idle_timeout() { return std::chrono::milliseconds(g_idle_ms.load()); }

void test_seam::set_default_idle_timeout(std::optional<std::chrono::milliseconds> limit) {
  g_idle_ms.store(limit.value_or(kDefaultIdleTimeout).count());
}

ProxyConfig proxy_config_from_environment() {
  ProxyConfig c;
  c.http = usable_proxy_env({"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"});
  c.https = usable_proxy_env({"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"});
  for (const char* name : {"no_proxy", "NO_PROXY"}) {
    const char* v = std::getenv(name);
    if (v && *v) {
      c.no_proxy = v;
      break;
    }
  }
  return c;
}

// ---- the transfer engine -------------------------------------------------------

namespace {

// An easy handle, with what the last request set on it, so that a request
// with the same URL and headers (a client's next call, as a rule) sets
// neither again. It stays bound to the share of the connection cache it was
// made for (see Slot).
struct Handle {
  CURL* easy = curl_easy_init();
  bool configured = false;  // the client's options and the cache's share are set
  std::string url;
  std::string header_lines;  // each line ended by '\n'
  curl_slist* header_list = nullptr;
  Handle() = default;
  ~Handle() {
    if (easy) curl_easy_cleanup(easy);
    curl_slist_free_all(header_list);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
};

// A socket of a connection that curl opened for a slot, from its opening to
// its closing. Between transfers curl lets go of the socket but keeps the
// connection: the socket stays in the epoll set of the loop whose transfer
// used it last ("parked" there), so that the next transfer on that loop
// reuses the registration instead of adding and deleting it each time.
// Whoever moves the socket to another loop, and whoever closes it, takes it
// out of that set first: so a closed socket's number, reused for another
// socket, is never left watched as if it were the old one.
struct SocketRecord {
  curl_socket_t fd;
  explicit SocketRecord(curl_socket_t s) : fd(s) {}
  std::mutex mu;  // the slot's user, the parking loop and a closing thread meet here
  // Under mu; a loop that goes lets go of what it parked first.
  detail::LoopMulti* parked_in = nullptr;
};

// One connection cache: the share that keeps connections, resolved names and
// TLS sessions between transfers, whichever loop's multi handle runs them. A
// slot serves one client all its life, and one thread at a time, which curl's
// shared connection cache requires: on a loop every transfer of the client
// runs on one slot (see LoopMulti), each on a handle of its own, so that a
// thousand requests waiting at once hold a thousand handles and connections
// but one share.
struct Slot {
  CURLSH* share = nullptr;
  // Handles bound to the share that no transfer holds now; a few are kept
  // for the client's next requests.
  std::vector<std::unique_ptr<Handle>> idle;
  // The sockets of the share's connections, from their opening to their closing.
  std::unordered_map<curl_socket_t, std::shared_ptr<SocketRecord>> sockets;
  Slot() : share(curl_share_init()) {
    if (share)
      for (curl_lock_data d : {CURL_LOCK_DATA_CONNECT, CURL_LOCK_DATA_DNS, CURL_LOCK_DATA_SSL_SESSION})
        curl_share_setopt(share, CURLSHOPT_SHARE, d);
  }
  ~Slot() {
    idle.clear();  // every handle lets go of the share before it goes
    if (share) curl_share_cleanup(share);  // closes the kept connections
  }
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
  std::unique_ptr<Handle> take_handle() {
    if (!idle.empty()) {
      auto h = std::move(idle.back());
      idle.pop_back();
      return h;
    }
    auto h = std::make_unique<Handle>();
    if (!h->easy) throw SendError("failed to set up an HTTP transfer");
    return h;
  }
  void give_handle(std::unique_ptr<Handle> h) {
    if (idle.size() < kMaxIdleHandles) idle.push_back(std::move(h));
  }
};

// The idle connection caches of every client, most recently used first.
// A client takes back only its own; past the process's budget the least
// recently used one is closed, whichever client it belongs to, and that
// client opens a new connection on its next request.
class IdleSlots {
 public:
  static IdleSlots& instance() {
    static const bool made = (current = new IdleSlots, true);  // never destroyed: clients may outlive static destruction
    (void)made;
    return *current;
  }
  // A forked child: the parent's connections are the parent's (a TLS or
  // HTTP/2 goodbye from the child would end them), so their caches are left
  // untouched and never freed, and the child connects afresh.
  static void start_afresh() {
    if (current) current = new IdleSlots;
  }

  std::unique_ptr<Slot> take(const void* owner) {
    std::lock_guard lk(mu_);
    for (auto it = slots_.begin(); it != slots_.end(); ++it) {
      if (it->owner != owner) continue;
      auto slot = std::move(it->slot);
      slots_.erase(it);
      return slot;
    }
    return nullptr;
  }

  void give(const void* owner, std::unique_ptr<Slot> slot) {
    std::unique_ptr<Slot> closed;  // closed after the lock is let go
    std::lock_guard lk(mu_);
    std::size_t own = 0;
    for (const auto& e : slots_) own += e.owner == owner;
    if (own >= kMaxIdleSlots) {
      closed = std::move(slot);
      return;
    }
    slots_.push_front({owner, std::move(slot)});
    if (slots_.size() > kMaxIdleSlotsInProcess) {
      closed = std::move(slots_.back().slot);
      slots_.pop_back();
    }
  }

  // Every idle slot of a client that goes away.
  std::vector<std::unique_ptr<Slot>> release(const void* owner) {
    std::vector<std::unique_ptr<Slot>> out;
    std::lock_guard lk(mu_);
    for (auto it = slots_.begin(); it != slots_.end();) {
      if (it->owner == owner) {
        out.push_back(std::move(it->slot));
        it = slots_.erase(it);
      } else {
        ++it;
      }
    }
    return out;
  }

 private:
  struct Entry {
    const void* owner;
    std::unique_ptr<Slot> slot;
  };
  std::mutex mu_;
  std::list<Entry> slots_;
  static inline IdleSlots* current = nullptr;
};

}  // namespace

namespace {
bool same_options(const ClientOptions& a, const ClientOptions& b) {
  return a.timeout == b.timeout && a.connect_timeout == b.connect_timeout && a.idle_timeout == b.idle_timeout &&
         a.default_headers == b.default_headers && a.proxy.http == b.proxy.http && a.proxy.https == b.proxy.https &&
         a.proxy.no_proxy == b.proxy.no_proxy && a.max_redirects == b.max_redirects;
}
}  // namespace

// What a client's connections are made with: clients built with equal
// options and trust store share one, so that their connections, which are
// interchangeable, are kept and reused together (every session's model
// client is built alike, so a thousand of them share one connection cache
// per loop).
struct Client::Impl {
  ClientOptions opts;
  TrustStore trust;

  explicit Impl(ClientOptions o) : opts(std::move(o)), trust(trust_store_from_environment()) {
    if (!opts.idle_timeout) opts.idle_timeout = default_idle_timeout();
    global_init();
  }
  ~Impl() { IdleSlots::instance().release(this).clear(); }
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  static std::shared_ptr<Impl> shared_for(ClientOptions o) {
    auto made = std::make_shared<Impl>(std::move(o));
    struct Made {
      std::mutex mu;
      std::vector<std::weak_ptr<Impl>> all;
    };
    static Made* const live = new Made;  // never destroyed: clients may outlive static destruction
    std::lock_guard lk(live->mu);
    std::erase_if(live->all, [](const std::weak_ptr<Impl>& w) { return w.expired(); });
    for (const auto& w : live->all)
      if (auto same = w.lock(); same && same_options(same->opts, made->opts) &&
                                same->trust.ca_file == made->trust.ca_file && same->trust.ca_dir == made->trust.ca_dir)
        return same;
    live->all.push_back(made);
    return made;
  }

  std::unique_ptr<Slot> take() {
    if (auto s = IdleSlots::instance().take(this)) return s;
    auto s = std::make_unique<Slot>();
    if (!s->share) throw SendError("failed to set up an HTTP transfer");
    return s;
  }
  void give(std::unique_ptr<Slot> s) { IdleSlots::instance().give(this, std::move(s)); }
};

namespace detail {

class LoopMulti;

struct Transfer {
  std::shared_ptr<Client::Impl> owner;  // whose connection caches the transfer takes from and gives back to
  // Request data that curl reads while the transfer runs.
  std::string method, url, proxy;
  // Until the head: a resend (after a kept connection was found dead) reads it again.
  std::shared_ptr<const Body> body;
  // A body of several pieces joined for curl, which sends from one run of
  // bytes: made right before each sending (on_prerequest) and let go of once
  // sent, so that neither requests started at once nor a request waiting for
  // its answer hold a copy.
  std::string joined;
  bool sends_joined = false;
  int requests = 0;  // sent by curl: a resend or a redirect followed adds one
  bool send_once = false;
  bool resend_refused = false;  // a send_once request would have gone out again
  std::string header_lines;  // each line ended by '\n' (no header holds one)
  bool streaming = false;
  bool follow = false;
  std::chrono::milliseconds idle_timeout{0};
  curl_off_t uploaded = 0;  // request bytes sent so far: a peer that takes them is not silent

  CancellationToken abort_token;
  std::atomic<bool> aborted{false};  // set by the token, from any thread

  // The transfer runs on the loop of the coroutine that sent it, in the
  // loop's multi handle: from start() to finish() curl and everything below
  // are touched on that loop's thread alone, and the transfer keeps itself alive.
  EventLoop* loop = nullptr;
  LoopMulti* driver = nullptr;  // from start() to finish()
  Slot* cache = nullptr;        // from start() to finish(): the connection cache the transfer runs on
  std::shared_ptr<Transfer> self;

  std::unique_ptr<Handle> handle;  // from start() to finish(): the transfer runs
  CancelRegistration cancel_reg;
  CURL* easy = nullptr;
  CURLcode result = CURLE_OK;
  bool completed = false;  // curl saw the transfer through to its end
  bool idle_expired = false;
  bool ended = false;  // nothing more to perform: finish() is due
  bool paused = false;  // curl is paused while the reader is behind
  bool head_published = false;
  Headers pending;
  std::string final_url;  // of the response whose head is published: after any redirect
  Clock::time_point last_activity;
  std::string body_buf;
  char errbuf[CURL_ERROR_SIZE] = {0};
  int socket_errno = 0;  // why a socket could not be opened, which curl's text leaves out

  // The idle limit's timer, the body's pieces not yet read, and the
  // coroutine waiting for the head, the end or the next piece.
  struct IdleTimer final : LoopTimer {
    Transfer* t = nullptr;
    void on_timer() override;
  };
  IdleTimer idle_timer;
  // Read from the front; emptied once read to its end, so that a transfer
  // that waits holds no buffer for them (an empty deque holds half a KB).
  struct Pieces {
    std::vector<std::string> items;
    std::size_t next = 0;
    bool empty() const { return next == items.size(); }
    std::size_t size() const { return items.size() - next; }
    std::string take() {
      std::string out = std::move(items[next++]);
      if (empty()) {
        items.clear();
        next = 0;
      }
      return out;
    }
  };
  Pieces chunks;
  enum class Await { Head, End, Chunk };
  Await awaiting = Await::End;
  std::coroutine_handle<> waiter;

  // The outcome: the head once it is in (head_published), and why the transfer failed.
  int status = 0;
  Headers headers;
  std::optional<Error> error;

  // Where curl is told to read the body from: the body itself when it is one
  // run of bytes already, else `joined` (which on_prerequest fills and points
  // curl at before curl reads a byte).
  const char* wire() {
    if (const auto run = body->contiguous()) return run->data();
    sends_joined = true;
    return joined.data();
  }
  // The joined body once curl sent all of it.
  void let_go_of_sent(curl_off_t sent) {
    if (sends_joined && body && sent == static_cast<curl_off_t>(body->size())) std::string().swap(joined);
  }

  void publish_head(long code) {
    head_published = true;
    // Sent whole and answered: curl reads the request body again only to
    // follow a redirect, so the transfer need not keep it for the rest.
    curl_off_t sent = 0;
    if (body && curl_easy_getinfo(easy, CURLINFO_SIZE_UPLOAD_T, &sent) == CURLE_OK) {
      let_go_of_sent(sent);
      if (!follow && sent == static_cast<curl_off_t>(body->size())) body.reset();
    }
    status = static_cast<int>(code);
    headers = std::move(pending);
    char* effective = nullptr;
    if (curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective) final_url = effective;
  }
};

// The multi handle of one loop, made on its first awaitable transfer: every
// transfer under that loop runs in it, whichever client sent it, so that a
// waiting request holds its socket alone. Connections stay in the slots, not
// here. Loop thread only, like the loop; it goes with the loop.
class LoopMulti final : public EventLoop::Attachment {
 public:
  explicit LoopMulti(EventLoop& loop);
  ~LoopMulti();
  LoopMulti(const LoopMulti&) = delete;
  LoopMulti& operator=(const LoopMulti&) = delete;

  // The multi of `loop`. Throws SendError when curl cannot set one up.
  static LoopMulti& of(EventLoop& loop);

  void add(Transfer& t);
  void remove(Transfer& t);
  // A socket parked here is being closed or moved elsewhere, on this loop's thread.
  void forget(curl_socket_t fd);
  EventLoop& loop() const { return *loop_; }
  // The connection cache the client's transfers share here, the first
  // taken from its idle ones; let_go() once per transfer that took it (with
  // the transfer's handle) hands it back after the last.
  Slot& cache_of(Client::Impl& owner);
  void let_go(const Client::Impl& owner, std::unique_ptr<Handle> handle);

 private:
  // A socket in the loop's epoll set: while a transfer here uses it (live),
  // or parked between transfers when it is a connection's (rec).
  struct Watch final : IoWatch {
    LoopMulti* m;
    curl_socket_t fd;
    std::shared_ptr<SocketRecord> rec;  // null for a socket not of a connection (the resolver's)
    bool live = false;
    bool watched = false;     // in the epoll set, as far as this loop put it there
    std::uint32_t watched_for = 0;
    Watch(LoopMulti* lm, curl_socket_t s) : m(lm), fd(s) {}
    void on_io(std::uint32_t events) override;
  };
  void unwatch_socket(curl_socket_t fd);
  struct Timer final : LoopTimer {
    LoopMulti* m = nullptr;
    void on_timer() override;
  };
  static int on_socket(CURL*, curl_socket_t fd, int what, void* userp, void*);
  static int on_timeout(CURLM*, long timeout_ms, void* userp);
  // curl's work for a socket that came ready (or for its timer), then the end
  // of every transfer it saw through.
  void act(curl_socket_t fd, int mask);
  // Nothing runs here and nothing of it is watched or armed: it may serve another loop.

  CURLM* multi_ = nullptr;
  EventLoop* loop_;
  std::unordered_map<curl_socket_t, std::unique_ptr<Watch>> watches_;
  Timer timer_;
  std::unordered_set<Transfer*> running_;
  std::vector<std::shared_ptr<Transfer>> done_;  // reused by act()
  struct Cache {
    Client::Impl* owner;
    std::unique_ptr<Slot> slot;
    std::size_t users = 0;
  };
  std::vector<Cache> caches_;  // a few clients at a time, as a rule
};

}  // namespace detail

namespace {

using detail::LoopMulti;
using detail::Transfer;

// The socket is to be watched by `here` for a transfer: taken out of the
// epoll set of another loop where it is parked. True when it is parked in
// `here`, where its registration is still its own.
bool claim(SocketRecord& r, LoopMulti* here) {
  std::lock_guard lk(r.mu);
  LoopMulti* const was = std::exchange(r.parked_in, nullptr);
  // The other loop's watch keeps its place (its thread may be handling an
  // event of it now) and finds itself left when it next meets the socket.
  if (was && was != here) ::epoll_ctl(was->loop().descriptor(), EPOLL_CTL_DEL, r.fd, nullptr);
  return was == here;
}

void park(SocketRecord& r, LoopMulti* here) {
  std::lock_guard lk(r.mu);
  r.parked_in = here;
}

// True when the socket was parked in `here`, which lets go of it.
bool unpark(SocketRecord& r, LoopMulti* here) {
  std::lock_guard lk(r.mu);
  if (r.parked_in != here) return false;
  r.parked_in = nullptr;
  return true;
}

// The socket is about to be closed, on whichever thread.
void unpark_to_close(SocketRecord& r) {
  std::lock_guard lk(r.mu);
  LoopMulti* const was = std::exchange(r.parked_in, nullptr);
  if (!was) return;
  if (EventLoop::current() == &was->loop()) {
    was->forget(r.fd);
  } else {
    ::epoll_ctl(was->loop().descriptor(), EPOLL_CTL_DEL, r.fd, nullptr);
  }
}

// The coroutine waiting on a loop's transfer, resumed once what it waits for is there.
void wake_waiter(Transfer& t) {
  if (!t.waiter) return;
  const bool ready = t.ended || (t.awaiting == Transfer::Await::Head && t.head_published) ||
                     (t.awaiting == Transfer::Await::Chunk && !t.chunks.empty());
  if (ready) t.loop->post(std::exchange(t.waiter, {}));
}

// curl's sockets, opened close-on-exec so that no child process inherits one.
curl_socket_t on_open_socket(void* ud, curlsocktype, curl_sockaddr* address) {
  auto* t = static_cast<Transfer*>(ud);
  const int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  t->socket_errno = fd < 0 ? errno : 0;  // the last attempt's reason counts
  if (fd < 0) return CURL_SOCKET_BAD;
  try {
    t->cache->sockets.insert_or_assign(fd, std::make_shared<SocketRecord>(fd));
  } catch (const std::bad_alloc&) {
    ::close(fd);
    t->socket_errno = ENOMEM;
    return CURL_SOCKET_BAD;
  }
  return fd;
}

// Every socket of a slot's connections is closed here (curl keeps the hook
// with the connection, whichever handle closes it, and whenever: in a
// transfer, or as the slot's share goes): it leaves the epoll set it is
// parked in first.
int on_close_socket(void* ud, curl_socket_t fd) {
  auto& sockets = static_cast<Slot*>(ud)->sockets;
  if (const auto it = sockets.find(fd); it != sockets.end()) {
    const std::shared_ptr<SocketRecord> rec = std::move(it->second);
    sockets.erase(it);
    unpark_to_close(*rec);
  }
  return ::close(fd);
}

std::size_t on_header(char* p, std::size_t size, std::size_t n, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  std::size_t len = size * n;
  t->last_activity = Clock::now();
  if (t->head_published) return len;  // trailers
  std::string_view line(p, len);
  if (line.substr(0, 5) == "HTTP/") {
    t->pending.clear();  // a new response (after 1xx) starts
    return len;
  }
  std::string_view content = line;
  while (!content.empty() && (content.back() == '\n' || content.back() == '\r')) content.remove_suffix(1);
  if (content.empty()) {
    long code = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
    // A redirect that curl is about to follow is not the response; if curl
    // does not follow it after all, the head is published with its body.
    bool followed = t->follow && code >= 300 && code < 400 && code != 304 && find_header(t->pending, "location");
    if (code >= 200 && !followed) {
      t->publish_head(code);
      wake_waiter(*t);
    }
    return len;
  }
  if ((content.front() == ' ' || content.front() == '\t') && !t->pending.empty()) {
    t->pending.back().second += " ";
    t->pending.back().second += trim_ows(content);
    return len;
  }
  std::size_t colon = content.find(':');
  if (colon == std::string_view::npos) return len;
  t->pending.emplace_back(std::string(trim_ows(content.substr(0, colon))),
                          std::string(trim_ows(content.substr(colon + 1))));
  return len;
}

// Room for a whole body of the declared length, up to a bound, made at once:
// a long answer is then not copied from buffer to buffer as it grows, nor
// leaves the freed ones behind in the heap.
void reserve_declared_length(Transfer& t) {
  constexpr curl_off_t kMostReserved = curl_off_t{256} << 20;
  curl_off_t declared = -1;
  if (curl_easy_getinfo(t.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared) == CURLE_OK && declared > 0)
    t.body_buf.reserve(static_cast<std::size_t>(std::min(declared, kMostReserved)));
}

std::size_t on_write(char* p, std::size_t size, std::size_t n, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  std::size_t len = size * n;
  if (!t->head_published) {
    long code = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
    t->publish_head(code);
    wake_waiter(*t);
  }
  if (t->streaming) {
    if (t->chunks.size() >= kChunkQueue) {
      t->paused = true;
      return CURL_WRITEFUNC_PAUSE;  // handed again once the reader takes a piece
    }
    // A coroutine reads it from here.
    t->chunks.items.emplace_back(p, len);
    wake_waiter(*t);
  } else {
    if (t->body_buf.empty()) reserve_declared_length(*t);
    t->body_buf.append(p, len);
  }
  t->last_activity = Clock::now();
  return len;
}

int on_progress(void* ud, curl_off_t, curl_off_t, curl_off_t, curl_off_t ulnow) {
  auto* t = static_cast<Transfer*>(ud);
  if (ulnow != t->uploaded) {
    t->uploaded = ulnow;
    t->last_activity = Clock::now();
  }
  // curl counts the upload from 0 again (as it connects) before a resend's
  // on_prerequest, so a count of the whole size is this sending's.
  t->let_go_of_sent(ulnow);
  return t->aborted.load() ? 1 : 0;
}

// Before each request goes out (a resend on a fresh connection, after a kept
// one was found dead, too): a body of pieces is joined for curl, which reads
// it from where CURLOPT_POSTFIELDS points.
int on_prerequest(void* ud, char*, char*, int, int) {
  auto* t = static_cast<Transfer*>(ud);
  ++t->requests;
  long redirects = 0;
  if (t->send_once && t->requests > 1 &&
      (curl_easy_getinfo(t->easy, CURLINFO_REDIRECT_COUNT, &redirects) != CURLE_OK || t->requests > 1 + redirects)) {
    t->resend_refused = true;
    return CURL_PREREQFUNC_ABORT;
  }
  if (!t->sends_joined || !t->joined.empty()) return CURL_PREREQFUNC_OK;
  if (!t->body) return CURL_PREREQFUNC_ABORT;  // let go of at the head, after which nothing is resent
  t->joined = t->body->text();
  curl_easy_setopt(t->easy, CURLOPT_POSTFIELDS, t->joined.data());
  return CURL_PREREQFUNC_OK;
}

bool valid_method(std::string_view m) {
  if (m.empty()) return false;
  for (unsigned char c : m)
    if (!is_tchar(c)) return false;
  return true;
}

std::string format_ms(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{}s", d.count() / 1000);
  return fmt::format("{}ms", d.count());
}

std::shared_ptr<Transfer> make_transfer(const std::shared_ptr<Client::Impl>& owner, const Request& req,
                                        bool streaming) {
  const Client::Impl& impl = *owner;
  if (!valid_method(req.method)) throw SendError(ErrorKind::Invalid, "invalid HTTP method");
  if (!valid_url_text(req.url)) throw SendError(ErrorKind::Invalid, std::string(kInvalidUrlText));
  auto t = std::make_shared<Transfer>();
  t->owner = owner;
  t->method = req.method;
  t->url = req.url;
  t->body = req.shared_body ? req.shared_body : std::make_shared<const Body>(req.body);
  t->streaming = streaming;
  t->idle_timeout = *impl.opts.idle_timeout;
  if (req.cancel) t->abort_token = req.cancel->child_token();
  t->follow = impl.opts.max_redirects > 0;
  t->send_once = req.send_once;

  if (istarts_with(req.url, "https://")) {
    t->proxy = impl.opts.proxy.https.value_or("");
  } else if (istarts_with(req.url, "http://")) {
    t->proxy = impl.opts.proxy.http.value_or("");
  }

  // The request's own headers, then the client's defaults it does not set.
  bool has_content_type = false, has_expect = false;
  std::string& lines = t->header_lines;
  auto add = [&](const std::string& name, const std::string& value) {
    if (!valid_header_name(name)) throw SendError(ErrorKind::Invalid, "invalid HTTP header name");
    if (!valid_header_value(value))
      throw SendError(ErrorKind::Invalid, fmt::format("invalid value for HTTP header `{}`", name));
    has_content_type = has_content_type || iequals(name, "content-type");
    has_expect = has_expect || iequals(name, "expect");
    lines += name;
    lines += value.empty() ? ";" : ": ";
    lines += value;
    lines += '\n';
  };
  for (const auto& [name, value] : req.headers) add(name, value);
  for (const auto& [name, value] : impl.opts.default_headers)
    if (!find_header(req.headers, name)) add(name, value);
  // Keep curl from adding a form content type or waiting for 100-continue.
  if (!has_content_type) lines += "Content-Type:\n";
  if (!has_expect) lines += "Expect:\n";
  return t;
}

// What is the same for every request of a client, set once on each of its handles.
void configure_client(Handle& h, Slot& slot, const Client::Impl& impl) {
  CURL* e = h.easy;
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_SHARE, slot.share);
  curl_easy_setopt(e, CURLOPT_NOPROXY, impl.opts.proxy.no_proxy.value_or("").c_str());
  if (impl.opts.max_redirects > 0) {
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, impl.opts.max_redirects);
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  }
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  // An empty text names no file or directory: curl is then told of none.
  auto trust_path = [](const std::string& p) { return p.empty() ? nullptr : p.c_str(); };
  if (impl.trust.ca_file) curl_easy_setopt(e, CURLOPT_CAINFO, trust_path(*impl.trust.ca_file));
  if (impl.trust.ca_dir) curl_easy_setopt(e, CURLOPT_CAPATH, trust_path(*impl.trust.ca_dir));
  curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
  // curl makes the receive buffer as a transfer connects and keeps it with
  // the handle, so a request waiting for its answer holds it all along: 4 KB
  // in place of curl's 16 save a thousand waiting requests 12 MB, and cost a
  // streamed answer, whose pieces are smaller, nothing.
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, kReceiveBuffer);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &on_open_socket);
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, &on_close_socket);
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, &slot);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_write);
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &on_progress);
  curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &on_prerequest);
  if (impl.opts.timeout) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(impl.opts.timeout->count()));
  if (impl.opts.connect_timeout)
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(impl.opts.connect_timeout->count()));
}

// What one request sets: every option that may differ from the handle's last
// request is set again, so that nothing of it stays.
void configure_request(Handle& h, Transfer& t) {
  CURL* e = h.easy;
  if (h.url != t.url) {
    curl_easy_setopt(e, CURLOPT_URL, t.url.c_str());
    h.url = t.url;
  }
  if (h.header_lines != t.header_lines) {
    curl_slist* list = nullptr;
    for (std::size_t at = 0; at < t.header_lines.size();) {
      const std::size_t end = t.header_lines.find('\n', at);
      curl_slist* next = curl_slist_append(list, t.header_lines.substr(at, end - at).c_str());
      if (!next) {
        curl_slist_free_all(list);
        throw SendError("out of memory");
      }
      list = next;
      at = end + 1;
    }
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, list);
    curl_slist_free_all(h.header_list);
    h.header_list = list;
    h.header_lines = t.header_lines;
  }
  curl_easy_setopt(e, CURLOPT_PROXY, t.proxy.c_str());
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.errbuf);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, &t);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(e, CURLOPT_PREREQDATA, &t);
  curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 0L);

  // The method from a clean start: no body (the last one is gone), a GET.
  curl_easy_setopt(e, CURLOPT_POSTFIELDS, nullptr);
  curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(-1));
  curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, nullptr);
  auto with_body = [&] {
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.body->size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, t.wire());
  };
  if (t.method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (t.method == "POST") {
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    with_body();
  } else if (t.method != "GET" || !t.body->empty()) {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, t.method.c_str());
    if (!t.body->empty() || t.method == "PUT" || t.method == "PATCH") with_body();
  }
}

// Failures of the connection itself, which a later attempt may not meet, are
// Timeout or Unavailable; the rest are Protocol (the peer's answer was wrong).
ErrorKind curl_error_kind(CURLcode code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return ErrorKind::Timeout;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return ErrorKind::Unavailable;
    default:
      return ErrorKind::Protocol;
  }
}

void finish(Transfer& t);
void end_on_loop(const std::weak_ptr<Transfer>& weak);

// The transfer's handle back to its loop's connection cache, which goes back
// to the client's idle ones once its last transfer let go of it.
void give_back(Transfer& t, LoopMulti& driver) {
  // curl counts the resends of a handle over all its transfers and gives up
  // after five: a handle that resent is let go, so that every transfer may resend.
  long redirects = 0;
  if (t.handle && t.requests > 1 &&
      (curl_easy_getinfo(t.handle->easy, CURLINFO_REDIRECT_COUNT, &redirects) != CURLE_OK ||
       t.requests > 1 + redirects))
    t.handle.reset();
  driver.let_go(*t.owner, std::move(t.handle));
}

// On the transfer's loop: takes the client's connection cache there, sets
// curl up and adds the transfer; false (with the error) when no cache is to
// be had or curl cannot be set up.
bool start(const std::shared_ptr<Transfer>& tp) {
  Transfer& t = *tp;
  LoopMulti* driver = nullptr;
  Slot* cache = nullptr;
  try {
    driver = &LoopMulti::of(*t.loop);
    cache = &driver->cache_of(*t.owner);
    t.handle = cache->take_handle();
    if (!t.handle->configured) {
      configure_client(*t.handle, *cache, *t.owner);
      t.handle->configured = true;
    }
    configure_request(*t.handle, t);
  } catch (const Error& e) {
    if (cache) give_back(t, *driver);
    t.error = e;
    return false;
  }
  t.driver = driver;
  t.cache = cache;
  t.easy = t.handle->easy;
  std::weak_ptr<Transfer> weak = tp;
  t.cancel_reg = t.abort_token.on_cancel([weak] {
    auto s = weak.lock();
    if (!s) return;
    s->aborted = true;
    // It is ended on its loop, from whichever thread cancelled it.
    s->loop->post_job([weak] { end_on_loop(weak); });
  });
  t.last_activity = Clock::now();
  t.idle_timer.t = &t;
  t.loop->arm(t.idle_timer, t.last_activity + t.idle_timeout);
  t.driver->add(t);
  return true;
}

// Gives the connection back and reports the end to the waiting coroutine.
void finish(Transfer& t) {
  CURL* e = t.easy;
  long code = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &code);
  // A connection left in the middle of a response (aborted, silent, broken)
  // still carries the rest of it: it is closed rather than kept for the next request.
  if (!t.completed || t.result != CURLE_OK) curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
  long os_errno = 0;
  if (t.result != CURLE_OK) curl_easy_getinfo(e, CURLINFO_OS_ERRNO, &os_errno);
  if (os_errno == 0) os_errno = t.socket_errno;
  LoopMulti& driver = *std::exchange(t.driver, nullptr);
  driver.remove(t);
  t.loop->disarm(t.idle_timer);
  const std::shared_ptr<Transfer> keep = std::move(t.self);  // it lets go of itself here
  t.cancel_reg.reset();
  give_back(t, driver);
  t.ended = true;
  t.body.reset();  // nothing is sent any more
  std::string().swap(t.joined);

  if (t.aborted) {
    t.error = Error::cancelled("request cancelled");
  } else if (t.resend_refused) {
    t.error.emplace(ErrorKind::Unavailable,
                    "the connection closed before an answer came; the request was not sent again");
  } else if (t.idle_expired) {
    t.error = Error::timeout(fmt::format("no data received for {} (idle time-out)", format_ms(t.idle_timeout)));
  } else if (t.result != CURLE_OK) {
    std::string text = t.errbuf[0] ? std::string(t.errbuf) : std::string(curl_easy_strerror(t.result));
    // curl's text may leave out the operating system's reason ("Couldn't
    // connect to server" for a refused connection or a socket that could not
    // be opened).
    if (os_errno != 0) {
      const std::string os_text = std::error_code(static_cast<int>(os_errno), std::generic_category()).message();
      if (text.find(os_text) == std::string::npos) text += " (" + os_text + ")";
    }
    t.error.emplace(curl_error_kind(t.result), std::move(text));
  } else if (!t.head_published) {
    t.publish_head(code);
  }
  wake_waiter(t);
}

// ---- transfers on a loop ------------------------------------------------------

}  // namespace

detail::LoopMulti::LoopMulti(EventLoop& loop) : multi_(curl_multi_init()), loop_(&loop) {
  if (!multi_) throw SendError("failed to set up an HTTP transfer");
  timer_.m = this;
  curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &LoopMulti::on_socket);
  curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
  curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &LoopMulti::on_timeout);
  curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
}

detail::LoopMulti::~LoopMulti() {
  // The thread ends with transfers still under its loop: they end with it.
  std::vector<std::shared_ptr<Transfer>> left;
  for (Transfer* t : running_) left.push_back(t->self);
  for (const auto& t : left) {
    t->aborted = true;
    finish(*t);
  }
  // The sockets parked here are left to whoever uses or closes them next.
  // One parked here and taken since by another loop (or closed) left this
  // loop's set then: its number may be another descriptor's now.
  for (auto& [fd, w] : watches_)
    if (!w->rec || w->live || unpark(*w->rec, this)) loop_->unwatch(*w);
  loop_->disarm(timer_);
  curl_multi_cleanup(multi_);
}

namespace {
void start_afresh_in_child() {
  // The parent's loops, and the multis that watch the parent's sockets with
  // them, are left untouched and never freed.
  IdleSlots::start_afresh();
}
}  // namespace

detail::LoopMulti& detail::LoopMulti::of(EventLoop& loop) {
  auto& mine = loop.attachment();
  if (!mine) mine = std::make_unique<LoopMulti>(loop);
  return static_cast<LoopMulti&>(*mine);
}

// The clients' transfers here share their connection caches, where curl
// keeps every connection given back while the cache holds no more than
// `maxconnects`: counted with those in use, so room for the running ones
// and as many idle as a cache keeps.
void detail::LoopMulti::add(Transfer& t) {
  curl_easy_setopt(t.easy, CURLOPT_PRIVATE, &t);
  running_.insert(&t);
  curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, static_cast<long>(running_.size() + kMaxIdleHandles));
  curl_multi_add_handle(multi_, t.easy);  // arms the timer that starts it
}

void detail::LoopMulti::remove(Transfer& t) {
  curl_multi_remove_handle(multi_, t.easy);
  running_.erase(&t);
  curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, static_cast<long>(running_.size() + kMaxIdleHandles));
}

Slot& detail::LoopMulti::cache_of(Client::Impl& owner) {
  for (auto& c : caches_)
    if (c.owner == &owner) {
      ++c.users;
      return *c.slot;
    }
  auto slot = owner.take();
  return *caches_.emplace_back(Cache{&owner, std::move(slot), 1}).slot;
}

void detail::LoopMulti::let_go(const Client::Impl& owner, std::unique_ptr<Handle> handle) {
  const auto it = std::find_if(caches_.begin(), caches_.end(), [&](const Cache& c) { return c.owner == &owner; });
  if (it == caches_.end()) return;
  if (handle) it->slot->give_handle(std::move(handle));
  if (--it->users > 0) return;
  Client::Impl* const client = it->owner;
  auto slot = std::move(it->slot);
  caches_.erase(it);
  client->give(std::move(slot));
}

void detail::LoopMulti::act(curl_socket_t fd, int mask) {
  int running = 0;
  curl_multi_socket_action(multi_, fd, mask, &running);
  // What curl saw through is taken from its queue before any of it is removed.
  int queued = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi_, &queued)) {
    if (msg->msg != CURLMSG_DONE) continue;
    Transfer* t = nullptr;
    curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &t);
    t->result = msg->data.result;
    t->completed = true;
    t->ended = true;
    done_.push_back(t->self);
  }
  for (const auto& t : done_)
    if (t->handle) finish(*t);
  done_.clear();
}

int detail::LoopMulti::on_socket(CURL* easy, curl_socket_t fd, int what, void* userp, void*) {
  auto* m = static_cast<LoopMulti*>(userp);
  if (what == CURL_POLL_REMOVE) {
    m->unwatch_socket(fd);
    return 0;
  }
  std::uint32_t events = 0;
  if (what & CURL_POLL_IN) events |= EPOLLIN;
  if (what & CURL_POLL_OUT) events |= EPOLLOUT;
  auto& slot = m->watches_[fd];
  if (!slot) slot = std::make_unique<Watch>(m, fd);
  Watch& w = *slot;
  if (!w.live) {
    // A connection's socket: its record is with the slot the transfer runs on.
    std::shared_ptr<SocketRecord> rec;
    Transfer* t = nullptr;
    if (curl_easy_getinfo(easy, CURLINFO_PRIVATE, &t) == CURLE_OK && t && t->cache)
      if (const auto it = t->cache->sockets.find(fd); it != t->cache->sockets.end()) rec = it->second;
    // The registration the watch has is this socket's only while the socket is parked here.
    const bool kept = rec && claim(*rec, m) && w.rec == rec;
    if (!kept && w.watched) {
      m->loop_->unwatch(w);
      w.watched = false;
    }
    w.rec = std::move(rec);
    w.live = true;
  }
  if (!w.watched || w.watched_for != events) {
    m->loop_->watch(w, fd, events);
    w.watched = true;
    w.watched_for = events;
  }
  return 0;
}

// curl lets go of the socket: a connection's stays in the set, parked, for
// the connection's next transfer here.
void detail::LoopMulti::unwatch_socket(curl_socket_t fd) {
  const auto it = watches_.find(fd);
  if (it == watches_.end()) return;
  Watch& w = *it->second;
  if (w.rec && w.watched) {
    park(*w.rec, this);
    w.live = false;
    return;
  }
  loop_->unwatch(w);
  watches_.erase(it);
}

void detail::LoopMulti::forget(curl_socket_t fd) {
  const auto it = watches_.find(fd);
  if (it == watches_.end()) return;
  loop_->unwatch(*it->second);
  watches_.erase(it);
}

int detail::LoopMulti::on_timeout(CURLM*, long timeout_ms, void* userp) {
  auto* m = static_cast<LoopMulti*>(userp);
  if (timeout_ms < 0) {
    m->loop_->disarm(m->timer_);
  } else {
    m->loop_->arm(m->timer_, Clock::now() + std::chrono::milliseconds(timeout_ms));
  }
  return 0;
}

void detail::LoopMulti::Watch::on_io(std::uint32_t events) {
  if (!live) {
    // A kept connection's socket between its transfers came ready: the peer
    // closed it (or sent what no request asked for). It is watched no more,
    // and curl, which checks a kept connection before it uses it, closes it
    // then. A watch whose socket went on to another loop or was closed
    // (its registration taken away) goes likewise.
    if (rec) unpark(*rec, m);
    m->forget(fd);  // this watch is gone: nothing of it is touched after
    return;
  }
  int mask = 0;
  if (events & EPOLLIN) mask |= CURL_CSELECT_IN;
  if (events & EPOLLOUT) mask |= CURL_CSELECT_OUT;
  if (events & (EPOLLERR | EPOLLHUP)) mask |= CURL_CSELECT_ERR;
  m->act(fd, mask);  // may drop this watch: nothing of it is touched after
}

void detail::LoopMulti::Timer::on_timer() { m->act(CURL_SOCKET_TIMEOUT, 0); }

// The idle limit: silence counts while curl runs, not while the reader is
// behind (curl paused).
void detail::Transfer::IdleTimer::on_timer() {
  const auto keep = t->self;
  if (!t->handle) return;
  const auto now = Clock::now();
  if (t->paused) t->last_activity = now;
  const auto due = t->last_activity + t->idle_timeout;
  if (now < due) {
    t->loop->arm(*this, due);
    return;
  }
  t->idle_expired = true;
  t->ended = true;
  finish(*t);
}

namespace {

// On the loop: the request's token (or the response's abort) ends the transfer.
void end_on_loop(const std::weak_ptr<Transfer>& weak) {
  auto s = weak.lock();
  if (!s || !s->handle) return;
  s->ended = true;
  finish(*s);
}

// Runs a transfer on the awaiting coroutine's loop; false when it could not start (it is finished then).
bool launch(const std::shared_ptr<Transfer>& t) {
  t->loop = &EventLoop::running();
  t->self = t;
  if (start(t)) return true;
  t->self.reset();
  return false;
}

// Suspends until a loop's transfer has its head, its end or a piece to read.
struct TransferAwait {
  Transfer& t;
  Transfer::Await what;
  bool await_ready() const {
    switch (what) {
      case Transfer::Await::Head: return t.head_published || t.ended || !t.handle;
      case Transfer::Await::Chunk: return !t.chunks.empty() || t.ended || !t.handle;
      case Transfer::Await::End: return t.ended || !t.handle;
    }
    return true;
  }
  void await_suspend(std::coroutine_handle<> h) {
    t.awaiting = what;
    t.waiter = h;
  }
  void await_resume() const {}
};

}  // namespace

// ---- Client --------------------------------------------------------------------

Client::Client(ClientOptions options) : impl_(Impl::shared_for(std::move(options))) {}

const ClientOptions& Client::options() const { return impl_->opts; }

namespace {

// The whole response of a finished transfer, or its failure.
Response take_response(Transfer& t) {
  if (t.error) {
    if (!t.head_published) throw SendError(*t.error);
    throw BodyError(*t.error);
  }
  Response r;
  r.status = t.status;
  r.headers = std::move(t.headers);
  r.body = std::move(t.body_buf);
  return r;
}

// Why a transfer that ended without a head failed.
Error head_error(const Transfer& t) {
  return t.error ? *t.error : Error::unavailable("connection closed before a response arrived");
}

Async<Response> send_on_loop(std::shared_ptr<Transfer> t) {
  if (launch(t)) co_await TransferAwait{*t, Transfer::Await::End};
  co_return take_response(*t);
}

}  // namespace

Async<Response> Client::send(const Request& request) const {
  // The request is read before this returns: the caller's may go before the await.
  return send_on_loop(make_transfer(impl_, request, false));
}

Async<AsyncStreamingResponse> Client::send_streaming(const Request& request) const {
  auto run = [](std::shared_ptr<Transfer> t) -> Async<AsyncStreamingResponse> {
    if (launch(t)) co_await TransferAwait{*t, Transfer::Await::Head};
    if (!t->head_published) throw SendError(head_error(*t));
    const int status = t->status;
    Headers headers = std::move(t->headers);
    std::string url = std::move(t->final_url);
    co_return AsyncStreamingResponse(std::move(t), status, std::move(headers), std::move(url));
  };
  return run(make_transfer(impl_, request, true));
}

// ---- AsyncStreamingResponse ------------------------------------------------------

AsyncStreamingResponse& AsyncStreamingResponse::operator=(AsyncStreamingResponse&& o) noexcept {
  if (this != &o) {
    abort();
    transfer_ = std::move(o.transfer_);
    status_ = o.status_;
    headers_ = std::move(o.headers_);
    url_ = std::move(o.url_);
  }
  return *this;
}

void AsyncStreamingResponse::abort() {
  if (transfer_) transfer_->abort_token.cancel();
}

bool AsyncStreamingResponse::NextChunk::await_ready() {
  if (t_->handle && EventLoop::current() != t_->loop)
    throw Error(ErrorKind::Internal, "a streamed body is read on the loop that sent its request");
  return TransferAwait{*t_, Transfer::Await::Chunk}.await_ready();
}

void AsyncStreamingResponse::NextChunk::await_suspend(std::coroutine_handle<> h) {
  TransferAwait{*t_, Transfer::Await::Chunk}.await_suspend(h);
}

std::optional<std::string> AsyncStreamingResponse::NextChunk::await_resume() {
  Transfer& t = *t_;
  if (t.chunks.empty()) {
    if (t.error) throw BodyError(*t.error);
    return std::nullopt;
  }
  std::string out = t.chunks.take();
  if (t.paused && t.handle) {
    // The reader caught up: curl hands on what it held back, and silence counts from now.
    t.paused = false;
    t.last_activity = Clock::now();
    curl_easy_pause(t.easy, CURLPAUSE_CONT);
  }
  return out;
}

Async<std::string> AsyncStreamingResponse::read_all() {
  std::string all;
  while (auto c = co_await next_chunk()) all += *c;
  co_return all;
}

}  // namespace zuv::platform::http
