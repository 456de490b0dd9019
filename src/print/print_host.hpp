// What printing needs of the program around it: the parts of the application
// state a job works on, and the outcomes it hands on (to the page, to the
// user), which the application carries out.
#pragma once
#ifndef HALVI_LAYER_PRINT
#error "print/ headers are for the print layer and those above it, included by name"
#endif

#include <memory>
#include <string>
#include <string_view>

#include "companion_state.hpp"
#include "http.hpp"
#include "json.hpp"
#include "print_types.hpp"

namespace halvi {

class Runtime;

namespace print {

struct PrintParts {
  Runtime& runtime;
  PrintState& state;
  CompanionState& companion;
  const std::string& machine_id;
  const std::string& version_text;
  // The shared client of the program's web requests, for print records.
  std::shared_ptr<HttpClient> web_client;
};

class PrintHost {
 public:
  virtual ~PrintHost() = default;
  virtual PrintParts print_parts() = 0;
  // Delivers to the main window's page when that page is trusted.
  virtual void emit_to_main(std::string_view channel, const Json& payload) = 0;
  // A message dialog that is not waited for.
  virtual void show_message_dialog(std::string_view kind, std::string_view title, std::string_view message,
                                   std::string_view detail) = 0;
};

// A job holds its host for as long as it runs.
using PrintHandle = std::shared_ptr<PrintHost>;

}  // namespace print
}  // namespace halvi
