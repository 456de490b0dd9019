#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "crypto.hpp"

using namespace halvi;

TEST(Crypto, Sha256OfKnownTexts) {
  EXPECT_EQ(crypto::hex(crypto::sha256("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(crypto::hex(crypto::sha256("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(crypto::hex(crypto::sha256(std::string("a\0b", 3))),
            crypto::hex(crypto::sha256(std::string_view("a\0b", 3))));
}

TEST(Crypto, HexIsLowerCaseTwoDigitsAByte) {
  const std::vector<std::uint8_t> bytes = {0x00, 0x0F, 0xA0, 0xFF};
  EXPECT_EQ(crypto::hex(bytes), "000fa0ff");
  EXPECT_EQ(crypto::hex({}), "");
}

TEST(Crypto, RandomBytesFillTheWholeBuffer) {
  std::array<std::uint8_t, 64> a{};
  std::array<std::uint8_t, 64> b{};
  crypto::random_bytes(a);
  crypto::random_bytes(b);
  EXPECT_NE(a, b);
  // 64 zero bytes at the end would mean the buffer was only partly filled.
  EXPECT_FALSE(std::all_of(a.begin() + 32, a.end(), [](std::uint8_t x) { return x == 0; }));
}

TEST(Crypto, RandomUuidCarriesVersion4AndTheVariantBits) {
  for (int i = 0; i < 100; ++i) {
    auto u = crypto::random_uuid();
    EXPECT_EQ(u[6] >> 4, 4);
    EXPECT_EQ(u[8] >> 6, 2);
  }
  EXPECT_NE(crypto::random_uuid(), crypto::random_uuid());
}
