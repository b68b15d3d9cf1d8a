/*
 * Hashes bytes with OpenSSL's one-shot EVP digest and converts bytes to and from base64. The hex
 * digest is the raw one spelled out two digits a byte. Encoding is left to OpenSSL, while decoding
 * is done by hand, so that each malformed group can be refused. The functions share no mutable
 * state.
 */
#include "platform/hash.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>

#include "platform/error.hpp"

namespace zuv::platform {

namespace {

int decode_char(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::string sha256_raw(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr) != 1)
    throw Error("SHA-256 digest failed");
  return std::string(reinterpret_cast<const char*>(md), len);
}

std::string sha256_hex(std::string_view data) {
  static const char kHex[] = "0123456789abcdef";
  std::string raw = sha256_raw(data);
  std::string out;
  out.reserve(raw.size() * 2);
  for (unsigned char c : raw) {
    out += kHex[c >> 4];
    out += kHex[c & 0x0F];
  }
  return out;
}

std::string base64_encode(std::string_view data) {
  std::string out;
  // Four characters for each started group of three bytes: 4 bytes give (4 + 2) / 3 * 4 = 8.
  out.resize((data.size() + 2) / 3 * 4);
  // EVP_EncodeBlock takes an int length: encode in slices of whole 3-byte groups.
  constexpr std::size_t kSlice = 3 * (1 << 18);
  std::size_t in = 0, pos = 0;
  while (in < data.size()) {
    std::size_t n = std::min(kSlice, data.size() - in);
    // Only the last slice can end in a partial group, so padding never lands in the middle. The
    // call also writes a NUL after its output, which the next slice overwrites.
    int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + pos),
                                  reinterpret_cast<const unsigned char*>(data.data() + in),
                                  static_cast<int>(n));
    pos += static_cast<std::size_t>(written);
    in += n;
  }
  out.resize(pos);
  return out;
}

// Strict: whole 4-character groups, "=" only as final padding, and zero bits
// in the unused low part of the last group.
std::optional<std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      unsigned char c = static_cast<unsigned char>(text[i + k]);
      // Anywhere else "=" goes on to decode_char, which has no value for it, and the text is
      // refused.
      if (c == '=' && last && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      if (pad > 0) return std::nullopt;  // data after padding
      v[k] = decode_char(c);
      if (v[k] < 0) return std::nullopt;
    }
    std::uint32_t n = (static_cast<std::uint32_t>(v[0]) << 18) | (static_cast<std::uint32_t>(v[1]) << 12) |
                      (static_cast<std::uint32_t>(v[2]) << 6) | static_cast<std::uint32_t>(v[3]);
    // "QQ==" gives n = 0x410000 and decodes to "A"; "QR==" gives 0x411000, whose low 16 bits are
    // not zero, so it is refused.
    if (pad == 2 && (n & 0xFFFF) != 0) return std::nullopt;
    if (pad == 1 && (n & 0xFF) != 0) return std::nullopt;
    out += static_cast<char>((n >> 16) & 0xFF);
    if (pad < 2) out += static_cast<char>((n >> 8) & 0xFF);
    if (pad < 1) out += static_cast<char>(n & 0xFF);
  }
  return out;
}

}  // namespace zuv::platform
