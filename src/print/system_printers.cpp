// The computer's printers: `lpstat` run under a time limit in the C locale,
// its output read line by line, and the two JSON forms of a printer.
#include "system_printers.hpp"

#include "print_timing.hpp"
#include "process.hpp"
#include "unicode.hpp"

namespace halvi::print {
namespace {

// Runs lpstat with the one option and gives empty when the run reports a failure; otherwise it
// gives the captured stdout as text.
Task<std::optional<std::string>> lpstat(std::string option) {
  process::Spec spec;
  spec.argv = {"lpstat", std::move(option)};
  // Untranslated output; printer names stay UTF-8 in this locale.
  spec.env = {{"LC_ALL", "C"}};
  spec.capture_stdout = true;
  spec.time_limit = timing().lpstat;
  auto run = co_await process::run_async(std::move(spec));
  if (run.failure) co_return std::nullopt;
  co_return process::lossy_utf8(run.outcome.out);
}

}  // namespace

// For output such as "system default destination: Office_Laser", the text after the first ':' is "
// Office_Laser", which has no second ':' and trims to "Office_Laser". Output with no ':' at all
// gives an empty name, so no printer is marked as the default.
std::string default_destination_from(std::string_view output) {
  auto first = output.find(':');
  if (first == std::string_view::npos) return {};
  auto rest = output.substr(first + 1);
  auto second = rest.find(':');
  if (second != std::string_view::npos) rest = rest.substr(0, second);
  return std::string(unicode::trim(rest));
}

// Each call takes one line off the front of rest, so calling it repeatedly walks the whole output.
// A last line without '\n' is still read, a trailing '\r' is dropped and blank lines are skipped.
// Names are compared with default_name exactly after trimming.
std::optional<SystemPrinter> next_system_printer(std::string_view& rest, std::string_view default_name) {
  while (!rest.empty()) {
    auto end = rest.find('\n');
    std::string_view line = end == std::string_view::npos ? rest : rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = unicode::trim(line);
    if (line.empty()) continue;
    SystemPrinter p;
    p.name = std::string(line);
    p.display_name = p.name;
    p.is_default = !default_name.empty() && p.name == default_name;
    return p;
  }
  return std::nullopt;
}

Task<std::vector<SystemPrinter>> list_system_printers() {
  std::string default_name;
  // The -d run goes first. If it fails, default_name stays empty, and the list is still built with
  // no printer marked as the default.
  if (auto out = co_await lpstat("-d")) default_name = default_destination_from(*out);
  std::vector<SystemPrinter> printers;
  auto out = co_await lpstat("-e");
  // If the -e run fails, the list is empty, even when -d succeeded.
  if (!out) co_return printers;
  std::string_view rest(*out);
  while (auto p = next_system_printer(rest, default_name)) printers.push_back(std::move(*p));
  co_return printers;
}

Json to_json(const SystemPrinter& p) {
  return Json{{"name", p.name},     {"displayName", p.display_name}, {"description", p.description},
              {"status", p.status}, {"isDefault", p.is_default},     {"kind", p.kind}};
}

// ordered_json keeps insertion order, so the keys come out in field order rather than sorted as in
// to_json.
nlohmann::ordered_json to_ordered_json(const SystemPrinter& p) {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  o["name"] = p.name;
  o["displayName"] = p.display_name;
  o["description"] = p.description;
  o["status"] = p.status;
  o["isDefault"] = p.is_default;
  o["kind"] = p.kind;
  return o;
}

Task<Result<nlohmann::ordered_json>> hv_list_printers(PrintHandle) {
  const std::vector<SystemPrinter> printers = co_await list_system_printers();
  auto list = nlohmann::ordered_json::array();
  for (const auto& p : printers) list.push_back(to_ordered_json(p));
  co_return list;
}

}  // namespace halvi::print
