// Printing: print jobs from the POS and the order server, the per-printer
// dispatch with its one retry, the two transports (raw TCP and CUPS `lp`),
// the computer's printers, test pages, the port-9100 scan and print records.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "escpos.hpp"
#include "http.hpp"
#include "json.hpp"
#include "print_host.hpp"
#include "print_types.hpp"
#include "result.hpp"
#include "runtime.hpp"

namespace halvi::print {

using Bytes = escpos::Bytes;

// ---- Print jobs ----------------------------------------------------------------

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

// ---- Print records ---------------------------------------------------------------

// Starts post_print_log as a detached task and returns at once.
void spawn_print_log(Runtime& runtime, std::shared_ptr<HttpClient> client, Json payload);

// Uploads waiting for an answer at one time; a record beyond them is
// dropped with a debug line.
inline constexpr std::size_t max_uploads_in_flight = 256;

// POSTs the payload as compact JSON to the logger address with at most 10 s;
// no retry. Only a request that got no response leaves a trace: the debug
// line "logger: {error}".
// The request runs on a thread of its own (Runtime::start_thread), so
// uploads never wait for one another nor hold up the blocking pool.
Task<> post_print_log(std::shared_ptr<HttpClient> client, Json payload, Runtime* runtime);

// Where print records go: the build's logger address unless a test set
// another (an empty text restores it).
std::string logger_url();
void set_logger_url(std::string url);

// ---- Dispatch and transports ----------------------------------------------

// Durations of one dispatch. Tests shrink them; the program keeps the
// defaults.
struct Timing {
  // Resolution and connection of one network attempt.
  std::chrono::milliseconds connect{5000};
  // Writing every byte and shutting the sending side, after the connection.
  std::chrono::milliseconds write{15000};
  // The pause before the one retry.
  std::chrono::milliseconds retry_pause{1000};
  // How long one `lp` run and one `lpstat` run may take before it is killed.
  std::chrono::seconds lp{60};
  std::chrono::seconds lpstat{15};
};
Timing timing();
void set_timing(Timing t);

// The one way bytes reach a printer: waits for the printer's own lock (first
// come, first served), sends, retries a failed send once after 1 s (never for
// an unsupported type) and records the printer's last result while the lock
// is still held.
Task<Status> dispatch_job(PrintHandle host, PrintTarget target, Bytes bytes);

// One attempt on the target's transport. Network: 5 s to resolve and
// connect, then 15 s to write everything and shut the sending side. System:
// `run_lp_job` on the blocking pool.
Task<Status> send_to_printer(PrintHandle host, PrintTarget target, Bytes bytes);

// Blocking: prints through `lp -d NAME -t Halvi -o raw` with the bytes on its
// standard input. The name is matched against the computer's printers. An
// `lp` that has not finished within its time is killed: "lp did not finish
// within 60 s".
Status run_lp_job(std::string name, Bytes bytes);

// The key of the printer's last result, or empty for an unsupported target.
std::string result_key(const PrintTarget& target);

// ---- Test print --------------------------------------------------------------

// A decimal unsigned 16-bit number: an optional single leading "+", then one
// or more digits 0-9, at most 65535.
std::optional<std::uint16_t> parse_port(std::string_view text);

// Where `hv_test_print` prints: kind exactly "network" splits the trimmed
// target at its last ':' (no ':' = port 9100); any other kind names a system
// printer. Fails with "Port must be a number".
Result<PrintTarget> test_print_target(std::string_view kind, std::string_view target);

// The command body: prints the test page on the chosen printer through the
// dispatch; "Test page sent" or the dispatch's error.
Task<Result<Json>> hv_test_print(PrintHandle host, std::string kind, std::string target);

// ---- System printers ---------------------------------------------------------

struct SystemPrinter {
  std::string name;
  std::string display_name;
  std::string description;
  std::int32_t status = 0;
  bool is_default = false;
  std::string kind = "system";
};

// The computer's printers from `lpstat -d` and `lpstat -e`. Blocking (two
// child processes, each killed when past its time); never fails: whatever
// goes wrong gives a shorter list.
std::vector<SystemPrinter> list_system_printers();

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

// ---- Network scan -------------------------------------------------------------

inline constexpr std::uint16_t scan_port = raw_printer_port;
inline constexpr std::size_t scan_parallel_probes = 64;
inline constexpr std::chrono::milliseconds scan_connect_time{700};

// {"banner": "", "ip": ip, "port": 9100, "status": "open"}
Json scan_result(std::string_view ip);

// The member "ip" when `value` is an object whose "ip" is a string.
std::optional<std::string> json_ip_field(const Json& value);

// How the scan learns the computer's IPv4 address. The real one connects a
// UDP socket to a public address (nothing is sent) and reads its local side.
using LocalAddressSource = std::function<std::optional<asio::ip::address_v4>()>;
std::optional<asio::ip::address_v4> learn_local_ipv4();
// Tests only: replace the source (a test must never scan the machine's real
// network); an empty function restores the real one.
void set_local_address_source(LocalAddressSource source);

// Tries port 9100 on hosts 1..254 of the local /24, 64 at a time, 700 ms
// each; the array of ScanResult objects of the hosts that accepted, in
// ascending address order. Never fails.
Task<Json> scan_network();

// One probe: waits for a permit, then gives the address when a connection
// to port 9100 was made within 700 ms of getting it.
Task<std::optional<asio::ip::address_v4>> probe_host(std::shared_ptr<AsyncSemaphore> permits,
                                                     asio::ip::address_v4 address);

// The command body: scans, stores the found addresses as the network
// printer list and answers with the results.
Task<Result<Json>> hv_scan_network(PrintHandle host);

}  // namespace halvi::print
