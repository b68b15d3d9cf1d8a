/*
 * Masks secrets in texts and matches responses to the requests awaiting them. A caller adds an id
 * before it sends, so that a quick answer finds its entry, then waits on the ticket. Whoever reads
 * the responses calls deliver, which passes the answer through a oneshot channel, or fail_all once
 * no more can come. One mutex guards the entries, the serial counter and the closed flag.
 */
#include "harness/src/transport/transport.hpp"

#include "harness/src/error.hpp"
#include "platform/await.hpp"

namespace zuv_qlx::transport {

const std::string& secret_of(const AuthConfig& auth) {
  if (const auto* k = std::get_if<ApiKey>(&auth.method)) return k->key;
  return std::get<BearerToken>(auth.method).token;
}


namespace {
void replace_all(std::string& text, const std::string& needle) {
  // An empty needle matches at every position, so the loop would insert stars without end.
  if (needle.empty()) return;
  for (std::size_t pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 3))
    text.replace(pos, needle.size(), "***");
}
}  // namespace

std::string redact(std::string text, const std::vector<std::string>& secrets) {
  for (const auto& s : secrets) {
    replace_all(text, s);
    replace_all(text, percent_encode(s));
  }
  return text;
}

PendingRequests::Ticket PendingRequests::add(const std::string& id) {
  auto [tx, rx] = zuv::platform::oneshot<QlxResponse>();
  std::lock_guard lk(mu_);
  // Tells two uses of one id apart: once serial 5 has replaced serial 4, remove with the older
  // ticket leaves the newer entry alone.
  std::uint64_t serial = ++next_serial_;
  // Replacing drops the earlier sender, which wakes its waiter with "closed";
  // after the end, the new sender is dropped at once.
  if (!closed_) entries_.insert_or_assign(id, Entry{serial, std::move(tx)});
  return Ticket{id, serial, std::move(rx)};
}

bool PendingRequests::deliver(QlxResponse response) {
  zuv::platform::OneshotSender<QlxResponse> tx;
  {
    std::lock_guard lk(mu_);
    auto it = entries_.find(response.id);
    if (it == entries_.end()) return false;
    // Moved out under the lock but sent after it, so the woken waiter does not meet a held mutex.
    tx = std::move(it->second.tx);
    entries_.erase(it);
  }
  return tx.send(std::move(response));
}

void PendingRequests::remove(const Ticket& ticket) {
  // Declared before the lock, so it is destroyed after the unlock.
  zuv::platform::OneshotSender<QlxResponse> dropped;
  std::lock_guard lk(mu_);
  auto it = entries_.find(ticket.id);
  if (it != entries_.end() && it->second.serial == ticket.serial) {
    dropped = std::move(it->second.tx);
    entries_.erase(it);
  }
}

void PendingRequests::fail_all() {
  std::map<std::string, Entry> dropped;  // dropping the senders wakes their waiters
  std::lock_guard lk(mu_);
  // Set under the same lock as the swap, so an add either lands in the swapped map or sees the
  // flag.
  closed_ = true;
  dropped.swap(entries_);
}

zuv::platform::Async<QlxResponse> PendingRequests::wait(Ticket ticket, std::chrono::milliseconds timeout) {
  auto r = co_await zuv::platform::recv_async(ticket.rx, zuv::platform::deadline_after(timeout));
  if (r.has_value()) co_return std::move(*r.value);
  // After a success deliver has already erased the entry; after a timeout it may remain, and
  // size() would go on counting it.
  remove(ticket);
  if (r.status == zuv::platform::RecvStatus::Timeout) throw QlxError::timeout(static_cast<std::uint64_t>(timeout.count()));
  throw QlxError::connection_closed();
}

std::size_t PendingRequests::size() const {
  std::lock_guard lk(mu_);
  return entries_.size();
}

}  // namespace zuv_qlx::transport
