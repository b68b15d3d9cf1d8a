#pragma once
#include <cstdint>
#include <string>

namespace zuv::platform {

// Random version-4 UUID in lower-case hyphenated form.
std::string uuid_v4();
// Cryptographically random bytes / integers (OpenSSL).
std::string random_bytes(std::size_t n);
std::uint64_t random_u64();
// Uniform in [0, 1).
double random_unit();

}  // namespace zuv::platform
