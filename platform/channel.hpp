#pragma once
// Channels between tasks: multi-producer bounded/unbounded, broadcast and
// one-shot. Every blocking receive takes an optional deadline and an optional
// cancellation token, which together cover select-with-timeout and abort.
// The multi-producer channel also moves values in batches (send_all,
// recv_all): one lock and one wake-up per batch instead of per value. A
// batch goes over without a copy where the queue
// is empty: the sender's vector and the queue's swap storage, as do the
// queue's and the receiver's, so storage goes round instead of being made
// afresh. A receiver that waits elsewhere (an event loop's reader) can ask to
// be told once a value or the end is there (when_ready), and a sender that
// waits elsewhere once there is room (when_room).
#include <algorithm>
#include <cstdint>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "platform/blocking_check.hpp"
#include "platform/cancel.hpp"

namespace zuv::platform {

enum class RecvStatus { Value, Closed, Timeout, Cancelled, Empty, Lagged };

const char* recv_status_text(RecvStatus s);

template <class T>
struct RecvResult {
  RecvStatus status = RecvStatus::Closed;
  std::optional<T> value;
  std::uint64_t lagged = 0;  // with Lagged: how many events were skipped

  bool has_value() const { return status == RecvStatus::Value; }
  explicit operator bool() const { return has_value(); }
  T& operator*() { return *value; }
  T* operator->() { return &*value; }
};

// What a receiver or sender that waits elsewhere is told by (when_ready,
// when_room): called once, under the channel's lock, on the thread that
// changed the channel; so it must be quick and must not touch the channel.
// Once it has been dropped (or called) under that lock, it is never touched
// again, so it may then be destroyed.
class ChannelHook {
 public:
  ChannelHook() = default;
  ChannelHook(const ChannelHook&) = delete;
  ChannelHook& operator=(const ChannelHook&) = delete;
  virtual void on_ready() noexcept = 0;

 protected:
  ~ChannelHook() = default;
};

// What Sender::when_room found.
enum class Room {
  Now,     // there is room, or the receiver is gone: the hook is not set
  Later,   // the hook is set, to be called once there is room or the receiver goes
  Unknown  // this sender cannot tell (a direct sender's consumer without a way)
};

namespace detail {

// Wakes a condition variable when a token is cancelled, for as long as a wait lasts.
template <class State>
CancelRegistration wake_on_cancel(const std::shared_ptr<State>& st, const CancellationToken* token) {
  if (!token) return {};
  return token->on_cancel([st] {
    std::lock_guard lk(st->mu);
    st->wake_all();
  });
}

template <class T>
struct MpscState {
  std::mutex mu;
  std::condition_variable recv_cv, send_cv;
  // The queue: items[head...]; its storage is swapped with the batches'.
  std::vector<T> items;
  std::size_t head = 0;
  std::size_t cap = 0;  // 0: unbounded
  std::size_t senders = 0;
  bool receiver_alive = true;
  bool closed = false;  // receiver called close(): no more sends accepted
  // Set for a direct sender: values go to it instead of the queue.
  std::function<void(T&&, const CancellationToken*)> direct;
  // Optionally, a direct sender's consumer of a whole batch (else `direct` per value).
  std::function<void(std::vector<T>&, const CancellationToken*)> direct_all;
  // Optionally, a direct sender's try_send: false, leaving the value as it
  // was, when its consumer has no room now (else try_send goes to `direct`,
  // which may wait).
  std::function<bool(T&&)> direct_try;
  // Optionally, a direct sender's try_send_all and when_room.
  std::function<std::size_t(std::vector<T>&, std::size_t)> direct_try_all;
  std::function<Room(ChannelHook&)> direct_when_room;
  // Set by Receiver::when_ready and Sender::when_room: called once, then dropped.
  ChannelHook* ready = nullptr;
  ChannelHook* room_hook = nullptr;

