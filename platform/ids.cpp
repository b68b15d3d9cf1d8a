/*
 * Draws random bytes from OpenSSL and shapes them into UUID text, raw strings, integers and
 * fractions. Each public function goes through one helper, which throws Error when the generator
 * fails, so a caller gets random data or an exception.
 */
#include "platform/ids.hpp"

#include <openssl/rand.h>

#include <cstring>

#include "platform/error.hpp"

namespace zuv::platform {

namespace {
void fill_random(unsigned char* out, std::size_t n) {
  // RAND_bytes takes an int length; large requests go in slices.
  while (n > 0) {
    int part = n > (1u << 20) ? (1 << 20) : static_cast<int>(n);
    if (RAND_bytes(out, part) != 1) throw Error("Failed to obtain random bytes");
    out += part;
    n -= static_cast<std::size_t>(part);
  }
}
}  // namespace

std::string uuid_v4() {
  unsigned char b[16];
  fill_random(b, sizeof b);
  // The mask keeps the low four random bits: 0xAB becomes 0x4B here, and 0xFF becomes 0xBF on the
  // next line.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    // Hyphens before these bytes give the 8-4-4-4-12 grouping, 36 characters.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[b[i] >> 4];
    out += kHex[b[i] & 0x0F];
  }
  return out;
}

std::string random_bytes(std::size_t n) {
  std::string out(n, '\0');
  fill_random(reinterpret_cast<unsigned char*>(out.data()), n);
  return out;
}

std::uint64_t random_u64() {
  unsigned char b[8];
  fill_random(b, sizeof b);
  std::uint64_t v;
  std::memcpy(&v, b, sizeof v);
  return v;
}

double random_unit() {
  // The top 53 bits make an evenly spaced double in [0, 1).
  return static_cast<double>(random_u64() >> 11) * 0x1.0p-53;
}

}  // namespace zuv::platform
