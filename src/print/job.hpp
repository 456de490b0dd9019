// Print jobs: a request from the POS page or the order server, read from
// JSON, turned into a width and a printer, and run to its outcome.
#pragma once
#ifndef HALVI_LAYER_PRINT
#error "print/ headers are for the print layer and those above it, included by name"
#endif

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json.hpp"
#include "print_host.hpp"
#include "print_types.hpp"
#include "result.hpp"
#include "runtime.hpp"

namespace halvi::print {

struct PrintSettings {
  std::optional<Json> width;  // characters per line; loosely typed
};

// Where the job goes. host and port are loosely typed (numbers or texts).
struct PrintOption {
  std::optional<Json> host;
  std::optional<Json> port;
  std::optional<PrintSettings> settings;
};

// A print request from the POS page or the order server. A JSON null counts
// as absent for print_id, printer_type and refdata.
struct PrintJob {
  std::optional<Json> print_id;
  std::optional<std::string> printer_type;
  PrintOption option;
  std::vector<Json> data;  // the ESC/POS command objects
  std::optional<Json> refdata;
};

// Reads a job from a parsed JSON object (by key) or array (by field
// position). Errors: "invalid type: {found}, expected {what}" and
// "invalid length {n}, expected fewer elements in array".
Result<PrintJob> read_print_job(const Json& value);
// The same, moving the fields out of a document no longer needed.
Result<PrintJob> read_print_job(Json&& value);

// A string trimmed, a number as its JSON text (42 gives "42"), anything else
// and an absent value the empty text.
std::string value_as_trimmed_text(const std::optional<Json>& value);

// The job's line width: option.settings.width when it is a non-negative
// integer (or a decimal text of one, "+" allowed) within 16..96.
std::optional<std::size_t> job_width(const PrintJob& job);

// The job's printer from its lower-cased printer type: "network" gives host
// and port (9100 when missing, unusable or 0); "usb", "direct", "serial" and
// "default" the system printer named by host; anything else Unsupported.
PrintTarget job_target(const PrintJob& job);

// The outcome object sent to the page and to the vendor's logger:
// {"data": {"success": "Print Success"} or {"error": text}, plus refdata's
// other members when refdata is an object, "machineUniqueId", "type":
// "printer-callback"}.
Json printer_callback(std::string_view machine_id, const Status& outcome, const std::optional<Json>& refdata);

// Prints one job: refuses a print id among the last 500 ("Already printed",
// nothing else done), renders, dispatches, counts today's statistics, emits
// "systemlogs" to the main page, starts the print-record upload, and on
// failure logs, reports and (refdata.showAlert true) shows a dialog.
// Success: "Print Success" or "Already printed"; failure: the transport's text.
Task<Result<std::string>> print_job(PrintHandle host, PrintJob job);

}  // namespace halvi::print