  // Under the lock.
  std::size_t size() const { return items.size() - head; }
  bool has_room() const { return cap == 0 || size() < cap; }
  void tell_ready() {
    if (ready) std::exchange(ready, nullptr)->on_ready();
  }
  void tell_room() {
    if (room_hook) std::exchange(room_hook, nullptr)->on_ready();
  }
  T pop_front() {
    T out = std::move(items[head++]);
    if (head == items.size()) {
      items.clear();
      head = 0;
    }
    return out;
  }
  // Moves values[from, from + n) onto the queue, and empties `values` once
  // its last one went: a whole batch into an empty queue swaps storage with it.
  void take_range(std::vector<T>& values, std::size_t from, std::size_t n) {
    if (from == 0 && n == values.size() && size() == 0) {
      items.clear();
      head = 0;
      items.swap(values);
      return;
    }
    auto begin = values.begin() + static_cast<std::ptrdiff_t>(from);
    items.insert(items.end(), std::make_move_iterator(begin), std::make_move_iterator(begin + static_cast<std::ptrdiff_t>(n)));
    if (from + n == values.size()) values.clear();
  }
  // Moves up to `max` queued values onto the end of `out`: all of them into
  // an empty `out` swaps storage with it. Gives how many.
  std::size_t give(std::vector<T>& out, std::size_t max) {
    const std::size_t n = std::min(max, size());
    if (n == 0) return 0;
    if (n == size() && out.empty() && head == 0) {
      out.swap(items);
      items.clear();
      return n;
    }
    auto from = items.begin() + static_cast<std::ptrdiff_t>(head);
    out.insert(out.end(), std::make_move_iterator(from), std::make_move_iterator(from + static_cast<std::ptrdiff_t>(n)));
    head += n;
    if (head == items.size()) {
      items.clear();
      head = 0;
    }
    return n;
  }
  void wake_all() {
    recv_cv.notify_all();
    send_cv.notify_all();
  }
};

}  // namespace detail

template <class T> class Receiver;
template <class T> struct DirectConsumer;

template <class T>
class Sender {
 public:
  Sender() = default;
  Sender(const Sender& o) : st_(o.st_) { add(); }
  Sender(Sender&& o) noexcept : st_(std::move(o.st_)) {}
  Sender& operator=(const Sender& o) {
    if (this != &o) { release(); st_ = o.st_; add(); }
    return *this;
  }
  Sender& operator=(Sender&& o) noexcept {
    if (this != &o) { release(); st_ = std::move(o.st_); }
    return *this;
  }
  ~Sender() { release(); }

  // Waits for room; false when the receiver is gone (or closed) or the token fires.
  bool send(T value, const CancellationToken* token = nullptr) const {
    if (!st_) return false;
    if (st_->direct) {
      std::lock_guard lk(st_->mu);
      st_->direct(std::move(value), token);
      return true;
    }
    auto reg = detail::wake_on_cancel(st_, token);
    std::unique_lock lk(st_->mu);
    if (!wait_room(lk, token)) return false;
    st_->items.push_back(std::move(value));
    st_->tell_ready();
    // Notified after unlocking, so the woken receiver does not block on the mutex.
    lk.unlock();
    st_->recv_cv.notify_one();
    return true;
  }

  // Sends the values in order, moving each one out: as many as there is
  // room for under one lock, one wake-up of the receiver, then waiting for
  // room again. Gives how many were sent; fewer than all when the receiver is
  // gone (or closed) or the token fires, and the rest are not sent.
  std::size_t send_all(std::vector<T>& values, const CancellationToken* token = nullptr) const {
    if (!st_ || values.empty()) return 0;
    if (st_->direct) {
      std::lock_guard lk(st_->mu);
      if (st_->direct_all) {
        st_->direct_all(values, token);
      } else {
        for (auto& v : values) st_->direct(std::move(v), token);
      }
      return values.size();
    }
    auto reg = detail::wake_on_cancel(st_, token);
    std::size_t next = 0;
    while (next < values.size()) {
      std::unique_lock lk(st_->mu);
      if (!wait_room(lk, token)) break;
      const std::size_t n = std::min(room_locked(), values.size() - next);
      st_->items.insert(st_->items.end(), std::make_move_iterator(values.begin() + static_cast<std::ptrdiff_t>(next)),
                        std::make_move_iterator(values.begin() + static_cast<std::ptrdiff_t>(next + n)));
      next += n;
      st_->tell_ready();
      lk.unlock();
      st_->recv_cv.notify_one();
    }
    return next;
  }

  enum class TrySend { Ok, Full, Closed };
  // Never waits for room. A direct sender's consumer that is busy with a
  // send (which may be waiting for room further on) counts as full.
  TrySend try_send(T value) const { return try_send_keeping(value); }
  // The same, moving the value out only when it went (Ok).
  TrySend try_send_keeping(T& value) const {
    if (!st_) return TrySend::Closed;
    if (st_->direct_try) {
      std::unique_lock lk(st_->mu, std::try_to_lock);
      if (!lk.owns_lock()) return TrySend::Full;
      return st_->direct_try(std::move(value)) ? TrySend::Ok : TrySend::Full;
    }
    std::unique_lock lk(st_->mu);
    if (st_->direct) {
      st_->direct(std::move(value), nullptr);
      return TrySend::Ok;
    }
    if (!st_->receiver_alive || st_->closed) return TrySend::Closed;
    if (!st_->has_room()) return TrySend::Full;
    st_->items.push_back(std::move(value));
    st_->tell_ready();
    lk.unlock();
    st_->recv_cv.notify_one();
    return TrySend::Ok;
  }

