/*
 * Wraps OpenSSL's one-shot SHA-256 and the kernel's getrandom(2). random_u32 and random_uuid build
 * on random_bytes, which loops until the whole buffer is filled.
 */
#include "crypto.hpp"

#include <openssl/evp.h>
#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <random>

namespace halvi::crypto {

Sha256 sha256(std::string_view bytes) {
  Sha256 digest{};
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest.data(), &len, EVP_sha256(), nullptr);
  return digest;
}

std::string hex(std::span<const std::uint8_t> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    // High nibble first: byte 0xA5 gives "a5".
    out += digits[b >> 4];
    out += digits[b & 0x0F];
  }
  return out;
}

void random_bytes(std::span<std::uint8_t> out) {
  std::size_t got = 0;
  while (got < out.size()) {
    // getrandom may return fewer bytes than asked or be interrupted (EINTR); both cases loop
    // again.
    ssize_t n = ::getrandom(out.data() + got, out.size() - got, 0);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      // A kernel without getrandom(2): the standard library's device reads
      // the same pool another way.
      std::random_device rd;
      for (; got < out.size(); ++got) out[got] = static_cast<std::uint8_t>(rd());
    }
  }
}

std::uint32_t random_u32() {
  std::array<std::uint8_t, 4> bytes{};
  random_bytes(bytes);
  std::uint32_t value = 0;
  std::memcpy(&value, bytes.data(), sizeof value);
  return value;
}

std::array<std::uint8_t, 16> random_uuid() {
  std::array<std::uint8_t, 16> bytes{};
  random_bytes(bytes);
  // Byte 6's high nibble becomes 4 (version) and byte 8's top two bits become 10 (variant); e.g.
  // 0xFF turns into 0x4F and 0xBF.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
  return bytes;
}

}  // namespace halvi::crypto
