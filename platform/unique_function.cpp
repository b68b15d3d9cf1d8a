/*
 * Keeps the throw for calling an empty wrapper out of line.
 */
#include "platform/unique_function.hpp"

#include <functional>

namespace zuv::platform::detail {

void throw_empty_call() { throw std::bad_function_call(); }

}  // namespace zuv::platform::detail