  // Hands on values[from...], in order, at most `max` of what goes without
  // waiting, under one lock and with one wake-up; gives how many went (moved
  // out). Once the last value went, `values` is emptied (a whole batch into
  // an empty queue swaps storage with it); else the caller goes on from
  // `from` plus what went. A receiver that is gone (or closed) takes none. A
  // direct sender without a way to try sends none; its consumer's
  // try_take_all, when it has one, sees no `max`.
  std::size_t try_send_all(std::vector<T>& values, std::size_t from = 0,
                           std::size_t max = static_cast<std::size_t>(-1)) const {
    if (!st_ || from >= values.size()) return 0;
    if (st_->direct) {
      if (st_->direct_try_all) {
        std::unique_lock lk(st_->mu, std::try_to_lock);
        return lk.owns_lock() ? st_->direct_try_all(values, from) : 0;
      }
      if (!st_->direct_try) return 0;
      std::size_t sent = 0;
      while (from + sent < values.size() && sent < max && try_send_keeping(values[from + sent]) == TrySend::Ok) ++sent;
      if (from + sent == values.size()) values.clear();
      return sent;
    }
    std::unique_lock lk(st_->mu);
    if (!st_->receiver_alive || st_->closed) return 0;
    const std::size_t n = std::min({max, values.size() - from, room_locked()});
    if (n == 0) return 0;
    st_->take_range(values, from, n);
    st_->tell_ready();
    lk.unlock();
    st_->recv_cv.notify_one();
    return n;
  }

  // For a sender that does not wait on the channel itself: Now when a send
  // would not wait (or the receiver is gone); else Later, and `hook` is
  // called once when room comes or the receiver goes (ChannelHook says
  // how). It replaces what an earlier call set; one sender at a time may
  // wait so. Unknown for a direct sender without a way to tell.
  Room when_room(ChannelHook& hook) const {
    if (!st_) return Room::Now;
    if (st_->direct) {
      if (!st_->direct_when_room) return Room::Unknown;
      std::unique_lock lk(st_->mu, std::try_to_lock);
      return lk.owns_lock() ? st_->direct_when_room(hook) : Room::Unknown;
    }
    std::lock_guard lk(st_->mu);
    if (!st_->receiver_alive || st_->closed || st_->has_room()) return Room::Now;
    st_->room_hook = &hook;
    return Room::Later;
  }

  // Drops what when_room() set: it is not called after this returns. Not
  // for a direct sender (whose consumer's own channel holds the hook).
  void forget_room() const {
    if (!st_ || st_->direct) return;
    std::lock_guard lk(st_->mu);
    st_->room_hook = nullptr;
  }

  // How many values a send would take now without waiting: none when the
  // receiver is gone; SIZE_MAX without a bound. Not for a direct sender.
  std::size_t room() const {
    if (!st_ || st_->direct) return 0;
    std::lock_guard lk(st_->mu);
    if (!st_->receiver_alive || st_->closed) return 0;
    return room_locked();
  }

  // A bounded channel's queue is at its capacity now: a send would wait.
  bool full() const {
    if (!st_ || st_->direct) return false;
    std::lock_guard lk(st_->mu);
    return !st_->has_room();
  }

  bool is_closed() const {
    if (!st_) return true;
    std::lock_guard lk(st_->mu);
    return !st_->receiver_alive || st_->closed;
  }
  explicit operator bool() const { return static_cast<bool>(st_); }

