#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "escpos.hpp"
#include "logging.hpp"
#include "sandbox.hpp"
#include "unicode.hpp"

using namespace halvi;
using halvi::testing::LogCapture;

namespace {

constexpr std::string_view target = "halvi_desktop_lib::escpos";

// Expected bytes in a compact notation, tokens separated by blanks:
//   1B      one byte in hexadecimal
//   2D*42   that byte 42 times
//   'Item'  the ASCII text between the quotes (blanks allowed)
escpos::Bytes bytes(std::string_view spec) {
  escpos::Bytes out;
  std::size_t i = 0;
  while (i < spec.size()) {
    if (spec[i] == ' ') {
      ++i;
    } else if (spec[i] == '\'') {
      std::size_t end = spec.find('\'', i + 1);
      for (char c : spec.substr(i + 1, end - i - 1)) out.push_back(static_cast<std::uint8_t>(c));
      i = end + 1;
    } else {
      std::size_t end = spec.find(' ', i);
      if (end == std::string_view::npos) end = spec.size();
      std::string token(spec.substr(i, end - i));
      std::size_t star = token.find('*');
      auto value = static_cast<std::uint8_t>(std::stoul(token.substr(0, star), nullptr, 16));
      std::size_t count = star == std::string::npos ? 1 : std::stoul(token.substr(star + 1));
      out.insert(out.end(), count, value);
      i = end;
    }
  }
  return out;
}

std::string hex(const escpos::Bytes& b) {
  std::string s;
  char buf[4];
  for (auto byte : b) {
    std::snprintf(buf, sizeof buf, "%02X ", byte);
    s += buf;
  }
  if (!s.empty()) s.pop_back();
  return s;
}

escpos::Bytes render_text(std::string_view json, std::optional<std::size_t> width = std::nullopt) {
  Json list = Json::parse(json);
  return escpos::render(list.get_ref<const Json::array_t&>(), width);
}

// Every rendering test listens to the module's log at debug level.
class Escpos : public ::testing::Test {
 protected:
  void SetUp() override { logging::set_level(spdlog::level::debug); }
  void TearDown() override { logging::set_level(spdlog::level::info); }
};

struct Case {
  const char* commands;  // the JSON command list
  std::optional<std::size_t> width;
  const char* expected;  // bytes(), see above
  // The one log line of the module, "debug:<message>" or "warn:<message>";
  // nullptr means the module logs nothing.
  const char* log = nullptr;
};

void run_cases(const char* group, const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(group) + ": " + c.commands);
    LogCapture log;
    escpos::Bytes out = render_text(c.commands, c.width);
    EXPECT_EQ(hex(out), hex(bytes(c.expected)));
    std::vector<std::string> lines;
    for (const auto& l : log.lines()) {
      if (l.target != target) continue;
      lines.push_back(std::string(l.level == spdlog::level::debug  ? "debug:"
                                  : l.level == spdlog::level::warn ? "warn:"
                                                                   : "other:") +
                      l.message);
    }
    if (c.log == nullptr)
      EXPECT_TRUE(lines.empty()) << lines.front();
    else
      EXPECT_EQ(lines, std::vector<std::string>{c.log});
  }
}

const std::optional<std::size_t> none = std::nullopt;

}  // namespace

TEST_F(Escpos, UnknownAndIgnoredCommands) {
  run_cases("unknown", {
                           {"[]", none, ""},
                           {R"([{"type":"Text","value":"x"}])", none, "", "debug:escpos: skipped unknown command Text"},
                           {"[42]", none, "", "debug:escpos: skipped unknown command "},
                           {R"([{"value":"x"}])", none, "", "debug:escpos: skipped unknown command "},
                           {R"([{"type":7,"value":"x"}])", none, "", "debug:escpos: skipped unknown command "},
                           {R"([null])", none, "", "debug:escpos: skipped unknown command "},
                           {R"([{"type":" text"}])", none, "", "debug:escpos: skipped unknown command  text"},
                           {R"([{"type":"model","value":1}])", none, ""},
                           {R"([{"type":"encode","value":"cp437"}])", none, ""},
                           {R"([{"type":"marginright","value":4}])", none, ""},
                           {R"([{"type":"marginright ","value":4}])", none, ""},
                           {R"([{"type":"marginbottom","value":4}])", none, ""},
                           // The rest of the list is rendered after an unknown command.
                           {R"([{"type":"bogus"},{"type":"text","value":"x"}])", none, "'x' 0A",
                            "debug:escpos: skipped unknown command bogus"},
                       });
}

