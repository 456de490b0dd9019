#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "bridge.hpp"
#include "json.hpp"
#include "sandbox.hpp"

using namespace halvi;
using halvi::testing::Sandbox;

namespace {

std::string nested(std::size_t depth, std::string_view open = "[", std::string_view close = "]",
                   std::string_view inner = "1") {
  std::string text;
  for (std::size_t i = 0; i < depth; ++i) text += open;
  text += inner;
  for (std::size_t i = 0; i < depth; ++i) text += close;
  return text;
}

}  // namespace

TEST(JsonReading, TrickyDocumentsReadAsTheseValues) {
  // The value's type and its compact text: the text shows a float's sign and
  // bits, the type whether an integer is signed.
  struct Case {
    std::string text;
    Json::value_t type;
    std::string value;
  };
  const Case cases[] = {
      // numbers at the edges of the integer types and of double
      {"0", Json::value_t::number_unsigned, "0"},
      {"-0", Json::value_t::number_integer, "0"},
      {"[-0]", Json::value_t::array, "[0]"},
      {"{\"a\":-0}", Json::value_t::object, R"({"a":0})"},
      {"[0,-0,0]", Json::value_t::array, "[0,0,0]"},
      {"-0.0", Json::value_t::number_float, "-0.0"},
      {"-0e0", Json::value_t::number_float, "-0.0"},
      {"0.0", Json::value_t::number_float, "0.0"},
      {"-0E-5", Json::value_t::number_float, "-0.0"},
      {"[1,-0 ]", Json::value_t::array, "[1,0]"},
      {"1.7976931348623157e308", Json::value_t::number_float, "1.7976931348623157e+308"},
      {"1e-400", Json::value_t::number_float, "0.0"},
      {"-1e-400", Json::value_t::number_float, "-0.0"},
      {"4.9e-324", Json::value_t::number_float, "5e-324"},
      {"2.4703282292062327e-324", Json::value_t::number_float, "0.0"},
      {"2.2250738585072011e-308", Json::value_t::number_float, "2.225073858507201e-308"},
      {"0.1", Json::value_t::number_float, "0.1"},
      {"1.0", Json::value_t::number_float, "1.0"},
      {"1E2", Json::value_t::number_float, "100.0"},
      {"1e+2", Json::value_t::number_float, "100.0"},
      {"1e-2", Json::value_t::number_float, "0.01"},
      {"123456789012345678901234567890", Json::value_t::number_float, "1.2345678901234568e+29"},
      {"0.30000000000000004", Json::value_t::number_float, "0.30000000000000004"},
      {"3.141592653589793238462643383279", Json::value_t::number_float, "3.141592653589793"},
      {"9223372036854775807", Json::value_t::number_unsigned, "9223372036854775807"},
      {"9223372036854775808", Json::value_t::number_unsigned, "9223372036854775808"},
      {"-9223372036854775808", Json::value_t::number_integer, "-9223372036854775808"},
      {"-9223372036854775809", Json::value_t::number_float, "-9.223372036854776e+18"},
      {"18446744073709551615", Json::value_t::number_unsigned, "18446744073709551615"},
      {"18446744073709551616", Json::value_t::number_float, "1.8446744073709552e+19"},
      {"-18446744073709551616", Json::value_t::number_float, "-1.8446744073709552e+19"},
      {"[18446744073709551616]", Json::value_t::array, "[1.8446744073709552e+19]"},
      {"100000000000000000000000000000000000000000000000000000", Json::value_t::number_float, "1e+53"},
      {"-1", Json::value_t::number_integer, "-1"},
      {"[1,2.5,-3,4e0]", Json::value_t::array, "[1,2.5,-3,4.0]"},
      // escapes, surrogate pairs, lone surrogates
      {R"("\"\\\/\b\f\n\r\t")", Json::value_t::string, R"("\"\\/\b\f\n\r\t")"},
      {R"("\u00e9\u00E9")", Json::value_t::string, "\"\xC3\xA9\xC3\xA9\""},
      {R"("\u20AC")", Json::value_t::string, "\"\xE2\x82\xAC\""},
      {R"("\ud834\udd1e")", Json::value_t::string, "\"\xF0\x9D\x84\x9E\""},
      {R"("\uD83D\uDE00")", Json::value_t::string, "\"\xF0\x9F\x98\x80\""},
      {R"("\ud800")", Json::value_t::string, "\"\xEF\xBF\xBD\""},
      {R"("\udc00")", Json::value_t::string, "\"\xEF\xBF\xBD\""},
      {R"("\ud800\u0041")", Json::value_t::string,
       "\"\xEF\xBF\xBD"
       "A\""},
      {R"("\ud800x")", Json::value_t::string, "\"\xEF\xBF\xBDx\""},
      {R"("\ud800\ud800")", Json::value_t::string, "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {R"("\udbff\udfff")", Json::value_t::string, "\"\xF4\x8F\xBF\xBF\""},
      {R"("\ude00\ud83d")", Json::value_t::string, "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {R"("\u0000")", Json::value_t::string, R"("\u0000")"},
      {R"("a\u0000b")", Json::value_t::string, R"("a\u0000b")"},
      {"\"\x7f\"", Json::value_t::string, "\"\x7F\""},
      {R"("\u001f")", Json::value_t::string, R"("\u001f")"},
      // UTF-8
      {"\"\xC3\xA9\"", Json::value_t::string, "\"\xC3\xA9\""},
      {"\"\xE2\x82\xAC\"", Json::value_t::string, "\"\xE2\x82\xAC\""},
      {"\"\xF0\x9F\x98\x80\"", Json::value_t::string, "\"\xF0\x9F\x98\x80\""},
      {"\"\xF4\x8F\xBF\xBF\"", Json::value_t::string, "\"\xF4\x8F\xBF\xBF\""},
      {"{\"\xC3\xA9\":1}", Json::value_t::object, "{\"\xC3\xA9\":1}"},
      {"[\"\xEF\xBB\xBF\"]", Json::value_t::array, "[\"\xEF\xBB\xBF\"]"},
      // white space around and inside
      {" [1] ", Json::value_t::array, "[1]"},
      {"\t\r\n[1,\n2]\r\n\t", Json::value_t::array, "[1,2]"},
      {" \"s\" ", Json::value_t::string, R"("s")"},
      {"{ \"a\" : [ 1 , { } ] }", Json::value_t::object, R"({"a":[1,{}]})"},
      // duplicate keys: the last value stays
      {R"({"a":1,"a":2})", Json::value_t::object, R"({"a":2})"},
      {R"({"a":{"x":1},"a":[2]})", Json::value_t::object, R"({"a":[2]})"},
      {R"({"b":1,"a":2,"b":{"c":3}})", Json::value_t::object, R"({"a":2,"b":{"c":3}})"},
      {R"([{"k":1,"k":null}])", Json::value_t::array, R"([{"k":null}])"},
      {R"({"":1,"":2})", Json::value_t::object, R"({"":2})"},
      {R"({"a":1,"b":2,"a":3,"b":4,"a":5})", Json::value_t::object, R"({"a":5,"b":4})"},
      // scalars and empty containers
      {"null", Json::value_t::null, "null"},
      {"true", Json::value_t::boolean, "true"},
      {"false", Json::value_t::boolean, "false"},
      {"[true,false,null]", Json::value_t::array, "[true,false,null]"},
      {"\"\"", Json::value_t::string, R"("")"},
      {"[]", Json::value_t::array, "[]"},
      {"{}", Json::value_t::object, "{}"},
      {"[[]]", Json::value_t::array, "[[]]"},
      {"[{}]", Json::value_t::array, "[{}]"},
      {R"({"a":[]})", Json::value_t::object, R"({"a":[]})"},
      // strings that hold -0 beside numbers
      {R"(["2024-01-05",0])", Json::value_t::array, R"(["2024-01-05",0])"},
      {R"({"d":"x-0","n":0})", Json::value_t::object, R"({"d":"x-0","n":0})"},
      {R"(["-0",-1])", Json::value_t::array, R"(["-0",-1])"},
      {R"([0,"a-0 b"])", Json::value_t::array, R"([0,"a-0 b"])"},
      {R"(["-0.5",0])", Json::value_t::array, R"(["-0.5",0])"},
  };
  for (const Case& c : cases) {
    const Json value = parse_or_discarded(c.text);
    EXPECT_EQ(value.type(), c.type) << "text: " << c.text;
    EXPECT_EQ(dump_compact(value), c.value) << "text: " << c.text;
    EXPECT_EQ(json_refusal(c.text), "") << "text: " << c.text;
  }
  // Inside containers too.
  EXPECT_EQ(parse_or_discarded("[-0,0]")[0].type(), Json::value_t::number_integer);
  EXPECT_EQ(parse_or_discarded("[-0,0]")[1].type(), Json::value_t::number_unsigned);
  EXPECT_EQ(parse_or_discarded("{\"a\":-0.0}")["a"].type(), Json::value_t::number_float);
}

TEST(JsonReading, TrickyDocumentsAreRefusedWithAReason) {
  using namespace std::string_literals;
  const std::string cases[] = {
      // numbers beyond double and numbers JSON does not have
      "1e400",
      "-1e400",
      "[1e309]",
      "1.7976931348623159e308",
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
      // broken escapes and raw control characters
      R"("\x41")",
      R"("\u12")",
      R"("\u12G4")",
      R"("\')",
      R"("\U0041")",
      "\"\t\"",
      "\"a\nb\"",
      "\"\x1f\"",
      // invalid UTF-8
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
      "{\"\xFF\":1}",
      // byte-order marks and NUL bytes
      "\xEF\xBB\xBF{}",
      "\xEF\xBB\xBF",
      " \xEF\xBB\xBF"
      "1",
      "{}\xEF\xBB\xBF",
      "[1]\0"s,
      "\0"s,
      "[\"a\0\"]"s,
      // white space JSON does not have
      "\f[1]",
      "[1]\f",
      "\v1",
      "\xC2\xA0[1]",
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
  };
  for (const std::string& text : cases) {
    EXPECT_TRUE(parse_or_discarded(text).is_discarded()) << "text: " << text;
    EXPECT_NE(json_refusal(text), "") << "text: " << text;
  }
}

TEST(JsonReading, LongDocumentsAreRead) {
  // The receipt of the print benchmark, long arrays and objects, and long
  // documents at and past the depth limit.
  const std::string receipt = Sandbox::read_file(HALVI_SOURCE_DIR "/bench/escpos_receipt.json");
  ASSERT_FALSE(receipt.empty());
  std::string numbers = "[";
  for (int i = 0; i < 300'000; ++i) numbers += std::to_string(i * 7919LL - 1'000'000) + ".5,";
  numbers += "-0]";
  std::string texts = "{";
  for (int i = 0; i < 100'000; ++i) texts += "\"k" + std::to_string(i) + "\":\"\\u00e9 " + std::to_string(i) + "\",";
  texts += "\"k5\":[1,2]}";
  const std::string long_at_the_limit =
      numbers.substr(0, numbers.size() - 1) + "," + nested(max_json_nesting - 1) + "]";
  const std::string long_past_the_limit = numbers.substr(0, numbers.size() - 1) + "," + nested(max_json_nesting) + "]";

  const Json read_receipt = parse_or_discarded(receipt);
  ASSERT_TRUE(read_receipt.is_array());
  EXPECT_EQ(read_receipt[0], Json::parse(R"({"type":"align","value":"ct"})"));

  const Json read_numbers = parse_or_discarded(numbers);
  ASSERT_TRUE(read_numbers.is_array());
  ASSERT_EQ(read_numbers.size(), 300'001u);
  EXPECT_EQ(read_numbers[0].get<double>(), -1'000'000.5);
  EXPECT_EQ(read_numbers[299'999].get<double>(), 299'999 * 7919.0 - 1'000'000 + 0.5);
  EXPECT_EQ(read_numbers[300'000].type(), Json::value_t::number_integer);

  const Json read_texts = parse_or_discarded(texts);
  ASSERT_TRUE(read_texts.is_object());
  EXPECT_EQ(read_texts.size(), 100'000u);
  EXPECT_EQ(read_texts["k5"], Json::parse("[1,2]"));
  EXPECT_EQ(read_texts["k99999"], "\xC3\xA9 99999");

  const Json at_the_limit = parse_or_discarded(long_at_the_limit);
  ASSERT_TRUE(at_the_limit.is_array());
  EXPECT_EQ(at_the_limit.size(), 300'002u);
  EXPECT_TRUE(parse_or_discarded(long_past_the_limit).is_discarded());
  EXPECT_EQ(json_refusal(long_past_the_limit), "the text nests deeper than 128 arrays and objects");
}

TEST(JsonReading, CallbackSeesTheParseEvents) {
  using namespace std::string_literals;
  // Objects at depth 1 dropped by the callback, as a settings reader may.
  const auto callback = [](int depth, Json::parse_event_t event, Json& parsed) {
    return !(event == Json::parse_event_t::object_end && depth == 1 && parsed.contains("drop"));
  };
  const Json value = parse_or_discarded(R"([{"drop":1},{"keep":2},-0,18446744073709551616])", callback);
  EXPECT_EQ(dump_compact(value), R"([{"keep":2},0,1.8446744073709552e+19])");
  EXPECT_EQ(value[1].type(), Json::value_t::number_integer);
  // The refusals hold with a callback too.
  EXPECT_TRUE(parse_or_discarded("[1]\0"s, callback).is_discarded());
  EXPECT_TRUE(parse_or_discarded(nested(max_json_nesting + 1), callback).is_discarded());
}

TEST(JsonNesting, DeepDocumentsAreNotRead) {
  struct Case {
    const char* name;
    std::string text;
    bool within;  // what json_nesting_within says
    bool read;
  };
  const std::string brackets_in_string = "[\"" + std::string(1000, '[') + "\"]";
  const std::string escaped_quote = "[\"\\\"" + std::string(1000, '{') + "\"]";
  const std::string big = "18446744073709551616";
  const Case cases[] = {
      {"flat", "[1,2,3]", true, true},
      {"arrays at the limit", nested(max_json_nesting), true, true},
      {"arrays one below the limit", nested(max_json_nesting - 1), true, true},
      {"arrays one past the limit", nested(max_json_nesting + 1), false, false},
      {"objects at the limit", nested(max_json_nesting, "{\"a\":", "}"), true, true},
      {"objects one past the limit", nested(max_json_nesting + 1, "{\"a\":", "}"), false, false},
      {"mixed at the limit", nested(max_json_nesting / 2, "[{\"a\":", "}]"), true, true},
      {"mixed one past the limit", nested(max_json_nesting / 2 + 1, "[{\"a\":", "}]"), false, false},
      {"a big number at the limit", nested(max_json_nesting, "[", "]", big), true, true},
      {"a big number past the limit", nested(max_json_nesting + 1, "[", "]", big), false, false},
      {"-0 at the limit", nested(max_json_nesting, "[", "]", "-0"), true, true},
      {"a lone surrogate at the limit", nested(max_json_nesting, "[", "]", "\"\\ud800\""), true, true},
      {"siblings do not add up", "[" + nested(100) + "," + nested(100) + "]", true, true},
      {"siblings at the limit", "[" + nested(max_json_nesting - 1) + "," + nested(max_json_nesting - 1) + "]", true,
       true},
      {"siblings, one past the limit", "[" + nested(max_json_nesting - 1) + "," + nested(max_json_nesting) + "]", false,
       false},
      {"brackets inside a string", brackets_in_string, true, true},
      {"after an escaped quote", escaped_quote, true, true},
      {"far too deep", nested(1'000'000), false, false},
      {"far too deep, never closed", std::string(100'000, '['), false, false},
      {"not JSON", "[1,", true, false},
      {"at the limit, then garbage", nested(max_json_nesting) + " x", true, false},
      {"past the limit, then garbage", nested(max_json_nesting + 1) + " x", false, false},
  };
  for (const Case& c : cases) {
    Json value = parse_or_discarded(c.text);
    EXPECT_EQ(!value.is_discarded(), c.read) << c.name;
    EXPECT_EQ(json_refusal(c.text).empty(), c.read) << c.name;
    EXPECT_EQ(json_nesting_within(c.text), c.within) << c.name;
  }
}

TEST(JsonNesting, DeepestReadableDocumentIsWrittenAgain) {
  // A document that is read can be emitted to a page without running out of
  // stack, which a document nested a million levels deep would.
  const std::string readable = nested(max_json_nesting / 2, "{\"k\":[", "]}");
  Json value = parse_or_discarded(readable);
  ASSERT_FALSE(value.is_discarded());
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
  EXPECT_EQ(parse_or_discarded("[\"a\\u0000b\"]")[0].get<std::string>(), "a\0b"s);
}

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
    if (c.value.empty()) {
      EXPECT_TRUE(ours.is_discarded()) << c.text;
      continue;
    }
    ASSERT_FALSE(ours.is_discarded()) << c.text;
    EXPECT_EQ(ours[0], c.value) << c.text;
  }
  // Keys too, and in a long document.
  std::string big = "{\"\\ud83c\":[";
  for (int i = 0; i < 50'000; ++i) big += "\"cheese \\ud83c " + std::to_string(i) + "\",";
  big += "\"end\"]}";
  const Json value = parse_or_discarded(big);
  ASSERT_TRUE(value.is_object());
  EXPECT_EQ(value[fffd][49'999], "cheese " + fffd + " 49999");
}

TEST(JsonText, ARefusalSaysWhy) {
  using namespace std::string_literals;
  EXPECT_EQ(json_refusal(R"({"a":"\ud83c"})"), "");
  EXPECT_EQ(json_refusal("[\"a\0\"]"s), "the text holds a NUL byte");
  EXPECT_EQ(json_refusal("\xEF\xBB\xBF[]"), "the text starts with a byte-order mark");
  EXPECT_EQ(json_refusal(nested(max_json_nesting + 1)), "the text nests deeper than 128 arrays and objects");
  EXPECT_EQ(json_refusal("[1,"),
            "parse error at line 1, column 4: syntax error while parsing value - unexpected end of input; expected "
            "'[', '{', or a literal");
  EXPECT_NE(json_refusal("\"\xFF\""), "");
  for (const char* text : {"[1,", "\"\xFF\"", "{\"a\" 1}", ""})
    EXPECT_TRUE(parse_or_discarded(text).is_discarded()) << text;
}