 private:
  template <class U> friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t);
  template <class U> friend std::pair<Sender<U>, Receiver<U>> unbounded_channel();
  template <class U> friend Sender<U> direct_sender(std::function<void(U&&, const CancellationToken*)>);
  template <class U>
  friend Sender<U> direct_sender(std::function<void(U&&, const CancellationToken*)>,
                                 std::function<void(std::vector<U>&, const CancellationToken*)>);
  template <class U>
  friend Sender<U> direct_sender(std::function<void(U&&, const CancellationToken*)>, std::function<bool(U&&)>);
  template <class U>
  friend Sender<U> direct_sender(std::function<void(U&&, const CancellationToken*)>,
                                 std::function<void(std::vector<U>&, const CancellationToken*)>,
                                 std::function<bool(U&&)>);
  template <class U> friend Sender<U> direct_sender(DirectConsumer<U>);
  explicit Sender(std::shared_ptr<detail::MpscState<T>> st) : st_(std::move(st)) { add(); }
  // Under the lock: how many values go without waiting.
  std::size_t room_locked() const {
    if (st_->cap == 0) return static_cast<std::size_t>(-1);
    return st_->cap - std::min(st_->cap, st_->size());
  }
  // Under the lock: waits for room; false when the receiver is gone (or closed) or the token fired.
  bool wait_room(std::unique_lock<std::mutex>& lk, const CancellationToken* token) const {
    auto room = [&] {
      return !st_->receiver_alive || st_->closed || (token && token->is_cancelled()) || st_->has_room();
    };
    if (!room()) detail::check_may_block("a send waiting for room in a channel");
    st_->send_cv.wait(lk, room);
    return st_->receiver_alive && !st_->closed && !(token && token->is_cancelled());
  }
  void add() {
    if (!st_) return;
    std::lock_guard lk(st_->mu);
    ++st_->senders;
  }
  void release() {
    if (!st_) return;
    {
      std::lock_guard lk(st_->mu);
      if (--st_->senders == 0) {
        st_->tell_ready();
        st_->recv_cv.notify_all();
      }
    }
    st_.reset();
  }
  std::shared_ptr<detail::MpscState<T>> st_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) { release(); st_ = std::move(o.st_); }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { release(); }

  // Blocks for the next value; nullopt once every sender is gone and the buffer is empty.
  std::optional<T> recv() {
    auto r = recv(std::nullopt, nullptr);
    return std::move(r.value);
  }

  RecvResult<T> recv(Deadline deadline, const CancellationToken* token = nullptr) {
    detail::check_may_block("a channel receive");
    RecvResult<T> out;
    if (!st_) return out;
    auto reg = detail::wake_on_cancel(st_, token);
    std::unique_lock lk(st_->mu);
    if (!wait_ready(lk, deadline, token)) {
      out.status = RecvStatus::Timeout;
      return out;
    }
    if (st_->size() != 0) {
      out.status = RecvStatus::Value;
      out.value.emplace(st_->pop_front());
      st_->tell_room();
      lk.unlock();
      st_->send_cv.notify_one();
      return out;
    }
    out.status = no_value(token);
    return out;
  }

  // Waits like recv() for a value, then moves every value waiting (at most
  // `max`) onto the end of `out`, in order, under one lock; into an empty
  // `out`, a whole queue goes by swapping storage with it. Value when some
  // were taken, else Closed, Timeout or Cancelled as recv() reports them.
  RecvStatus recv_all(std::vector<T>& out, Deadline deadline = std::nullopt, const CancellationToken* token = nullptr,
                      std::size_t max = static_cast<std::size_t>(-1)) {
    detail::check_may_block("a channel receive");
    if (!st_) return RecvStatus::Closed;
    auto reg = detail::wake_on_cancel(st_, token);
    std::unique_lock lk(st_->mu);
    if (!wait_ready(lk, deadline, token)) return RecvStatus::Timeout;
    if (take_waiting(out, max)) {
      lk.unlock();
      st_->send_cv.notify_all();
      return RecvStatus::Value;
    }
    return no_value(token);
  }

  // recv_all() without waiting: Value, Empty or Closed.
  RecvStatus try_recv_all(std::vector<T>& out, std::size_t max = static_cast<std::size_t>(-1)) {
    if (!st_) return RecvStatus::Closed;
    std::unique_lock lk(st_->mu);
    if (take_waiting(out, max)) {
      lk.unlock();
      st_->send_cv.notify_all();
      return RecvStatus::Value;
    }
    return (st_->senders == 0 || st_->closed) ? RecvStatus::Closed : RecvStatus::Empty;
  }

  RecvResult<T> try_recv() {
    RecvResult<T> out;
    if (!st_) return out;
    std::lock_guard lk(st_->mu);
    if (st_->size() != 0) {
      out.status = RecvStatus::Value;
      out.value.emplace(st_->pop_front());
      st_->tell_room();
      st_->send_cv.notify_one();
    } else {
      out.status = (st_->senders == 0 || st_->closed) ? RecvStatus::Closed : RecvStatus::Empty;
    }
    return out;
  }

  // Refuses further sends; values already buffered can still be received,
  // after which receiving reports Closed.
  void close() {
    if (!st_) return;
    std::lock_guard lk(st_->mu);
    st_->closed = true;
    st_->tell_ready();
    st_->tell_room();
    st_->send_cv.notify_all();
  }

  // For a receiver that does not wait on the channel itself: false when a
  // value or the end is there already; else true, and `hook` is called once
  // when one comes, on the thread that sends it or ends the channel (as
  // ChannelHook says). It replaces what an earlier call set.
  bool when_ready(ChannelHook& hook) {
    if (!st_) return false;
    std::lock_guard lk(st_->mu);
    if (st_->size() != 0 || st_->senders == 0 || st_->closed) return false;
    st_->ready = &hook;
    return true;
  }

  // Drops what when_ready() set: it is not called after this returns.
  void forget_ready() {
    if (!st_) return;
    std::lock_guard lk(st_->mu);
    st_->ready = nullptr;
  }

  explicit operator bool() const { return static_cast<bool>(st_); }

 private:
  template <class U> friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t);
  template <class U> friend std::pair<Sender<U>, Receiver<U>> unbounded_channel();
  explicit Receiver(std::shared_ptr<detail::MpscState<T>> st) : st_(std::move(st)) {}
  // Under the lock: waits for a value, the end or the token; false when the
  // deadline passed first.
  bool wait_ready(std::unique_lock<std::mutex>& lk, Deadline deadline, const CancellationToken* token) {
    auto ready = [&] {
      return st_->size() != 0 || st_->senders == 0 || st_->closed || (token && token->is_cancelled());
    };
    if (deadline) return st_->recv_cv.wait_until(lk, *deadline, ready);
    st_->recv_cv.wait(lk, ready);
    return true;
  }
  // Under the lock, after a wake-up without value: Cancelled unless the channel ended.
  RecvStatus no_value(const CancellationToken* token) const {
    bool closed = st_->senders == 0 || st_->closed;
    return (token && token->is_cancelled() && !closed) ? RecvStatus::Cancelled : RecvStatus::Closed;
  }
  // Under the lock: moves up to `max` buffered values onto `out`; false when none.
  bool take_waiting(std::vector<T>& out, std::size_t max) {
    if (st_->give(out, max) == 0) return false;
    st_->tell_room();
    return true;
  }
  void release() {
    if (!st_) return;
    std::vector<T> drop;
    {
      std::lock_guard lk(st_->mu);
      st_->receiver_alive = false;
      st_->ready = nullptr;
      drop.swap(st_->items);
      st_->head = 0;
      st_->tell_room();
      st_->send_cv.notify_all();
    }
    st_.reset();
  }
  std::shared_ptr<detail::MpscState<T>> st_;
};