TEST_F(Escpos, Text) {
  run_cases("text", {
                        {R"([{"type":"text","value":"Crème 5€"}])", none, "43 72 E8 6D 65 20 35 3F 0A"},
                        {R"([{"type":"text"}])", none, "0A"},
                        {R"([{"type":"text","value":null}])", none, "0A"},
                        {R"([{"type":"text","value":12}])", none, "31 32 0A"},
                        {R"([{"type":"text","value":-3}])", none, "'-3' 0A"},
                        {R"([{"type":"text","value":1.5}])", none, "'1.5' 0A"},
                        {R"([{"type":"text","value":true}])", none, "'true' 0A"},
                        {R"([{"type":"text","value":[1, "a", null]}])", none, "'[1,\"a\",null]' 0A"},
                        {R"([{"type":"text","value":{"b": 1, "a": {}}}])", none, "'{\"a\":{},\"b\":1}' 0A"},
                        {R"([{"type":"text","value":" a\nb "}])", none, "20 61 0A 62 20 0A"},
                        {R"([{"type":"text","value":"\u0000\u00ff\u0100😀"}])", none, "00 FF 3F 3F 0A"},
                        {R"([{"type":"text","value":"x","extra":1}])", none, "'x' 0A"},
                        {R"([{"type":"text","value":"a"},{"type":"text","value":"b"}])", none, "61 0A 62 0A"},
                    });
}

TEST_F(Escpos, TextWithInvalidUtf8PrintsQuestionMarks) {
  // JSON text cannot carry invalid UTF-8, but a value built in the program can.
  std::vector<Json> list = {Json{{"type", "text"},
                                 {"value", std::string("\xff(\xc3\xa9\xc3\xed\xa0\x80"
                                                       "a")}}};
  EXPECT_EQ(hex(escpos::render(list)), hex(bytes("3F 28 E9 3F 3F 3F 3F 61 0A")));
}

TEST_F(Escpos, Feed) {
  run_cases("feed", {
                        {R"([{"type":"feed","value":3}])", none, "0A*3"},
                        {R"([{"type":"feed","value":"3"}])", none, "0A*3"},
                        {R"([{"type":"feed","value":" +3 "}])", none, "0A*3"},
                        {R"([{"type":"feed","value":2.9}])", none, "0A*2"},
                        {R"([{"type":"feed","value":0}])", none, "0A"},
                        {R"([{"type":"feed","value":-2}])", none, "0A"},
                        {R"([{"type":"feed","value":"x"}])", none, "0A"},
                        {R"([{"type":"feed","value":true}])", none, "0A"},
                        {R"([{"type":"feed"}])", none, "0A"},
                        {R"([{"type":"feed","value":"99999999999999999999"}])", none, "0A"},
                        {R"([{"type":"feed","value":500}])", none, "0A*500"},
                        {R"([{"type":"feed","value":501}])", none, "0A*500"},
                        {R"([{"type":"feed","value":18446744073709551615}])", none, "0A*500"},
                        {R"([{"type":"feed","value":1e300}])", none, "0A*500"},
                    });
}

TEST_F(Escpos, Align) {
  run_cases("align", {
                         {R"([{"type":"align","value":"ct"}])", none, "1B 61 01"},
                         {R"([{"type":"align","value":"CT"}])", none, "1B 61 01"},
                         {R"([{"type":"align","value":"rt"}])", none, "1B 61 02"},
                         {R"([{"type":"align","value":"lt"}])", none, "1B 61 00"},
                         {R"([{"type":"align","value":"center"}])", none, "1B 61 00"},
                         {R"([{"type":"align","value":" ct"}])", none, "1B 61 00"},
                         {R"([{"type":"align"}])", none, "1B 61 00"},
                         {R"([{"type":"align","value":1}])", none, "1B 61 00"},
                     });
}

TEST_F(Escpos, FontAndLineWidth) {
  run_cases("font", {
                        {R"([{"type":"drawline"}])", none, "2D*48 0A"},
                        {R"([{"type":"font","value":"a"},{"type":"drawline"}])", none, "1B 4D 00 2D*42 0A"},
                        {R"([{"type":"font","value":"A"},{"type":"drawline"}])", none, "1B 4D 00 2D*42 0A"},
                        {R"([{"type":"font","value":"B"},{"type":"drawline"}])", none, "1B 4D 01 2D*56 0A"},
                        {R"([{"type":"font","value":"c"},{"type":"drawline"}])", none, "1B 4D 02 2D*56 0A"},
                        {R"([{"type":"font","value":"a "},{"type":"drawline"}])", none, "1B 4D 00 2D*56 0A"},
                        {R"([{"type":"font"},{"type":"drawline"}])", none, "1B 4D 00 2D*56 0A"},
                        {R"([{"type":"font","value":"b"},{"type":"drawline"}])", 32, "1B 4D 01 2D*32 0A"},
                        {R"([{"type":"font","value":"a"},{"type":"drawline"}])", 32, "1B 4D 00 2D*32 0A"},
                        {R"([{"type":"drawline","value":10}])", 16, "2D*16 0A"},
                        {R"([{"type":"drawline"}])", 0, "0A"},
                        // The last font command decides.
                        {R"([{"type":"font","value":"b"},{"type":"font","value":"a"},{"type":"drawline"}])", none,
                         "1B 4D 01 1B 4D 00 2D*42 0A"},
                    });
}

