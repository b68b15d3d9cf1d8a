#pragma once
// A reader-writer lock around a value that is marked poisoned when a writer
// unwinds while holding it. read_or_recover / write_or_recover ignore the mark,
// so shared state stays reachable after a holder's failure.
#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <utility>

namespace zuv::platform {

template <class T>
class RwLock {
 public:
  RwLock() = default;
  explicit RwLock(T value) : value_(std::move(value)) {}

  class ReadGuard {
   public:
    explicit ReadGuard(const RwLock& l) : lock_(l.mu_), value_(&l.value_) {}
    const T& operator*() const { return *value_; }
    const T* operator->() const { return value_; }

   private:
    std::shared_lock<std::shared_mutex> lock_;
    const T* value_;
  };

  class WriteGuard {
   public:
    explicit WriteGuard(RwLock& l)
        : lock_(l.mu_), owner_(&l), uncaught_(std::uncaught_exceptions()) {}
    // Tries the lock without waiting; owns_lock() tells whether it was taken.
    WriteGuard(RwLock& l, std::try_to_lock_t)
        : lock_(l.mu_, std::try_to_lock), owner_(&l), uncaught_(std::uncaught_exceptions()) {}
    WriteGuard(WriteGuard&&) = default;
    bool owns_lock() const { return lock_.owns_lock(); }
    ~WriteGuard() {
      if (lock_.owns_lock() && std::uncaught_exceptions() > uncaught_) owner_->poisoned_ = true;
    }
    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }

   private:
    std::unique_lock<std::shared_mutex> lock_;
    RwLock* owner_;
    int uncaught_;
  };

  bool is_poisoned() const { return poisoned_.load(); }

 private:
  mutable std::shared_mutex mu_;
  T value_{};
  std::atomic<bool> poisoned_{false};
};

template <class T>
typename RwLock<T>::ReadGuard read_or_recover(const RwLock<T>& lock) {
  return typename RwLock<T>::ReadGuard(lock);
}

template <class T>
typename RwLock<T>::WriteGuard write_or_recover(RwLock<T>& lock) {
  return typename RwLock<T>::WriteGuard(lock);
}

// The write guard when the lock is free at this moment, else nullopt; never waits.
template <class T>
std::optional<typename RwLock<T>::WriteGuard> try_write_or_recover(RwLock<T>& lock) {
  typename RwLock<T>::WriteGuard g(lock, std::try_to_lock);
  if (!g.owns_lock()) return std::nullopt;
  return std::optional<typename RwLock<T>::WriteGuard>(std::move(g));
}

}  // namespace zuv::platform