// Bounded channel: send waits while `cap` values are buffered (cap >= 1).
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t cap) {
  auto st = std::make_shared<detail::MpscState<T>>();
  st->cap = cap == 0 ? 1 : cap;
  return {Sender<T>(st), Receiver<T>(st)};
}

template <class T>
std::pair<Sender<T>, Receiver<T>> unbounded_channel() {
  auto st = std::make_shared<detail::MpscState<T>>();
  return {Sender<T>(st), Receiver<T>(st)};
}

// A direct sender's consumer (direct_sender): `take` for send(), and
// optionally the others; send_all() goes to `take` per value without
// `take_all`, try_send() to `take` without `try_take`.
template <class T>
struct DirectConsumer {
  std::function<void(T&&, const CancellationToken*)> take;
  // A whole send_all() batch (it may move the values out).
  std::function<void(std::vector<T>&, const CancellationToken*)> take_all;
  // try_send(): false, leaving the value as it was, when there is no room now.
  std::function<bool(T&&)> try_take;
  // try_send_all(values, from), as that says.
  std::function<std::size_t(std::vector<T>&, std::size_t)> try_take_all;
  // when_room(), as that says.
  std::function<Room(ChannelHook&)> when_room;
};

template <class T>
Sender<T> direct_sender(DirectConsumer<T> consumer) {
  auto st = std::make_shared<detail::MpscState<T>>();
  st->direct = std::move(consumer.take);
  st->direct_all = std::move(consumer.take_all);
  st->direct_try = std::move(consumer.try_take);
  st->direct_try_all = std::move(consumer.try_take_all);
  st->direct_when_room = std::move(consumer.when_room);
  return Sender<T>(st);
}

// A sender without queue or receiver: each value goes to `f` on the sending
// thread, with the sender's token, one value at a time (senders on other
// threads wait meanwhile). It never refuses a value. For a consumer quick
// enough to run where the value is made, it saves a thread and a hand-over
// per value.
template <class T>
Sender<T> direct_sender(std::function<void(T&&, const CancellationToken*)> f) {
  auto st = std::make_shared<detail::MpscState<T>>();
  st->direct = std::move(f);
  return Sender<T>(st);
}

// The same, with `all` taking a whole send_all() batch at once (it may move
// the values out); send() still goes to `f`.
template <class T>
Sender<T> direct_sender(std::function<void(T&&, const CancellationToken*)> f,
                        std::function<void(std::vector<T>&, const CancellationToken*)> all) {
  auto st = std::make_shared<detail::MpscState<T>>();
  st->direct = std::move(f);
  st->direct_all = std::move(all);
  return Sender<T>(st);
}