TEST_F(Escpos, Size) {
  run_cases("size", {
                        {R"([{"type":"size","value":[1,1]}])", none, "1D 21 11"},
                        {R"([{"type":"size","value":[9,-1]}])", none, "1D 21 70"},
                        {R"([{"type":"size","value":[3]}])", none, "1D 21 30"},
                        {R"([{"type":"size","value":[]}])", none, "1D 21 00"},
                        {R"([{"type":"size","value":["2"," 3 "]}])", none, "1D 21 23"},
                        {R"([{"type":"size","value":[1.9,7.5,4]}])", none, "1D 21 17"},
                        {R"([{"type":"size","value":"2"}])", none, "1D 21 00"},
                        {R"([{"type":"size","value":{"0":2}}])", none, "1D 21 00"},
                    });
}

TEST_F(Escpos, Style) {
  run_cases("style", {
                         {R"([{"type":"style","value":"bu2"}])", none, "1B 45 01 1B 35 1B 2D 02"},
                         {R"([{"type":"style","value":"normal"}])", none, "1B 45 00 1B 35 1B 2D 00"},
                         {R"([{"type":"style","value":"ub"}])", none, "1B 45 00 1B 35 1B 2D 00"},
                         {R"([{"type":"style"}])", none, "1B 45 00 1B 35 1B 2D 00"},
                     });
}

TEST(EscposStyleBytes, EveryStyle) {
  struct StyleCase {
    const char* style;
    const char* expected;
  };
  const StyleCase cases[] = {
      {"B", "1B 45 01 1B 35 1B 2D 00"},
      {"i", "1B 45 00 1B 34 1B 2D 00"},
      {"U", "1B 45 00 1B 35 1B 2D 01"},
      {"u2", "1B 45 00 1B 35 1B 2D 02"},
      {"BI", "1B 45 01 1B 34 1B 2D 00"},
      {"bu", "1B 45 01 1B 35 1B 2D 01"},
      {"IU", "1B 45 00 1B 34 1B 2D 01"},
      {"Bu2", "1B 45 01 1B 35 1B 2D 02"},
      {"iu2", "1B 45 00 1B 34 1B 2D 02"},
      {"BIU", "1B 45 01 1B 34 1B 2D 01"},
      {"biu2", "1B 45 01 1B 34 1B 2D 02"},
      // Upper-casing follows Unicode: the dotless i is an I.
      {"b\u0131", "1B 45 01 1B 34 1B 2D 00"},
      {"NORMAL", "1B 45 00 1B 35 1B 2D 00"},
      {"", "1B 45 00 1B 35 1B 2D 00"},
      {"X", "1B 45 00 1B 35 1B 2D 00"},
      {"UB", "1B 45 00 1B 35 1B 2D 00"},
      {"IB", "1B 45 00 1B 35 1B 2D 00"},
      {" b", "1B 45 00 1B 35 1B 2D 00"},
      {"BIU2BIU2", "1B 45 00 1B 35 1B 2D 00"},
      {"\xff", "1B 45 00 1B 35 1B 2D 00"},
  };
  for (const auto& c : cases) {
    auto b = escpos::style_bytes(c.style);
    EXPECT_EQ(hex(escpos::Bytes(b.begin(), b.end())), hex(bytes(c.expected))) << c.style;
  }
}

