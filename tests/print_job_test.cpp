// Reading print jobs and the rules that turn their loose values into a print
// id, a line width and a printer.
#include <gtest/gtest.h>

#include "print.hpp"

using namespace halvi;

namespace {

Json parse(std::string_view text) { return Json::parse(text); }

// Gives "ok" on success and the error text otherwise, so accepted and rejected inputs fit one
// table.
std::string read_error(std::string_view text) {
  auto r = print::read_print_job(parse(text));
  return r.ok() ? "ok" : r.error();
}

// A read failure fails the test, and a default PrintJob is returned so the test can continue.
print::PrintJob read(std::string_view text) {
  auto r = print::read_print_job(parse(text));
  EXPECT_TRUE(r.ok()) << text << ": " << (r.ok() ? "" : r.error());
  return r.ok() ? std::move(r).value() : print::PrintJob{};
}

std::string target_of(std::string_view text) { return print::job_target(read(text)).lock_key(); }

}  // namespace

// The object form keeps loose values as raw Json: the port "9101" stays a string and unknown keys
// are ignored. The array form is positional (print id, printer type, option, data, refdata).
// Option arrays hold host, port and settings, and settings arrays hold width. A null at any level
// reads as absent.
TEST(ReadPrintJob, ObjectAndArrayForms) {
  auto job = read(R"({"printId": 7, "printerType": "network", "extra": 1,
                      "option": {"host": "10.0.0.5", "port": "9101", "settings": {"width": 42}},
                      "data": [{"type": "text", "value": "hi"}], "refdata": {"orderId": 3}})");
  EXPECT_EQ(job.print_id, Json(7));
  EXPECT_EQ(job.printer_type, "network");
  EXPECT_EQ(job.option.host, Json("10.0.0.5"));
  EXPECT_EQ(job.option.port, Json("9101"));
  ASSERT_TRUE(job.option.settings);
  EXPECT_EQ(job.option.settings->width, Json(42));
  EXPECT_EQ(job.data.size(), 1u);
  EXPECT_EQ(job.refdata, parse(R"({"orderId": 3})"));

  auto arr = read(R"([null, "network", {"host": "192.168.1.50"}])");
  EXPECT_FALSE(arr.print_id);
  // No port was given, so the target falls back to 9100.
  EXPECT_EQ(print::job_target(arr).lock_key(), "net:192.168.1.50:9100");
  EXPECT_TRUE(arr.data.empty());

  auto nested = read(R"([1, "usb", ["Kitchen", null, [32]], [], "ref"])");
  EXPECT_EQ(nested.option.host, Json("Kitchen"));
  EXPECT_EQ(nested.option.settings->width, Json(32));
  EXPECT_EQ(nested.refdata, Json("ref"));

  auto nulls = read(R"({"printId": null, "printerType": null, "refdata": null, "option": {"settings": null}})");
  EXPECT_FALSE(nulls.print_id);
  EXPECT_FALSE(nulls.printer_type);
  EXPECT_FALSE(nulls.refdata);
  EXPECT_FALSE(nulls.option.settings);
  auto empty = read("{}");
  EXPECT_FALSE(empty.option.host);
  EXPECT_TRUE(empty.data.empty());
  // A repeated key reaches the reader as its last occurrence.
  EXPECT_EQ(read(R"({"printerType": "usb", "printerType": "network"})").printer_type, "network");
}

// Arrays may hold at most five job members, three option members and one settings member. A null
// option is rejected while a null settings reads as absent (see the earlier test). A non-numeric
// width passes reading and is judged later by job_width.
TEST(ReadPrintJob, ErrorTexts) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"[1, 2, 3, 4, 5, 6]", "invalid length 6, expected fewer elements in array"},
      {"42", "invalid type: integer `42`, expected struct PrintJob"},
      {R"("job")", "invalid type: string \"job\", expected struct PrintJob"},
      {"null", "invalid type: null, expected struct PrintJob"},
      {R"({"printerType": 5})", "invalid type: integer `5`, expected a string"},
      {R"({"printerType": ["usb"]})", "invalid type: sequence, expected a string"},
      {R"({"data": null})", "invalid type: null, expected a sequence"},
      {R"({"data": {"type": "text"}})", "invalid type: map, expected a sequence"},
      {R"({"option": null})", "invalid type: null, expected struct PrintOption"},
      {R"({"option": "10.0.0.1"})", "invalid type: string \"10.0.0.1\", expected struct PrintOption"},
      {R"({"option": [1, 2, 3, 4]})", "invalid length 4, expected fewer elements in array"},
      {R"({"option": {"settings": 48}})", "invalid type: integer `48`, expected struct PrintSettings"},
      {R"({"option": {"settings": true}})", "invalid type: boolean `true`, expected struct PrintSettings"},
      {R"({"option": {"settings": [48, 1]}})", "invalid length 2, expected fewer elements in array"},
      {R"({"option": {"settings": {"width": "x"}}})", "ok"},
  };
  for (auto [text, error] : cases) EXPECT_EQ(read_error(text), error) << text;
}

