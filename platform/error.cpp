#include "platform/error.hpp"

#include <cerrno>
#include "platform/thread_exit.hpp"

namespace zuv {

Error Error::wrap(std::string message, const std::exception& cause) {
  if (auto* e = dynamic_cast<const Error*>(&cause)) return Error(std::move(message), *e);
  return Error(std::move(message), Error(cause.what()));
}

Error Error::from_current(std::string message) {
  try {
    throw;
  } catch (const std::exception& e) {
    return wrap(std::move(message), e);
  } catch (const platform::ThreadExit&) {
    throw;
  } catch (...) {
    return Error(std::move(message), Error("unknown error"));
  }
}

std::string Error::long_form() const {
  std::string out = message_;
  for (const Error* c = cause(); c; c = c->cause()) {
    out += ": ";
    out += c->message();
  }
  return out;
}

bool transient_errno(int code) noexcept {
  switch (code) {
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
    case ETIMEDOUT:
    case ECONNREFUSED:
    case ECONNRESET:
    case EPIPE:
    case ENETUNREACH:
    case EHOSTUNREACH:
      return true;
    default:
      return false;
  }
}

}  // namespace zuv