TEST_F(Escpos, CashDrawerAndMargins) {
  run_cases("cashdraw", {
                            {R"([{"type":"cashdraw","value":5}])", none, "1B 70 01 19 FA"},
                            {R"([{"type":"cashdraw","value":" 5 "}])", none, "1B 70 01 19 FA"},
                            {R"([{"type":"cashdraw","value":2}])", none, "1B 70 00 19 FA"},
                            {R"([{"type":"cashdraw","value":"2"}])", none, "1B 70 00 19 FA"},
                            {R"([{"type":"cashdraw"}])", none, "1B 70 00 19 FA"},
                            {R"([{"type":"cashdraw","value":9}])", none, "1B 70 00 19 FA"},
                        });
  run_cases("marginleft", {
                              {R"([{"type":"marginleft","value":300}])", none, "1B 6C FF"},
                              {R"([{"type":"marginleft","value":-5}])", none, "1B 6C 00"},
                              {R"([{"type":"marginleft","value":"12"}])", none, "1B 6C 0C"},
                              {R"([{"type":"marginleft"}])", none, "1B 6C 00"},
                          });
  run_cases("setCharacterCodeTable", {
                                         {R"([{"type":"setCharacterCodeTable","value":16}])", none, "1B 74 10"},
                                         {R"([{"type":"setCharacterCodeTable","value":256}])", none, "1B 74 00"},
                                         {R"([{"type":"setCharacterCodeTable","value":-1}])", none, "1B 74 FF"},
                                         {R"([{"type":"setCharacterCodeTable","value":"17"}])", none, "1B 74 11"},
                                         {R"([{"type":"setCharacterCodeTable"}])", none, "1B 74 00"},
                                     });
}

TEST_F(Escpos, Cut) {
  run_cases("cut", {
                       {R"([{"type":"cut"}])", none, "0A 0A 0A 1D 56 00"},
                       {R"([{"type":"cut","value":"partial"}])", none, "0A 0A 0A 1D 56 00"},
                       {R"([{"type":"cut","value":[1,2]}])", none, "0A 0A 0A 1D 56 00"},
                   });
}

TEST_F(Escpos, Raw) {
  const char* not_hex = "warn:escpos: raw value is not hex, skipped";
  run_cases("raw", {
                       {R"([{"type":"raw","value":[27,64,300,-1,2.5,"1b"]}])", none, "1B 40 2C"},
                       {R"([{"type":"raw","value":[18446744073709551615,true,null,[1]]}])", none, "FF"},
                       {R"([{"type":"raw","value":[]}])", none, ""},
                       {R"([{"type":"raw","value":"1b 40"}])", none, "1B 40"},
                       {R"([{"type":"raw","value":"1B:40"}])", none, "1B 40"},
                       {R"([{"type":"raw","value":"1b\t40"}])", none, "1B 40"},
                       {R"([{"type":"raw","value":" 1b\u300040\n"}])", none, "1B 40"},
                       {R"([{"type":"raw","value":"aAfF09"}])", none, "AA FF 09"},
                       {R"([{"type":"raw","value":"1 b 4 0"}])", none, "1B 40"},
                       {R"([{"type":"raw","value":""}])", none, ""},
                       {R"([{"type":"raw","value":" : "}])", none, ""},
                       {R"([{"type":"raw"}])", none, ""},
                       {R"([{"type":"raw","value":"1B 4"}])", none, "", not_hex},
                       {R"([{"type":"raw","value":"1g"}])", none, "", not_hex},
                       {R"([{"type":"raw","value":"0x1b"}])", none, "", not_hex},
                       {R"([{"type":"raw","value":"1b é"}])", none, "", not_hex},
                       {R"([{"type":"raw","value":12}])", none, "12"},
                       {R"([{"type":"raw","value":1}])", none, "", not_hex},
                       {R"([{"type":"raw","value":true}])", none, "", not_hex},
                       // A refused raw value takes nothing with it.
                       {R"([{"type":"text","value":"a"},{"type":"raw","value":"1b4"},{"type":"text","value":"b"}])",
                        none, "61 0A 62 0A", not_hex},
                   });
}

TEST_F(Escpos, Table) {
  const std::string thirty(30, 'x');
  const std::string long_row = R"([{"type":"table","value":[")" + thirty + R"(","1"]}])";
  const std::string long_expected = "'" + thirty + "' '1' 20*15 0A";
  run_cases("table",
            {
                {R"([{"type":"table","value":["Item","Qty"]}])", 48, "'Item' 20*20 'Qty' 20*21 0A"},
                {R"([{"type":"table","value":["Item","Qty"]}])", none, "'Item' 20*20 'Qty' 20*21 0A"},
                {long_row.c_str(), 32, long_expected.c_str()},
                {R"([{"type":"table","value":["a","b","c"]}])", 32, "'a' 20*9 'b' 20*9 'c' 20*9 0A"},
                {R"([{"type":"table","value":["é€",2,null]}])", 48, "E9 3F 20*14 '2' 20*15 20*16 0A"},
                {R"([{"type":"table","value":[]}])", 48, ""},
                {R"([{"type":"table","value":"Item"}])", 48, ""},
                {R"([{"type":"table"}])", 48, ""},
                {R"([{"type":"font","value":"a"},{"type":"table","value":["x"]}])", none, "1B 4D 00 'x' 20*41 0A"},
            });
}