// The same, with `try_f` answering try_send() without waiting: false when
// the consumer has no room (it leaves the value as it was; try_send reports Full).
template <class T>
Sender<T> direct_sender(std::function<void(T&&, const CancellationToken*)> f, std::function<bool(T&&)> try_f) {
  auto st = std::make_shared<detail::MpscState<T>>();
  st->direct = std::move(f);
  st->direct_try = std::move(try_f);
  return Sender<T>(st);
}

// With a consumer for each of send(), send_all() and try_send().
template <class T>
Sender<T> direct_sender(std::function<void(T&&, const CancellationToken*)> f,
                        std::function<void(std::vector<T>&, const CancellationToken*)> all,
                        std::function<bool(T&&)> try_f) {
  auto st = std::make_shared<detail::MpscState<T>>();
  st->direct = std::move(f);
  st->direct_all = std::move(all);
  st->direct_try = std::move(try_f);
  return Sender<T>(st);
}

// ---- broadcast ---------------------------------------------------------------

namespace detail {
template <class T>
struct BroadcastState {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<T> ring;          // the newest `cap` values
  std::uint64_t head_seq = 0;  // sequence number of ring.front()
  std::size_t cap = 1;
  std::size_t senders = 0;
  std::size_t receivers = 0;
  // Set for a direct broadcast: values go to it instead of the ring.
  std::function<void(T&&)> direct;
  // Optionally, a direct broadcast's consumer that never waits: false, the
  // value left as it was, when it would.
  std::function<bool(T&)> direct_try;
  // The receivers' hooks set by when_ready: each called once, then dropped.
  // The vector keeps its storage: once grown, a wait allocates nothing.
  std::vector<ChannelHook*> waiting;
  void wake_all() { cv.notify_all(); }
  std::uint64_t next_seq() const { return head_seq + ring.size(); }
  // Under the lock.
  void tell_waiting() {
    for (ChannelHook* hook : waiting) hook->on_ready();
    waiting.clear();
  }
  void forget(ChannelHook* hook) {
    if (auto it = std::find(waiting.begin(), waiting.end(), hook); it != waiting.end()) waiting.erase(it);
  }
};
}  // namespace detail

template <class T> class BroadcastSender;

template <class T>
class BroadcastReceiver {
 public:
  BroadcastReceiver() = default;
  BroadcastReceiver(BroadcastReceiver&& o) noexcept
      : st_(std::move(o.st_)), next_(o.next_), hook_(std::exchange(o.hook_, nullptr)) {}
  BroadcastReceiver& operator=(BroadcastReceiver&& o) noexcept {
    if (this != &o) {
      release();
      st_ = std::move(o.st_);
      next_ = o.next_;
      hook_ = std::exchange(o.hook_, nullptr);
    }
    return *this;
  }
  BroadcastReceiver(const BroadcastReceiver&) = delete;
  BroadcastReceiver& operator=(const BroadcastReceiver&) = delete;
  ~BroadcastReceiver() { release(); }

  // A new receiver on the same channel that sees only values sent from now on.
  BroadcastReceiver resubscribe() const {
    std::lock_guard lk(st_->mu);
    ++st_->receivers;
    return BroadcastReceiver(st_, st_->next_seq());
  }

  // Value, Lagged (with the number skipped; the next call returns the oldest
  // value still held), Closed (all senders gone and caught up), Timeout or Cancelled.
  RecvResult<T> recv(Deadline deadline = std::nullopt, const CancellationToken* token = nullptr) {
    detail::check_may_block("a channel receive");
    RecvResult<T> out;
    if (!st_) return out;
    auto reg = detail::wake_on_cancel(st_, token);
    std::unique_lock lk(st_->mu);
    auto ready = [&] {
      return next_ < st_->next_seq() || st_->senders == 0 || (token && token->is_cancelled());
    };
    if (deadline) {
      if (!st_->cv.wait_until(lk, *deadline, ready)) {
        out.status = RecvStatus::Timeout;
        return out;
      }
    } else {
      st_->cv.wait(lk, ready);
    }
    return take(out, token);
  }

  RecvResult<T> try_recv() {
    RecvResult<T> out;
    if (!st_) return out;
    std::lock_guard lk(st_->mu);
    if (next_ >= st_->next_seq()) {
      out.status = st_->senders == 0 ? RecvStatus::Closed : RecvStatus::Empty;
      return out;
    }
    return take(out, nullptr);
  }

  // For a receiver that does not wait on the broadcast itself: false when a
  // value, a lag or the end is there already; else true, and `hook` is
  // called once when a value comes or the last sender goes (as ChannelHook
  // says). It replaces what an earlier call set.
  bool when_ready(ChannelHook& hook) {
    if (!st_) return false;
    std::lock_guard lk(st_->mu);
    if (next_ < st_->next_seq() || st_->senders == 0) return false;
    st_->forget(hook_);
    st_->waiting.push_back(&hook);
    hook_ = &hook;
    return true;
  }

