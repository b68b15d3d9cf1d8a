#pragma once
// UniqueFunction: a move-only callable wrapper, the type the runtime pool,
// the timer and the other task queues hold their jobs in. Unlike
// std::function it takes move-only callables (a lambda that owns a sender, a
// stream or a unique_ptr), so a task needs no shared box to be queued. A
// callable that fits kInlineSize bytes and moves without throwing is stored
// in place; a larger one lives on the heap, owned by the wrapper alone.
// Touches nothing but the callable it holds.
#include <cstddef>
#include <functional>
#include <new>
#include <type_traits>
#include <utility>

namespace zuv::platform {

namespace detail {
// Throws std::bad_function_call, like calling an empty std::function.
[[noreturn]] void throw_empty_call();

template <class T>
struct is_std_function : std::false_type {};
template <class Sig>
struct is_std_function<std::function<Sig>> : std::true_type {};
}  // namespace detail

template <class Sig>
class UniqueFunction;

template <class R, class... Args>
class UniqueFunction<R(Args...)> {
 public:
  static constexpr std::size_t kInlineSize = 8 * sizeof(void*);

  UniqueFunction() noexcept = default;
  UniqueFunction(std::nullptr_t) noexcept {}

  template <class F, class D = std::decay_t<F>,
            class = std::enable_if_t<!std::is_same_v<D, UniqueFunction> && std::is_invocable_r_v<R, D&, Args...>>>
  UniqueFunction(F&& f) {
    if constexpr (std::is_pointer_v<D> || detail::is_std_function<D>::value) {
      // A null function pointer or an empty std::function stays empty here too.
      if (!f) return;
    }
    if constexpr (fits_inline<D>) {
      ::new (static_cast<void*>(buf_)) D(std::forward<F>(f));
      ops_ = &inline_ops<D>;
    } else {
      ::new (static_cast<void*>(buf_)) D*(new D(std::forward<F>(f)));
      ops_ = &heap_ops<D>;
    }
  }

  UniqueFunction(UniqueFunction&& o) noexcept { take(o); }
  UniqueFunction& operator=(UniqueFunction&& o) noexcept {
    if (this != &o) {
      reset();
      take(o);
    }
    return *this;
  }
  UniqueFunction& operator=(std::nullptr_t) noexcept {
    reset();
    return *this;
  }
  UniqueFunction(const UniqueFunction&) = delete;
  UniqueFunction& operator=(const UniqueFunction&) = delete;
  ~UniqueFunction() { reset(); }

  explicit operator bool() const noexcept { return ops_ != nullptr; }
  friend bool operator==(const UniqueFunction& f, std::nullptr_t) noexcept { return !f; }

  R operator()(Args... args) {
    if (!ops_) detail::throw_empty_call();
    return ops_->call(buf_, std::forward<Args>(args)...);
  }

  // Destroys the callable (and so its captures) now.
  void reset() noexcept {
    if (!ops_) return;
    const Ops* ops = ops_;
    ops_ = nullptr;
    ops->destroy(buf_);
  }

 private:
  struct Ops {
    R (*call)(void* self, Args&&... args);
    void (*move)(void* from, void* to) noexcept;  // leaves `from` destroyed
    void (*destroy)(void* self) noexcept;
  };

  template <class D>
  static constexpr bool fits_inline = sizeof(D) <= kInlineSize && alignof(D) <= alignof(std::max_align_t) &&
                                      std::is_nothrow_move_constructible_v<D>;

  template <class D>
  static constexpr Ops inline_ops{
      [](void* self, Args&&... args) -> R {
        return static_cast<R>((*std::launder(static_cast<D*>(self)))(std::forward<Args>(args)...));
      },
      [](void* from, void* to) noexcept {
        D* src = std::launder(static_cast<D*>(from));
        ::new (to) D(std::move(*src));
        src->~D();
      },
      [](void* self) noexcept { std::launder(static_cast<D*>(self))->~D(); },
  };

  template <class D>
  static constexpr Ops heap_ops{
      [](void* self, Args&&... args) -> R {
        return static_cast<R>((**std::launder(static_cast<D**>(self)))(std::forward<Args>(args)...));
      },
      [](void* from, void* to) noexcept { ::new (to) D*(*std::launder(static_cast<D**>(from))); },
      [](void* self) noexcept { delete *std::launder(static_cast<D**>(self)); },
  };

  void take(UniqueFunction& o) noexcept {
    if (!o.ops_) return;
    o.ops_->move(o.buf_, buf_);
    ops_ = o.ops_;
    o.ops_ = nullptr;
  }

  alignas(std::max_align_t) unsigned char buf_[kInlineSize];
  const Ops* ops_ = nullptr;
};

// A job for a pool or queue: runs once or more, owned by whoever holds it.
using Job = UniqueFunction<void()>;

}  // namespace zuv::platform