TEST_F(Escpos, TableCustom) {
  run_cases(
      "tableCustom",
      {
          {R"([{"type":"tableCustom","value":{"column":[{"text":"Total","width":0.5},
               {"text":"9.50","width":0.5,"align":"RIGHT","style":"B"}]}}])",
           48, "'Total' 20*19 20*20 1B 45 01 1B 35 1B 2D 00 '9.50' 1B 45 00 1B 35 1B 2D 00 0A"},
          {R"([{"type":"tableCustom","value":[{"text":"abcdef","cols":3}]}])", 48, "'abc' 0A"},
          {R"([{"type":"tableCustom","value":[{"text":"ab","cols":6,"align":"center"}]}])", 48, "20 20 'ab' 20 20 0A"},
          {R"([{"type":"tableCustom","value":[{"text":"ab","cols":5,"align":"Center"}]}])", 48, "20 'ab' 20 20 0A"},
          {R"([{"type":"tableCustom","value":[{"text":"ab","cols":5,"align":"right"}]}])", 48, "20*3 'ab' 0A"},
          {R"([{"type":"tableCustom","value":[{"text":"ab","cols":5,"align":"LEFT"}]}])", 48, "'ab' 20*3 0A"},
          {R"([{"type":"tableCustom","value":[{"text":"ab","cols":5,"align":5}]}])", 48, "'ab' 20*3 0A"},
          // Default width: the line width shared by the cells; a cell that is not an object is empty.
          {R"([{"type":"tableCustom","value":[5,{"text":"b"}]}])", 48, "20*24 'b' 20*23 0A"},
          {R"([{"type":"tableCustom","value":[{"text":"x"}]}])", none, "'x' 20*47 0A"},
          {R"([{"type":"tableCustom","value":[{"text":"a","width":2}]}])", 48, "'a' 20*95 0A"},
          {R"([{"type":"tableCustom","value":[{"text":"a","width":-1}]}])", 48, "0A"},
          {R"([{"type":"tableCustom","value":[{"text":"abc","width":0.1}]}])", 32, "'abc' 0A"},
          // A "width" that is not a number falls through to "cols", then to the default.
          {R"([{"type":"tableCustom","value":[{"text":"a","width":"0.5","cols":2},{}]}])", 48, "'a' 20 20*24 0A"},
          {R"([{"type":"tableCustom","value":[{"text":"a","cols":-1},{"cols":1.5}]}])", 48, "'a' 20*23 20*24 0A"},
          {R"([{"type":"tableCustom","value":[{"text":12,"cols":4,"style":7}]}])", 48, "'12' 20 20 0A"},
          {R"([{"type":"tableCustom","value":[{"text":"Ä€","cols":3,"style":"u"}]}])", 48,
           "1B 45 00 1B 35 1B 2D 01 C4 3F 1B 45 00 1B 35 1B 2D 00 20 0A"},
          {R"([{"type":"tableCustom","value":{"column":[]}}])", 48, ""},
          {R"([{"type":"tableCustom","value":{"columns":[{"text":"a"}]}}])", 48, ""},
          {R"([{"type":"tableCustom","value":"x"}])", 48, ""},
          {R"([{"type":"tableCustom"}])", 48, ""},
      });
}

TEST_F(Escpos, QrCode) {
  const char* head = "1D 28 6B 04 00 31 41 32 00 1D 28 6B 03 00 31 43 06 1D 28 6B 03 00 31 45 31";
  const char* tail = "1D 28 6B 03 00 31 51 30";
  const std::string hi = std::string(head) + " 1D 28 6B 05 00 31 50 30 'hi' " + tail;
  const std::string accent = std::string(head) + " 1D 28 6B 05 00 31 50 30 C3 A9 " + tail;
  const std::string number = std::string(head) + " 1D 28 6B 05 00 31 50 30 '42' " + tail;
  run_cases("qrcode", {
                          {R"([{"type":"qrcode","value":"hi"}])", none, hi.c_str()},
                          {R"([{"type":"qrimage","value":"hi"}])", none, hi.c_str()},
                          {R"([{"type":"qrcode","value":"é"}])", none, accent.c_str()},
                          {R"([{"type":"qrcode","value":42}])", none, number.c_str()},
                          {R"([{"type":"qrcode","value":""}])", none, ""},
                          {R"([{"type":"qrcode"}])", none, ""},
                      });
}

