#pragma once
// The unwinding of a thread that the C library ends (pthread_exit), as the
// Python interpreter ends a thread that reaches for its lock while it exits.
// No handler may keep it: every `catch (...)` on a path that can run Python
// lets it through first:
//
//   } catch (const platform::ThreadExit&) {
//     throw;
//   } catch (...) {
#include <cxxabi.h>

namespace zuv::platform {

using ThreadExit = abi::__forced_unwind;

}  // namespace zuv::platform
