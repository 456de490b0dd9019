// The test print: the target read from the page's kind and text, and the test
// page naming the printer, the computer and the app version.
#include "test_print.hpp"

#include <vector>

#include "dispatch.hpp"
#include "escpos.hpp"
#include "unicode.hpp"

namespace halvi::print {

Result<PrintTarget> test_print_target(std::string_view kind, std::string_view target) {
  const std::string_view trimmed = unicode::trim(target);
  if (kind != "network") return PrintTarget::system(std::string(trimmed));
  const auto colon = trimmed.rfind(':');
  if (colon == std::string_view::npos) return PrintTarget::network(std::string(trimmed), raw_printer_port);
  auto port = parse_port(trimmed.substr(colon + 1));
  if (!port) return fail("Port must be a number");
  return PrintTarget::network(std::string(trimmed.substr(0, colon)), *port);
}

Task<Result<Json>> hv_test_print(PrintHandle host, std::string kind, std::string target) {
  PrintParts parts = host->print_parts();
  // The target is read before the page is built, so a bad port fails with nothing sent.
  auto chosen = test_print_target(kind, target);
  if (!chosen.ok()) co_return std::move(chosen).take_error();
  const std::vector<std::string> lines = {
      "Printer : " + std::string(unicode::trim(target)),
      "Computer : " + escpos::first_chars(parts.machine_id, 12),
      "App : Halvi desktop " + parts.version_text,
  };
  Bytes page = escpos::test_page(lines);
  Status sent = co_await dispatch_job(host, std::move(chosen).value(), std::move(page));
  if (!sent.ok()) co_return std::move(sent).take_error();
  co_return Json("Test page sent");
}

}  // namespace halvi::print
