// SHA-256 and random bytes: the one source of each for the whole program.
#pragma once
#ifndef HALVI_LAYER_BASE
#error "base/ headers are for the base layer and those above it, included by name"
#endif

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace halvi::crypto {

using Sha256 = std::array<std::uint8_t, 32>;

// The SHA-256 digest of the bytes.
Sha256 sha256(std::string_view bytes);

// Lower-case hexadecimal text of the bytes, two digits each.
std::string hex(std::span<const std::uint8_t> bytes);

// Fills `out` from the kernel's random source (getrandom(2)); never fails.
void random_bytes(std::span<std::uint8_t> out);
// A random 32-bit number from the same source.
std::uint32_t random_u32();
// Sixteen random bytes with the version-4, RFC 4122 variant bits of a UUID set.
std::array<std::uint8_t, 16> random_uuid();

}  // namespace halvi::crypto
