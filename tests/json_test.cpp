/*
 * Checks that parse_or_discarded gives the same Json as parse_with_nlohmann for tricky numbers,
 * escapes, raw bytes, white space, duplicate keys and broken structure, with json_difference
 * returning an empty string when the two match. Further tests push nesting to, just past and far
 * past max_json_nesting, and read documents long enough to outgrow the reader's kept buffers.
 * Others replay a parse callback and check json_nesting_within. They also cover the up-front
 * refusals (NUL bytes, leading byte-order marks, excess depth) that json_refusal explains in a
 * sentence. Lone UTF-16 surrogates must read as U+FFFD in both values and keys.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "bridge.hpp"
#include "json.hpp"
#include "json_difference.hpp"
#include "sandbox.hpp"

using namespace halvi;
using halvi::testing::json_difference;
using halvi::testing::Sandbox;

namespace {

// Concatenates depth copies of open, then inner, then depth copies of close, so depth 0 gives
// inner alone and nested(2) gives "[[1]]". With an open that itself holds two levels, such as
// "[{\"a\":", each repetition adds two, which is why callers pass max_json_nesting / 2 to reach
// the limit with that shape.
std::string nested(std::size_t depth, std::string_view open = "[", std::string_view close = "]",
                   std::string_view inner = "1") {
  std::string text;
  for (std::size_t i = 0; i < depth; ++i) text += open;
  text += inner;
  for (std::size_t i = 0; i < depth; ++i) text += close;
  return text;
}

}  // namespace

// Each text, valid or not, goes through both readers and json_difference must report nothing, so
// an invalid case passes only when our result agrees with nlohmann's on it.
TEST(JsonReading, SameValueAsNlohmannForTrickyDocuments) {
  using namespace std::string_literals;
  // The "s literals keep embedded NUL bytes that a plain const char* would cut short. The "
  // \xEF\xBB\xBF" "1" pair has no comma between its parts, so the two join into one case.
  const std::string cases[] = {
      // numbers at the edges of the integer types and of double
      "0",
      "-0",
      "[-0]",
      "{\"a\":-0}",
      "[0,-0,0]",
      "-0.0",
      "-0e0",
      "0.0",
      "-0E-5",
      "[1,-0 ]",
      "1e400",
      "-1e400",
      "[1e309]",
      "1.7976931348623157e308",
      "1.7976931348623159e308",
      "1e-400",
      "-1e-400",
      "4.9e-324",
      "2.4703282292062327e-324",
      "2.2250738585072011e-308",
      "0.1",
      "1.0",
      "1E2",
      "1e+2",
      "1e-2",
      "123456789012345678901234567890",
      "0.30000000000000004",
      "3.141592653589793238462643383279",
      "9223372036854775807",
      "9223372036854775808",
      "-9223372036854775808",
      "-9223372036854775809",
      "18446744073709551615",
      "18446744073709551616",
      "-18446744073709551616",
      "[18446744073709551616]",
      "100000000000000000000000000000000000000000000000000000",
      "-1",
      "[1,2.5,-3,4e0]",
      "01",
      "-01",
      "1.",
      ".5",
      "+1",
      "-",
      "1e",
      "1e+",
      "0x10",
      "NaN",
      "Infinity",
      "-Infinity",
      "1_000",
      "[1 2]",
      // escapes, surrogate pairs, lone surrogates
      R"("\"\\\/\b\f\n\r\t")",
      R"("\u00e9\u00E9")",
      R"("\u20AC")",
      R"("\ud834\udd1e")",
      R"("\uD83D\uDE00")",
      R"("\ud800")",
      R"("\udc00")",
      R"("\ud800\u0041")",
      R"("\ud800x")",
      R"("\ud800\ud800")",
      R"("\udbff\udfff")",
      R"("\ude00\ud83d")",
      R"("\u0000")",
      R"("a\u0000b")",
      R"("\x41")",
      R"("\u12")",
      R"("\u12G4")",
      R"("\')",
      R"("\U0041")",
      "\"\t\"",
      "\"a\nb\"",
      "\"\x7f\"",
      "\"\x1f\"",
      R"("\u001f")",
      // UTF-8, valid and not
      "\"\xC3\xA9\"",
      "\"\xE2\x82\xAC\"",
      "\"\xF0\x9F\x98\x80\"",
      "\"\xF4\x8F\xBF\xBF\"",
      "\"\xFF\"",
      "\"\xC0\x80\"",
      "\"\xC1\xBF\"",
      "\"\xE0\x80\x80\"",
      "\"\xED\xA0\x80\"",
      "\"\xED\xBF\xBF\"",
      "\"\xF4\x90\x80\x80\"",
      "\"\xF5\x80\x80\x80\"",
      "\"\xC3\"",
      "\"\xE2\x82\"",
      "\"\x80\"",
      "[\"a\"]\xFF",
      "\xFF[1]",
      "{\"\xC3\xA9\":1}",
      "{\"\xFF\":1}",
      // byte-order marks and NUL bytes
      "\xEF\xBB\xBF{}",
      "\xEF\xBB\xBF",
      " \xEF\xBB\xBF"
      "1",
      "[\"\xEF\xBB\xBF\"]",
      "{}\xEF\xBB\xBF",
      "[1]\0"s,
      "\0"s,
      "[\"a\0\"]"s,
      // white space around and inside
      " [1] ",
      "\t\r\n[1,\n2]\r\n\t",
      " \"s\" ",
      "\f[1]",
      "[1]\f",
      "\v1",
      "\xC2\xA0[1]",
      "{ \"a\" : [ 1 , { } ] }",
      // empty input, trailing garbage, broken structure
      "",
      " ",
      "\n",
      "[1] x",
      "[1]]",
      "1 2",
      "{} {}",
      "[1],",
      "nul",
      "truex",
      "true false",
      "[true,false,null]",
      "[1,]",
      "[,1]",
      "{\"a\":1,}",
      "{\"a\"}",
      "{\"a\" 1}",
      "{1:2}",
      "{'a':1}",
      "['a']",
      "[",
      "{",
      "]",
      "}",
      "\"abc",
      "/* c */[1]",
      "[1]// c",
      "[1,2,3",
      "{\"a\":{\"b\":[}}",
      "tru",
      "nulll",
      "True",
      "NULL",
      // duplicate keys: the last value stays
      R"({"a":1,"a":2})",
      R"({"a":{"x":1},"a":[2]})",
      R"({"b":1,"a":2,"b":{"c":3}})",
      R"([{"k":1,"k":null}])",
      R"({"":1,"":2})",
      R"({"a":1,"b":2,"a":3,"b":4,"a":5})",
      // scalars and empty containers
      "null",
      "true",
      "false",
      "\"\"",
      "[]",
      "{}",
      "[[]]",
      "[{}]",
      R"({"a":[]})",
      // strings that hold -0 beside numbers
      R"(["2024-01-05",0])",
      R"({"d":"x-0","n":0})",
      R"(["-0",-1])",
      R"([0,"a-0 b"])",
      R"(["-0.5",0])",
  };
  for (const std::string& text : cases) {
    const Json ours = parse_or_discarded(text);
    const Json theirs = parse_with_nlohmann(text);
    EXPECT_EQ(json_difference(ours, theirs), "") << "text: " << text;
  }
  // The value types come from nlohmann's reading, not simdjson's: a number
  // without a sign is unsigned, -0 is signed.
  EXPECT_EQ(parse_or_discarded("5").type(), Json::value_t::number_unsigned);
  // A leading minus makes even zero a signed integer rather than a float.
  EXPECT_EQ(parse_or_discarded("-0").type(), Json::value_t::number_integer);
  // One past the largest 64-bit unsigned value fits no integer type, so it becomes a float instead
  // of failing.
  EXPECT_EQ(parse_or_discarded("18446744073709551616").type(), Json::value_t::number_float);
  // A magnitude past the range of double is not turned into infinity: the whole document is
  // discarded.
  EXPECT_TRUE(parse_or_discarded("1e400").is_discarded());
  // With a duplicate key the later value replaces the earlier one, so "a" reads 2.
  EXPECT_EQ(parse_or_discarded(R"({"a":1,"a":2})")["a"], 2);
}

