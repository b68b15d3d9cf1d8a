#pragma once
// A reader-writer lock around a value that is marked poisoned when a writer
// unwinds while holding it. read_or_recover / write_or_recover ignore the mark,
// so shared state stays reachable after a holder's failure.
#include <atomic>
#include <exception>
#include <mutex>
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
    WriteGuard(WriteGuard&&) = default;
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

}  // namespace zuv::platform