// Numbers become their decimal text and strings are trimmed, including no-break space, tab and
// newline. Absent values, booleans, arrays, objects and blank strings all give "".
TEST(PrintJobRules, TrimmedTextOfLooseValues) {
  const std::pair<std::optional<Json>, std::string> cases[] = {
      {std::nullopt, ""},     {Json(42), "42"},
      {Json(-7), "-7"},       {Json(91.5), "91.5"},
      {Json(" 42 "), "42"},   {Json("\u00a0 a b\t\n"), "a b"},
      {Json("   "), ""},      {Json(true), ""},
      {Json::array({1}), ""}, {Json::object({{"a", 1}}), ""},
  };
  for (auto& [value, text] : cases) EXPECT_EQ(print::value_as_trimmed_text(value), text);
}

// A width is used only when it is a whole number from 16 to 96, given as a JSON integer or as
// text. Text may carry surrounding spaces and one leading "+". Fractions (even "48.0"), signs
// other than one "+", inner spaces and values far beyond the range all give no width. So do
// booleans, null, arrays and a missing option or settings.
TEST(PrintJobRules, WidthIsUsedOnlyWithin16To96) {
  const std::pair<std::string_view, std::optional<std::size_t>> cases[] = {
      {"16", 16},
      {"96", 96},
      {"48", 48},
      {R"(" +48 ")", 48},
      {R"("48")", 48},
      {"15", std::nullopt},
      {"97", std::nullopt},
      {"-48", std::nullopt},
      {"48.5", std::nullopt},
      {"48.0", std::nullopt},
      {R"("48.0")", std::nullopt},
      {R"("-48")", std::nullopt},
      {R"("+")", std::nullopt},
      {R"("-")", std::nullopt},
      {R"("++48")", std::nullopt},
      {R"("4 8")", std::nullopt},
      {R"("99999999999999999999")", std::nullopt},
      {R"("18446744073709551615")", std::nullopt},
      {"true", std::nullopt},
      {"null", std::nullopt},
      {"[48]", std::nullopt},
  };
  for (auto [width, expected] : cases) {
    auto job = read(std::string(R"({"option": {"settings": {"width": )") + std::string(width) + "}}}");
    EXPECT_EQ(print::job_width(job), expected) << width;
  }
  EXPECT_EQ(print::job_width(read("{}")), std::nullopt);
  EXPECT_EQ(print::job_width(read(R"({"option": {}})")), std::nullopt);
}

// The type is matched after full Unicode lowercasing but without trimming. A network type gives
// "net:" plus the trimmed host text and the port; the port must be a whole number from 1 to 65535,
// or 9100 is used. Types that print through the system give "sys:" plus the trimmed host, where
// empty means the default printer. Any other type gives "x:" plus its lowercase form. For example,
// "NETWORKİ" lowercases to "networki̇" and so misses "network".
TEST(PrintJobRules, PrinterTypeAndPortChooseTheTarget) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"printerType": "network", "option": {"host": " 10.0.0.5 ", "port": 9101}})", "net:10.0.0.5:9101"},
      {R"({"printerType": "Network", "option": {"host": "10.0.0.5", "port": " +9101 "}})", "net:10.0.0.5:9101"},
      {R"({"printerType": "NETWORK", "option": {"host": "10.0.0.5"}})", "net:10.0.0.5:9100"},
      {R"({"printerType": "network", "option": {"host": "10.0.0.5", "port": "65536"}})", "net:10.0.0.5:9100"},
      {R"({"printerType": "network", "option": {"host": "10.0.0.5", "port": "0"}})", "net:10.0.0.5:9100"},
      {R"({"printerType": "network", "option": {"host": "10.0.0.5", "port": "abc"}})", "net:10.0.0.5:9100"},
      {R"({"printerType": "network", "option": {"host": "10.0.0.5", "port": 91.5}})", "net:10.0.0.5:9100"},
      {R"({"printerType": "network", "option": {"host": "10.0.0.5", "port": -1}})", "net:10.0.0.5:9100"},
      {R"({"printerType": "network", "option": {"host": 5}})", "net:5:9100"},
      {R"({"printerType": "network"})", "net::9100"},
      {R"({"printerType": "usb", "option": {"host": " Kitchen "}})", "sys:Kitchen"},
      {R"({"printerType": "DEFAULT"})", "sys:"},
      {R"({"printerType": "default", "option": {"host": "   "}})", "sys:"},
      {R"({"printerType": "Direct", "option": {"host": ""}})", "sys:"},
      {R"({"printerType": "serial", "option": {"host": "COM1"}})", "sys:COM1"},
      {R"({"printerType": " network"})", "x: network"},
      {R"({"printerType": "lan"})", "x:lan"},
      {R"({"printerType": "ÜSB"})", "x:üsb"},
      {R"({"printerType": "NETWORK\u0130"})", "x:networki\u0307"},  // full mapping: İ becomes i + dot
      {R"({})", "x:"},
  };
  for (auto [job, key] : cases) EXPECT_EQ(target_of(job), key) << job;
}
