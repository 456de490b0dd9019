// The computer's printers as CUPS lists them (`lpstat`), in the two JSON
// forms the page is answered with, and the hv_list_printers command.
#pragma once
#ifndef HALVI_LAYER_PRINT
#error "print/ headers are for the print layer and those above it, included by name"
#endif

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json.hpp"
#include "print_host.hpp"
#include "result.hpp"
#include "runtime.hpp"

namespace halvi::print {

struct SystemPrinter {
  std::string name;
  std::string display_name;
  std::string description;
  std::int32_t status = 0;
  bool is_default = false;
  std::string kind = "system";
};

// The computer's printers from `lpstat -d` and `lpstat -e`: two child
// processes, each killed when past its time, awaited without holding a
// thread. Never fails: whatever goes wrong gives a shorter list.
Task<std::vector<SystemPrinter>> list_system_printers();

// The default destination's name in `lpstat -d` output: the text after the
// first ':' up to the next one, trimmed.
std::string default_destination_from(std::string_view lpstat_d_output);

// One step over `lpstat -e` output: consumes lines from `rest` and yields the
// next printer, or nothing at the end.
std::optional<SystemPrinter> next_system_printer(std::string_view& rest, std::string_view default_name);

// Keys in ascending order, like every object the program builds.
Json to_json(const SystemPrinter& printer);
// Keys in field order: the form `hv_list_printers` answers with.
nlohmann::ordered_json to_ordered_json(const SystemPrinter& printer);

// The command body: the list as an array, empty when listing fails.
Task<Result<nlohmann::ordered_json>> hv_list_printers(PrintHandle host);

}  // namespace halvi::print