TEST_F(Escpos, QrCodeSizeLimit) {
  LogCapture log;
  auto qr = [](std::size_t n) {
    std::vector<Json> list = {Json{{"type", "qrcode"}, {"value", std::string(n, 'q')}}};
    return escpos::render(list);
  };
  escpos::Bytes at_limit = qr(7000);
  ASSERT_EQ(at_limit.size(), 9u + 8 + 8 + 8 + 7000 + 8);
  EXPECT_EQ(at_limit[28], 0x5B);
  EXPECT_EQ(at_limit[29], 0x1B);
  EXPECT_EQ(at_limit[33], 'q');
  EXPECT_TRUE(qr(7001).empty());
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(Escpos, Barcode) {
  const char* prefix = "1D 68 A2 1D 48 02 1D 6B 49";
  auto with = [&](const char* rest) { return std::string(prefix) + " " + rest; };
  const std::string digits = with("07 7B 42 31 32 33 34 35");
  const std::string ab = with("04 7B 42 'AB'");
  const std::string umlaut = with("04 7B 42 C4 42");
  const std::string object = with("09 7B 42 '{\"x\":1}'");
  run_cases("barcode", {
                           {R"([{"type":"barcode","value":"12345"}])", none, digits.c_str()},
                           {R"([{"type":"barcode","value":12345}])", none, digits.c_str()},
                           {R"([{"type":"barcode","value":{"text":"AB","height":50}}])", none, ab.c_str()},
                           {R"([{"type":"barcode","value":"ÄB"}])", none, umlaut.c_str()},
                           {R"([{"type":"barcode","value":{"x":1}}])", none, object.c_str()},
                           {R"([{"type":"barcode","value":""}])", none, ""},
                           {R"([{"type":"barcode","value":{"text":""}}])", none, ""},
                           {R"([{"type":"barcode"}])", none, ""},
                       });
}

TEST_F(Escpos, BarcodeSizeLimit) {
  auto barcode = [](const std::string& text) {
    std::vector<Json> list = {Json{{"type", "barcode"}, {"value", text}}};
    return escpos::render(list);
  };
  escpos::Bytes at_limit = barcode(std::string(253, '7'));
  ASSERT_EQ(at_limit.size(), 12u + 253);
  EXPECT_EQ(at_limit[9], 0xFF);
  EXPECT_TRUE(barcode(std::string(254, '7')).empty());
  // The limit counts UTF-8 bytes; the length byte counts printed characters.
  std::string accents;
  for (int i = 0; i < 126; ++i) accents += "é";
  escpos::Bytes two_byte = barcode(accents + "x");
  ASSERT_EQ(two_byte.size(), 12u + 127);
  EXPECT_EQ(two_byte[9], 2 + 127);
  EXPECT_TRUE(barcode(accents + "xy").empty());
}

TEST(EscposTestPage, FixedCommandsAroundTheLines) {
  const std::string rule = "2D*32 0A";
  const std::string head =
      "1B 40 1B 4D 00 1B 61 01 1B 45 01 1B 35 1B 2D 00 " + rule + " 'HALVI TEST PRINT' 0A 1B 45 00 1B 35 1B 2D 00";
  const std::string tail = rule + " 0A 0A 0A 1D 56 00";
  struct PageCase {
    std::vector<std::string> lines;
    std::string expected;
  };
  const PageCase cases[] = {
      {{"A", "B"}, head + " 41 0A 42 0A " + tail},
      {{}, head + " " + tail},
      {{"Printer : 192.168.1.50:9101", "x€"}, head + " 'Printer : 192.168.1.50:9101' 0A 'x' 3F 0A " + tail},
      {{""}, head + " 0A " + tail},
  };
  for (const auto& c : cases) EXPECT_EQ(hex(escpos::test_page(c.lines)), hex(bytes(c.expected)));
}

TEST(EscposValues, ValueAsText) {
  struct TextCase {
    Json value;
    std::string expected;
  };
  const TextCase cases[] = {
      {Json(), ""},
      {Json(" a "), " a "},
      {Json(12), "12"},
      {Json(-7), "-7"},
      {Json(18446744073709551615ULL), "18446744073709551615"},
      {Json(1.5), "1.5"},
      {Json(true), "true"},
      {Json(false), "false"},
      {Json::parse(R"([1, "a\n", null, {"k": [ ]}])"), R"([1,"a\n",null,{"k":[]}])"},
      {Json::parse(R"({"b": 1, "a": {"d": 2, "c": 3}})"), R"({"a":{"c":3,"d":2},"b":1})"},
      {Json::parse("[]"), "[]"},
      {Json::parse("{}"), "{}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(escpos::value_as_text(c.value), c.expected) << c.value.dump();
    if (c.value.is_structured()) {
      EXPECT_EQ(escpos::value_as_text(c.value), c.value.dump());
    }
  }
}

TEST(EscposValues, ValueAsInt) {
  constexpr auto max = std::numeric_limits<std::int64_t>::max();
  constexpr auto min = std::numeric_limits<std::int64_t>::min();
  struct IntCase {
    Json value;
    std::int64_t expected;
  };
  const IntCase cases[] = {
      {Json(0), 0},
      {Json(42), 42},
      {Json(-42), -42},
      {Json(max), max},
      {Json(min), min},
      {Json(9223372036854775808ULL), max},
      {Json(18446744073709551615ULL), max},
      {Json(2.9), 2},
      {Json(-2.9), -2},
      {Json(1e19), max},
      {Json(-1e19), min},
      {Json(" 7 "), 7},
      {Json("\u00a0+7\u3000"), 7},
      {Json("-7"), -7},
      {Json("007"), 7},
      {Json("9223372036854775807"), max},
      {Json("-9223372036854775808"), min},
      {Json("9223372036854775808"), -1},
      {Json("-9223372036854775809"), -1},
      {Json("+-1"), -1},
      {Json("+"), -1},
      {Json("-"), -1},
      {Json(""), -1},
      {Json("1.5"), -1},
      {Json("1e3"), -1},
      {Json("1 2"), -1},
      {Json("\xff"
            "1"),
       -1},
      {Json("\xd9\xa3"), -1},  // ARABIC-INDIC DIGIT THREE is not a digit here
      {Json(), -1},
      {Json(true), -1},
      {Json::parse("[1]"), -1},
      {Json::parse(R"({"a":1})"), -1},
  };
  for (const auto& c : cases) EXPECT_EQ(escpos::value_as_int(c.value, -1), c.expected) << c.value.dump();
}

TEST(EscposValues, FirstChars) {
  struct CharsCase {
    std::string text;
    std::size_t n;
    std::string expected;
  };
  const CharsCase cases[] = {
      {"héllo", 2, "hé"},
      {"abc", 0, ""},
      {"ab", 5, "ab"},
      {"", 3, ""},
      {"😀x", 1, "😀"},
      {"€€€", 2, "€€"},
      {"\xff\xfe"
       "ab",
       3,
       "\xff\xfe"
       "a"},
      {"abc", 3, "abc"},
  };
  for (const auto& c : cases) EXPECT_EQ(escpos::first_chars(c.text, c.n), c.expected) << c.text << " " << c.n;
}

TEST(EscposValues, PushLatin1AndTextLine) {
  escpos::Bytes out = {0x01};
  escpos::push_latin1(out, "a\u00e9\u20ac\n");
  EXPECT_EQ(hex(out), "01 61 E9 3F 0A");
  escpos::push_text_line(out, "");
  EXPECT_EQ(hex(out), "01 61 E9 3F 0A 0A");
}

// Hostile command lists: huge counts, deep nesting, long lists. Each must
// finish with output of bounded size.
TEST(EscposLimits, HugeValuesStayBounded) {
  struct LimitCase {
    const char* commands;
    std::optional<std::size_t> width;
    std::size_t max_size;
  };
  const LimitCase cases[] = {
      {R"([{"type":"feed","value":9223372036854775807}])", none, escpos::max_feed},
      {R"([{"type":"feed","value":"9223372036854775807"}])", none, escpos::max_feed},
      {R"([{"type":"tableCustom","value":[{"text":"a","cols":18446744073709551615}]}])", none, 4 * 48 + 1},
      {R"([{"type":"tableCustom","value":[{"text":"a","width":1e308}]}])", none, 4 * 48 + 1},
      {R"([{"type":"tableCustom","value":[{"text":"a","width":1e308},{"cols":1e308}]}])", 96, 4 * 96 + 96 / 2 + 1},
      {R"([{"type":"drawline"},{"type":"table","value":["a"]}])", std::size_t{1} << 62, 2 * (escpos::max_width + 1)},
      {R"([{"type":"drawline"}])", std::numeric_limits<std::size_t>::max(), escpos::max_width + 1},
  };
  for (const auto& c : cases) {
    Json list = Json::parse(c.commands);
    escpos::Bytes out = escpos::render(list.get_ref<const Json::array_t&>(), c.width);
    EXPECT_GT(out.size(), 0u) << c.commands;
    EXPECT_LE(out.size(), c.max_size) << c.commands;
  }
}

TEST(EscposLimits, DeepNestingAndLongLists) {
  // A value nested a hundred thousand levels deep is written out as text
  // without recursion.
  const std::size_t depth = 100000;
  const std::string nested = std::string(depth, '[') + std::string(depth, ']');
  std::vector<Json> list;
  for (const char* type : {"text", "qrcode", "barcode", "raw", "tableCustom", "size"}) {
    Json command = {{"type", type}};
    command["value"] = Json::parse(nested);  // moved in: copying would recurse
    list.push_back(std::move(command));
  }
  escpos::Bytes out = escpos::render(list);
  // The text line, then one empty tableCustom cell of the full width, then GS ! 0.
  EXPECT_EQ(out.size(), 2 * depth + 1 + 48 + 1 + 3);
  EXPECT_EQ(escpos::value_as_text(list[0]["value"]).size(), 2 * depth);

  // Many commands in one list: the output grows with the list, no more.
  std::vector<Json> many(20000, Json{{"type", "feed"}, {"value", 1e300}});
  EXPECT_EQ(escpos::render(many).size(), many.size() * escpos::max_feed);
}

namespace {

// A random JSON value of every kind, nested at most `depth` levels.
Json random_value(std::mt19937& rng, int depth) {
  static const char* const texts[] = {"",   "ct",  "RT",       "b",     "BIU2",   "a ",    "1b 40", "1B4", "+3",
                                      "-7", "é€😀", "\xff\xfe", "12345", "CENTER", "right", "0.5",   "   ", "x"};
  switch (std::uniform_int_distribution<int>(0, depth > 0 ? 9 : 6)(rng)) {
    case 0:
      return Json();
    case 1:
      return Json(std::uniform_int_distribution<int>(0, 1)(rng) == 1);
    case 2:
      return Json(std::uniform_int_distribution<std::int64_t>(std::numeric_limits<std::int64_t>::min(),
                                                              std::numeric_limits<std::int64_t>::max())(rng));
    case 3:
      return Json(std::uniform_int_distribution<int>(-3, 600)(rng));
    case 4:
      return Json(std::uniform_real_distribution<double>(-1e20, 1e20)(rng) /
                  std::pow(10.0, std::uniform_int_distribution<int>(0, 22)(rng)));
    case 5:
      return Json(std::uint64_t{std::numeric_limits<std::uint64_t>::max()} - rng() % 3);
    case 6:
      return Json(texts[rng() % std::size(texts)]);
    case 7:
    case 8: {
      Json a = Json::array();
      for (int i = std::uniform_int_distribution<int>(0, 4)(rng); i > 0; --i) a.push_back(random_value(rng, depth - 1));
      return a;
    }
    default: {
      static const char* const keys[] = {"text", "width", "cols", "align", "style", "column", "type", "value"};
      Json o = Json::object();
      for (int i = std::uniform_int_distribution<int>(0, 5)(rng); i > 0; --i)
        o[keys[rng() % std::size(keys)]] = random_value(rng, depth - 1);
      return o;
    }
  }
}

}  // namespace

// Random command lists of every command with values of every kind: rendering
// completes, and each command adds a bounded number of bytes.
TEST(EscposLimits, RandomListsRender) {
  static const char* const names[] = {"text",
                                      "feed",
                                      "align",
                                      "style",
                                      "font",
                                      "size",
                                      "drawline",
                                      "cut",
                                      "cashdraw",
                                      "marginleft",
                                      "setCharacterCodeTable",
                                      "raw",
                                      "table",
                                      "tableCustom",
                                      "qrcode",
                                      "qrimage",
                                      "barcode",
                                      "model",
                                      "Text",
                                      ""};
  std::mt19937 rng(20260307);
  for (int round = 0; round < 1500; ++round) {
    std::vector<Json> list;
    for (int i = 0; i < 12; ++i) {
      Json command = {{"type", names[rng() % std::size(names)]}};
      if (rng() % 8 != 0) command["value"] = random_value(rng, 3);
      list.push_back(rng() % 20 == 0 ? random_value(rng, 2) : std::move(command));
    }
    std::optional<std::size_t> width;
    if (rng() % 2 == 0) width = rng() % 400;
    std::size_t input = 0;
    for (const Json& c : list) input += dump_compact(c).size();
    escpos::Bytes out = escpos::render(list, width);
    // Per command: at most a full feed, or a few cell widths per byte of input.
    EXPECT_LE(out.size(), list.size() * escpos::max_feed + input * 4 * escpos::max_width) << round;
  }
}

TEST(UnicodeToUpper, FullMapping) {
  struct UpperCase {
    const char* text;
    const char* expected;
  };
  const UpperCase cases[] = {
      {"bu2", "BU2"},           {"", ""}, {"\u00df", "SS"}, {"\u0131", "I"}, {"cr\u00e8me", "CR\u00c8ME"},
      {"\xff", "\xef\xbf\xbd"},
  };
  for (const auto& c : cases) EXPECT_EQ(unicode::to_upper(c.text), c.expected) << c.text;
}
