// A test fixture for printing: a runtime, an application handle over a fake
// shell, a log listener, and short ways to dispatch and read last results.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "fake_shell.hpp"
#include "print.hpp"
#include "run_task.hpp"
#include "sandbox.hpp"

namespace halvi::testing {

inline constexpr std::string_view print_log_target = "halvi_desktop_lib::print";

// The system printer listing and an `lp` run, awaited on a runtime of their own.
inline std::vector<print::SystemPrinter> listed() {
  Runtime rt;
  return run_task(rt, print::list_system_printers());
}
inline Status lp_job(std::string name, print::Bytes bytes) {
  Runtime rt;
  return run_task(rt, print::run_lp_job(std::move(name), std::move(bytes)));
}

class PrintFixture : public ::testing::Test {
 protected:
  PrintFixture() : rt(4), app(make_app(shell, sandbox.folders())) { app->runtime = &rt; }
  // Timings a test shrank go back to the defaults.
  ~PrintFixture() override { print::set_timing({}); }

  Status dispatch(PrintTarget target, print::Bytes bytes) {
    return run_task(rt, print::dispatch_job(app, std::move(target), std::move(bytes)));
  }
  std::optional<PrinterResult> last_result(const std::string& key) {
    auto results = app->state->companion.results.lock();
    auto it = results->find(key);
    if (it == results->end()) return std::nullopt;
    return it->second;
  }
  // Lines of the print log target that announce a retry.
  std::size_t retry_lines() {
    std::size_t n = 0;
    for (auto& l : logs.lines())
      if (l.target == print_log_target && l.message.find("), retrying") != std::string::npos) ++n;
    return n;
  }
  static print::Bytes bytes_of(std::string_view s) { return print::Bytes(s.begin(), s.end()); }
  static std::string text_of(const print::Bytes& b) { return std::string(b.begin(), b.end()); }

  Sandbox sandbox;
  FakeShell shell;
  LogCapture logs;
  Runtime rt;
  AppHandle app;
};

}  // namespace halvi::testing