  // Drops what when_ready() set: it is not called after this returns.
  void forget_ready() {
    if (!st_) return;
    std::lock_guard lk(st_->mu);
    st_->forget(std::exchange(hook_, nullptr));
  }

 private:
  friend class BroadcastSender<T>;
  BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> st, std::uint64_t next)
      : st_(std::move(st)), next_(next) {}
  RecvResult<T>& take(RecvResult<T>& out, const CancellationToken* token) {
    if (next_ < st_->head_seq) {
      out.status = RecvStatus::Lagged;
      out.lagged = st_->head_seq - next_;
      next_ = st_->head_seq;
      return out;
    }
    if (next_ < st_->next_seq()) {
      out.status = RecvStatus::Value;
      out.value.emplace(st_->ring[next_ - st_->head_seq]);
      ++next_;
      return out;
    }
    out.status = (token && token->is_cancelled()) ? RecvStatus::Cancelled : RecvStatus::Closed;
    return out;
  }
  void release() {
    if (!st_) return;
    {
      std::lock_guard lk(st_->mu);
      --st_->receivers;
      st_->forget(std::exchange(hook_, nullptr));
    }
    st_.reset();
  }
  std::shared_ptr<detail::BroadcastState<T>> st_;
  std::uint64_t next_ = 0;
  ChannelHook* hook_ = nullptr;  // what when_ready set, maybe called already
};

template <class T>
class BroadcastSender {
 public:
  explicit BroadcastSender(std::size_t cap) : st_(std::make_shared<detail::BroadcastState<T>>()) {
    st_->cap = cap == 0 ? 1 : cap;
    st_->senders = 1;
  }
  BroadcastSender(const BroadcastSender& o) : st_(o.st_) { add(); }
  BroadcastSender(BroadcastSender&& o) noexcept : st_(std::move(o.st_)) {}
  BroadcastSender& operator=(const BroadcastSender& o) {
    if (this != &o) { release(); st_ = o.st_; add(); }
    return *this;
  }
  BroadcastSender& operator=(BroadcastSender&& o) noexcept {
    if (this != &o) { release(); st_ = std::move(o.st_); }
    return *this;
  }
  ~BroadcastSender() { release(); }

  // A broadcast without ring or receivers: each value goes to `f` on the
  // sending thread, on as many threads at once as send; `f` does its own
  // locking. For a publisher whose values have one consumer quick enough to
  // run where they are made.
  static BroadcastSender direct(std::function<void(T&&)> f, std::function<bool(T&)> try_f = nullptr) {
    BroadcastSender out(1);
    out.st_->direct = std::move(f);
    out.st_->direct_try = std::move(try_f);
    return out;
  }

  // send() where it cannot wait: false, the value left as it was, for a
  // direct broadcast whose consumer would wait (or has no way to try).
  bool try_send(T& value) const {
    if (st_->direct) return st_->direct_try && st_->direct_try(value);
    send(std::move(value));
    return true;
  }

  // Never waits (a direct broadcast: as long as its consumer). Returns the
  // number of receivers that will see the value; with no receiver the value
  // is dropped and 0 is returned.
  std::size_t send(T value) const {
    if (st_->direct) {
      st_->direct(std::move(value));
      return 1;
    }
    std::unique_lock lk(st_->mu);
    std::size_t receivers = st_->receivers;
    if (receivers == 0) return 0;
    st_->ring.push_back(std::move(value));
    if (st_->ring.size() > st_->cap) {
      st_->ring.pop_front();
      ++st_->head_seq;
    }
    st_->tell_waiting();
    lk.unlock();
    st_->cv.notify_all();
    return receivers;
  }

  BroadcastReceiver<T> subscribe() const {
    std::lock_guard lk(st_->mu);
    ++st_->receivers;
    return BroadcastReceiver<T>(st_, st_->next_seq());
  }

  std::size_t receiver_count() const {
    std::lock_guard lk(st_->mu);
    return st_->receivers;
  }

 private:
  void add() {
    if (!st_) return;
    std::lock_guard lk(st_->mu);
    ++st_->senders;
  }
  void release() {
    if (!st_) return;
    {
      std::lock_guard lk(st_->mu);
      if (--st_->senders == 0) {
        st_->tell_waiting();
        st_->cv.notify_all();
      }
    }
    st_.reset();
  }
  std::shared_ptr<detail::BroadcastState<T>> st_;
};

// ---- one-shot ----------------------------------------------------------------

