// The `lp` run: the printer chosen by exact name, then by name ignoring ASCII
// case, else the default one; the bytes go raw on lp's standard input.
#include "lp.hpp"

#include <cstddef>
#include <string_view>
#include <vector>

#include "print_timing.hpp"
#include "process.hpp"
#include "system_printers.hpp"
#include "unicode.hpp"

namespace halvi::print {
namespace {

bool ascii_equal_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

}  // namespace

Task<Status> run_lp_job(std::string name, Bytes bytes) {
  const auto printers = co_await list_system_printers();
  const std::string requested(unicode::trim(name));
  const SystemPrinter* chosen = nullptr;
  if (!requested.empty()) {
    for (const auto& p : printers)
      if (p.name == requested) {
        chosen = &p;
        break;
      }
    if (chosen == nullptr)
      for (const auto& p : printers)
        if (ascii_equal_ignoring_case(p.name, requested)) {
          chosen = &p;
          break;
        }
    if (chosen == nullptr) co_return fail("Printer \"" + requested + "\" is not installed on this computer");
  } else {
    for (const auto& p : printers)
      if (p.is_default) {
        chosen = &p;
        break;
      }
    if (chosen == nullptr) co_return fail("No default printer is set on this computer");
  }

  process::Spec spec;
  // The name goes to lp as one argument of its own; no shell sees it.
  spec.argv = {"lp", "-d", chosen->name, "-t", "Halvi", "-o", "raw"};
  spec.input = std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  spec.capture_stderr = true;
  const auto limit = timing().lp;
  spec.time_limit = limit;
  auto run = co_await process::run_async(std::move(spec));
  if (run.failure) {
    switch (run.failure->stage) {
      case process::Failure::Stage::Start:
        co_return fail("Could not start lp: " + run.failure->text);
      case process::Failure::Stage::TimedOut:
        co_return fail("lp did not finish within " + std::to_string(limit.count()) + " s");
      default:
        co_return fail(run.failure->text);
    }
  }
  if (run.outcome.success()) co_return ok();
  co_return fail("lp failed: " + std::string(unicode::trim(process::lossy_utf8(run.outcome.err))));
}

}  // namespace halvi::print