// Cases sit exactly at, one under and one over max_json_nesting, for arrays, objects and
// alternating mixes. They also carry trailing garbage, awkward leaf values and siblings of
// different depth, and end with 100000 closed levels and 100000 unclosed brackets. All of them
// must come out equal to nlohmann's reading.
TEST(JsonReading, SameValueAsNlohmannAtTheDepthLimit) {
  // In the sibling case the outer bracket adds a level, so the first sibling reaches exactly the
  // limit and the second goes one past it.
  const std::string cases[] = {
      nested(max_json_nesting),
      nested(max_json_nesting + 1),
      nested(max_json_nesting - 1),
      nested(max_json_nesting, "{\"a\":", "}"),
      nested(max_json_nesting + 1, "{\"a\":", "}"),
      nested(max_json_nesting / 2, "[{\"a\":", "}]"),
      nested(max_json_nesting / 2 + 1, "[{\"a\":", "}]"),
      nested(max_json_nesting) + " x",
      nested(max_json_nesting + 1) + " x",
      nested(max_json_nesting, "[", "]", "18446744073709551616"),
      nested(max_json_nesting + 1, "[", "]", "18446744073709551616"),
      nested(max_json_nesting, "[", "]", "-0"),
      nested(max_json_nesting, "[", "]", "\"\\ud800\""),
      "[" + nested(max_json_nesting - 1) + "," + nested(max_json_nesting) + "]",
      nested(100'000),
      std::string(100'000, '['),
  };
  for (const std::string& text : cases) {
    const Json ours = parse_or_discarded(text);
    const Json theirs = parse_with_nlohmann(text);
    // Only the first 300 characters go into the failure message, since some cases run to hundreds
    // of thousands.
    EXPECT_EQ(json_difference(ours, theirs), "") << "text: " << text.substr(0, 300);
  }
}

// The cases are read in sequence, long then short, so a short document read after a long one must
// still match nlohmann. Each case also states whether it must be read at all, so a document both
// readers wrongly refuse still fails.
TEST(JsonReading, SameValueAsNlohmannForLongDocuments) {
  // The receipt of the print benchmark, then documents longer than the
  // reader keeps buffers for, then short ones again.
  const std::string receipt = Sandbox::read_file(HALVI_SOURCE_DIR "/bench/escpos_receipt.json");
  // An empty text means the benchmark file could not be read, and the comparisons below would
  // prove nothing.
  ASSERT_FALSE(receipt.empty());
  std::string numbers = "[";
  // Each element gets ".5" appended, so all 300000 are floats; for i = 0 the first one is
  // -1000000.5. The closing "-0]" ends the array on a signed integer zero.
  for (int i = 0; i < 300'000; ++i) numbers += std::to_string(i * 7919LL - 1'000'000) + ".5,";
  numbers += "-0]";
  std::string texts = "{";
  for (int i = 0; i < 100'000; ++i) texts += "\"k" + std::to_string(i) + "\":\"\\u00e9 " + std::to_string(i) + "\",";
  texts += "\"k5\":[1,2]}";
  // Drops the final "]" and adds a sibling of depth max_json_nesting - 1, which the outer array
  // raises to exactly the limit. The next case uses nested(max_json_nesting) and so lands one past
  // it.
  const std::string long_at_the_limit =
      numbers.substr(0, numbers.size() - 1) + "," + nested(max_json_nesting - 1) + "]";
  const std::string long_past_the_limit = numbers.substr(0, numbers.size() - 1) + "," + nested(max_json_nesting) + "]";
  // Cutting four characters removes ",-0]", so this array ends on the last float instead.
  const std::string numbers_without_minus_zero = numbers.substr(0, numbers.size() - 4) + "]";
  struct Case {
    std::string text;
    bool read;
  };
  const Case cases[] = {{receipt, true},
                        {numbers, true},
                        {texts, true},
                        {long_at_the_limit, true},
                        {long_past_the_limit, false},
                        {numbers_without_minus_zero, true},
                        {R"({"a":0})", true},
                        {receipt, true}};
  for (const Case& c : cases) {
    const Json ours = parse_or_discarded(c.text);
    const Json theirs = parse_with_nlohmann(c.text);
    // Both whether the text was read and agreement with nlohmann are checked, so matching refusals
    // of a readable case still fail.
    EXPECT_EQ(!ours.is_discarded(), c.read) << "text: " << c.text.substr(0, 300);
    EXPECT_EQ(json_difference(ours, theirs), "") << "text: " << c.text.substr(0, 300);
  }
}

// The callback returns false at the object_end of a depth-1 object containing "drop", which
// removes that element. The result must equal nlohmann's own parse with the same callback and
// exceptions turned off.
TEST(JsonReading, CallbackSeesNlohmannsEvents) {
  // Objects at depth 1 dropped by the callback, as a settings reader may.
  const auto callback = [](int depth, Json::parse_event_t event, Json& parsed) {
    return !(event == Json::parse_event_t::object_end && depth == 1 && parsed.contains("drop"));
  };
  const std::string text = R"([{"drop":1},{"keep":2},-0,18446744073709551616])";
  EXPECT_EQ(json_difference(parse_or_discarded(text, callback), Json::parse(text, callback, false)), "");
  // Four array elements minus the dropped object leave three.
  EXPECT_EQ(parse_or_discarded(text, callback).size(), 3u);
}

// Each case is checked two ways: whether parse_or_discarded reads it, and whether
// json_nesting_within accepts its depth. The depth check looks only at nesting, so the broken
// "[1," passes it although the reader refuses it.
TEST(JsonNesting, DeepDocumentsAreNotRead) {
  struct Case {
    const char* name;
    std::string text;
    bool read;
  };
  // A thousand '[' inside a string must not count as nesting.
  const std::string brackets_in_string = "[\"" + std::string(1000, '[') + "\"]";
  // The escaped quote must not be taken as the string's end, or the '{' characters after it would
  // be counted as depth.
  const std::string escaped_quote = "[\"\\\"" + std::string(1000, '{') + "\"]";
  const Case cases[] = {
      {"flat", "[1,2,3]", true},
      {"arrays at the limit", nested(max_json_nesting), true},
      {"arrays one past the limit", nested(max_json_nesting + 1), false},
      {"objects at the limit", nested(max_json_nesting, "{\"a\":", "}"), true},
      {"objects one past the limit", nested(max_json_nesting + 1, "{\"a\":", "}"), false},
      {"mixed one past the limit", nested(max_json_nesting / 2 + 1, "[{\"a\":", "}]"), false},
      {"siblings do not add up", "[" + nested(100) + "," + nested(100) + "]", true},
      {"brackets inside a string", brackets_in_string, true},
      {"after an escaped quote", escaped_quote, true},
      {"far too deep", nested(1'000'000), false},
      {"not JSON", "[1,", false},
  };
  for (const Case& c : cases) {
    Json value = parse_or_discarded(c.text);
    EXPECT_EQ(!value.is_discarded(), c.read) << c.name;
    EXPECT_EQ(json_nesting_within(c.text), c.read || std::string_view(c.name) == "not JSON") << c.name;
  }
}

// Alternating object and array openers give two levels per repetition, so max_json_nesting / 2
// repetitions make the deepest document that is still read.
TEST(JsonNesting, DeepestReadableDocumentIsWrittenAgain) {
  // A document that is read can be emitted to a page without running out of
  // stack, which a document nested a million levels deep would.
  const std::string readable = nested(max_json_nesting / 2, "{\"k\":[", "]}");
  Json value = parse_or_discarded(readable);
  ASSERT_FALSE(value.is_discarded());
  // Writing the value back must reproduce the input text exactly, passed as a string literal after
  // the origin and the channel name.
  EXPECT_TRUE(bridge::emission_script("https://a.example", "c", value)
                  .ends_with(R"("https://a.example","c",)" + bridge::js_string_literal(readable) + ")"));
}

TEST(JsonText, NulBytesAndByteOrderMarksAreNotJson) {
  using namespace std::string_literals;
  struct Case {
    const char* name;
    std::string text;
    bool read;
  };
  const Case cases[] = {
      {"NUL after the document", "{\"a\":1}\0xyz"s, false},
      {"NUL alone after the document", "[1]\0"s, false},
      {"NUL inside a text", "[\"a\0b\"]"s, false},
      {"leading byte-order mark", "\xEF\xBB\xBF{\"a\":1}", false},
      {"byte-order mark after white space", " \xEF\xBB\xBF{}", false},
      {"escaped NUL is a character like any other", "[\"a\\u0000b\"]", true},
      {"byte-order mark inside a text", "[\"\xEF\xBB\xBF\"]", true},
  };
  for (const Case& c : cases) EXPECT_EQ(!parse_or_discarded(c.text).is_discarded(), c.read) << c.name;
  // The escape decodes to a real zero byte inside the string, so the expectation uses a
  // std::string literal that keeps it.
  EXPECT_EQ(parse_or_discarded("[\"a\\u0000b\"]")[0].get<std::string>(), "a\0b"s);
}

// Each text is wrapped in an array and compared with nlohmann. Cases with an empty expected value
// must be discarded; the others must decode to exactly the given bytes.
TEST(JsonText, ALoneSurrogateReadsAsAReplacementCharacter) {
  // What JSON.stringify writes for page texts cut inside a surrogate pair,
  // read as a browser's TextEncoder reads them: each lone unit is U+FFFD.
  const std::string fffd = "\xEF\xBF\xBD";
  const std::string pizza = "\xF0\x9F\x8D\x95";
  struct Case {
    std::string text;
    std::string value;
  };
  const Case cases[] = {
      {R"("Extra cheese \ud83c")", "Extra cheese " + fffd},
      {R"("\uD83C")", fffd},
      {R"("\udf55 after")", fffd + " after"},
      {R"("\ud83c\udf55")", pizza},
      {R"("\ud83c\ud83c\udf55")", fffd + pizza},
      {R"("\ud83c\udf55\udf55")", pizza + fffd},
      {R"("\udf55\ud83c")", fffd + fffd},
      {R"("\ud83cx\udf55")", fffd + "x" + fffd},
      {R"("\ud83c\u0041")", fffd + "A"},
      {R"("\ud83c\n")", fffd + "\n"},
      {R"("\ud83c)"
       "\\"
       R"(u12")",
       ""},  // a broken escape after it stays an error
      // An escaped backslash before "u" is text, not an escape.
      {R"("\\ud83c")", "\\ud83c"},
      {R"("\\\ud83c")", "\\" + fffd},
      {R"("\\\\ud83c")", "\\\\ud83c"},
      {R"("\"\ud83c")", "\"" + fffd},
  };
  for (const Case& c : cases) {
    const Json ours = parse_or_discarded("[" + c.text + "]");
    const Json theirs = parse_with_nlohmann("[" + c.text + "]");
    EXPECT_EQ(json_difference(ours, theirs), "") << c.text;
    if (c.value.empty()) {
      EXPECT_TRUE(ours.is_discarded()) << c.text;
      continue;
    }
    // Stops the case before indexing a discarded value.
    ASSERT_FALSE(ours.is_discarded()) << c.text;
    EXPECT_EQ(ours[0], c.value) << c.text;
  }
  // Keys too, in a document long enough for the reader's own buffers.
  std::string big = "{\"\\ud83c\":[";
  for (int i = 0; i < 50'000; ++i) big += "\"cheese \\ud83c " + std::to_string(i) + "\",";
  big += "\"end\"]}";
  const Json value = parse_or_discarded(big);
  ASSERT_TRUE(value.is_object());
  EXPECT_EQ(json_difference(value, parse_with_nlohmann(big)), "");
  // The last element, index 49999, shows the replacement holds to the end of the long array.
  EXPECT_EQ(value[fffd][49'999], "cheese " + fffd + " 49999");
}

// json_refusal returns an empty string for readable text. Otherwise it returns a sentence naming
// the reason: a NUL byte, a leading byte-order mark, nesting past the limit, or the parse error
// with its line and column.
TEST(JsonText, ARefusalSaysWhy) {
  using namespace std::string_literals;
  // A lone surrogate is not a refusal, since it reads as a replacement character.
  EXPECT_EQ(json_refusal(R"({"a":"\ud83c"})"), "");
  EXPECT_EQ(json_refusal("[\"a\0\"]"s), "the text holds a NUL byte");
  EXPECT_EQ(json_refusal("\xEF\xBB\xBF[]"), "the text starts with a byte-order mark");
  EXPECT_EQ(json_refusal(nested(max_json_nesting + 1)), "the text nests deeper than 128 arrays and objects");
  // Column 4 is one past the three characters of "[1,", where input ends while a value is still
  // expected.
  EXPECT_EQ(json_refusal("[1,"),
            "parse error at line 1, column 4: syntax error while parsing value - unexpected end of input; expected "
            "'[', '{', or a literal");
  // For the invalid byte only the presence of a reason is checked, not its wording.
  EXPECT_NE(json_refusal("\"\xFF\""), "");
  // The empty text is among those that must be discarded.
  for (const char* text : {"[1,", "\"\xFF\"", "{\"a\" 1}", ""})
    EXPECT_TRUE(parse_or_discarded(text).is_discarded()) << text;
}
