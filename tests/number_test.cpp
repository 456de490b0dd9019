/*
 * Runs the two unsigned decimal parsers from number.hpp over one shared table of inputs and upper
 * bounds. parse_digits accepts only ASCII digits, while parse_decimal also accepts one leading
 * plus sign. Both allow leading zeros and reject whitespace, signs in other places, any other
 * character and empty input. Both return nullopt when the value is above the given maximum, which
 * is itself accepted.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

#include "number.hpp"

using namespace halvi;

namespace {

constexpr std::uint64_t u64_max = std::numeric_limits<std::uint64_t>::max();

// nullopt in digits or decimal means that parser must reject the text under this max.
struct Case {
  std::string_view text;
  std::uint64_t max;
  std::optional<std::uint64_t> digits;   // parse_digits
  std::optional<std::uint64_t> decimal;  // parse_decimal
};

// Bound cases sit on both sides of each maximum. Under 65535, "65535" and "00065535" pass but
// "65536" fails. Under 2^63 the value itself passes and one more fails. Under max 0 only "0" is
// accepted. Text beyond 64 bits, such as "18446744073709551616", also yields nullopt rather than
// wrapping.
const Case cases[] = {
    {"0", u64_max, 0, 0},
    {"7", u64_max, 7, 7},
    {"0009100", u64_max, 9100, 9100},
    {"+1883", u64_max, std::nullopt, 1883},
    {"+0", u64_max, std::nullopt, 0},
    {"", u64_max, std::nullopt, std::nullopt},
    {"+", u64_max, std::nullopt, std::nullopt},
    {"++1", u64_max, std::nullopt, std::nullopt},
    {"-1", u64_max, std::nullopt, std::nullopt},
    {"+-1", u64_max, std::nullopt, std::nullopt},
    {" 1", u64_max, std::nullopt, std::nullopt},
    {"1 ", u64_max, std::nullopt, std::nullopt},
    {"1+", u64_max, std::nullopt, std::nullopt},
    {"12a", u64_max, std::nullopt, std::nullopt},
    {"0x10", u64_max, std::nullopt, std::nullopt},
    {"1.5", u64_max, std::nullopt, std::nullopt},
    {"1e3", u64_max, std::nullopt, std::nullopt},
    {"\xd9\xa1", u64_max, std::nullopt, std::nullopt},  // ARABIC-INDIC DIGIT ONE is not a digit here
    {"18446744073709551615", u64_max, u64_max, u64_max},
    {"+18446744073709551615", u64_max, std::nullopt, u64_max},
    {"018446744073709551615", u64_max, u64_max, u64_max},
    {"18446744073709551616", u64_max, std::nullopt, std::nullopt},
    {"99999999999999999999", u64_max, std::nullopt, std::nullopt},
    {"65535", 65535, 65535, 65535},
    {"+65535", 65535, std::nullopt, 65535},
    {"65536", 65535, std::nullopt, std::nullopt},
    {"655350", 65535, std::nullopt, std::nullopt},
    {"00065535", 65535, 65535, 65535},
    {"9223372036854775808", std::uint64_t{1} << 63, std::uint64_t{1} << 63, std::uint64_t{1} << 63},
    {"9223372036854775809", std::uint64_t{1} << 63, std::nullopt, std::nullopt},
    {"5", 5, 5, 5},
    {"6", 5, std::nullopt, std::nullopt},
    {"9", 5, std::nullopt, std::nullopt},
    {"0", 0, 0, 0},
    {"1", 0, std::nullopt, std::nullopt},
};

}  // namespace

TEST(Number, TableOfCases) {
  for (const Case& c : cases) {
    EXPECT_EQ(number::parse_digits(c.text, c.max), c.digits) << '"' << c.text << "\" max " << c.max;
    EXPECT_EQ(number::parse_decimal(c.text, c.max), c.decimal) << '"' << c.text << "\" max " << c.max;
  }
}

// Called with the text alone, both parsers are bounded by u64_max, and the plus sign still
// separates them.
TEST(Number, WithoutABoundTheLimitIsTheLargestUnsigned64BitValue) {
  EXPECT_EQ(number::parse_decimal("18446744073709551615"), u64_max);
  EXPECT_EQ(number::parse_decimal("18446744073709551616"), std::nullopt);
  EXPECT_EQ(number::parse_digits("+1"), std::nullopt);
}