namespace detail {
template <class T>
struct OneshotState {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<T> value;
  bool sender_alive = true;
  bool receiver_alive = true;
  ChannelHook* ready = nullptr;  // as the multi-producer channel's: called under mu
  void wake_all() { cv.notify_all(); }
};
}  // namespace detail

template <class T> class OneshotReceiver;

template <class T>
class OneshotSender {
 public:
  OneshotSender() = default;
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&& o) noexcept {
    if (this != &o) { release(); st_ = std::move(o.st_); }
    return *this;
  }
  OneshotSender(const OneshotSender&) = delete;
  OneshotSender& operator=(const OneshotSender&) = delete;
  ~OneshotSender() { release(); }

  // Delivers the value; false when the receiver is gone or a value was sent already.
  bool send(T value) {
    if (!st_) return false;
    bool ok;
    {
      std::lock_guard lk(st_->mu);
      ok = st_->receiver_alive;
      if (ok) st_->value.emplace(std::move(value));
      st_->sender_alive = false;
      if (st_->ready) std::exchange(st_->ready, nullptr)->on_ready();
    }
    st_->cv.notify_all();
    st_.reset();
    return ok;
  }
  bool is_closed() const {
    if (!st_) return true;
    std::lock_guard lk(st_->mu);
    return !st_->receiver_alive;
  }

 private:
  template <class U> friend std::pair<OneshotSender<U>, OneshotReceiver<U>> oneshot();
  explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> st) : st_(std::move(st)) {}
  void release() {
    if (!st_) return;
    {
      std::lock_guard lk(st_->mu);
      st_->sender_alive = false;
      st_->cv.notify_all();
      if (st_->ready) std::exchange(st_->ready, nullptr)->on_ready();
    }
    st_.reset();
  }
  std::shared_ptr<detail::OneshotState<T>> st_;
};

template <class T>
class OneshotReceiver {
 public:
  OneshotReceiver() = default;
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&& o) noexcept {
    if (this != &o) { release(); st_ = std::move(o.st_); }
    return *this;
  }
  OneshotReceiver(const OneshotReceiver&) = delete;
  OneshotReceiver& operator=(const OneshotReceiver&) = delete;
  ~OneshotReceiver() { release(); }

  // Value, Closed ("closed without value": the sender went away), Timeout or Cancelled.
  RecvResult<T> recv(Deadline deadline = std::nullopt, const CancellationToken* token = nullptr) {
    detail::check_may_block("a channel receive");
    RecvResult<T> out;
    if (!st_) return out;
    auto reg = detail::wake_on_cancel(st_, token);
    std::unique_lock lk(st_->mu);
    auto ready = [&] { return st_->value || !st_->sender_alive || (token && token->is_cancelled()); };
    if (deadline) {
      if (!st_->cv.wait_until(lk, *deadline, ready)) {
        out.status = RecvStatus::Timeout;
        return out;
      }
    } else {
      st_->cv.wait(lk, ready);
    }
    if (st_->value) {
      out.status = RecvStatus::Value;
      out.value = std::move(st_->value);
      st_->value.reset();
      return out;
    }
    out.status = (token && token->is_cancelled() && st_->sender_alive) ? RecvStatus::Cancelled
                                                                        : RecvStatus::Closed;
    return out;
  }

  // Without waiting: Value, Closed, or Empty while the sender may still send.
  RecvResult<T> try_recv() {
    RecvResult<T> out;
    if (!st_) return out;
    std::lock_guard lk(st_->mu);
    if (st_->value) {
      out.status = RecvStatus::Value;
      out.value = std::move(st_->value);
      st_->value.reset();
    } else if (st_->sender_alive) {
      out.status = RecvStatus::Empty;
    }
    return out;
  }

  // As the multi-producer receiver's when_ready and forget_ready.
  bool when_ready(ChannelHook& hook) {
    if (!st_) return false;
    std::lock_guard lk(st_->mu);
    if (st_->value || !st_->sender_alive) return false;
    st_->ready = &hook;
    return true;
  }
  void forget_ready() {
    if (!st_) return;
    std::lock_guard lk(st_->mu);
    st_->ready = nullptr;
  }

 private:
  template <class U> friend std::pair<OneshotSender<U>, OneshotReceiver<U>> oneshot();
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> st) : st_(std::move(st)) {}
  void release() {
    if (!st_) return;
    {
      std::lock_guard lk(st_->mu);
      st_->receiver_alive = false;
    }
    st_.reset();
  }
  std::shared_ptr<detail::OneshotState<T>> st_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
  auto st = std::make_shared<detail::OneshotState<T>>();
  return {OneshotSender<T>(st), OneshotReceiver<T>(st)};
}

}  // namespace zuv::platform
