#include <gtest/gtest.h>

#include <string>

#include "bridge.hpp"
#include "json.hpp"

using namespace halvi;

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

TEST(JsonNesting, DeepDocumentsAreNotRead) {
  struct Case {
    const char* name;
    std::string text;
    bool read;
  };
  const std::string brackets_in_string = "[\"" + std::string(1000, '[') + "\"]";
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
