// Print jobs: reading a job field by field, its width and printer, the
// outcome object, and the run of one job with its side channels (the page,
// the print record, the error report, the alert).
#include "job.hpp"

#include <cstdint>
#include <exception>
#include <utility>

#include "companion_state.hpp"
#include "crypto.hpp"
#include "dispatch.hpp"
#include "escpos.hpp"
#include "logging.hpp"
#include "number.hpp"
#include "records.hpp"
#include "request_reader.hpp"
#include "telemetry.hpp"
#include "unicode.hpp"

namespace halvi::print {
namespace {

auto log() { return logging::get(logging::print_target); }

// Renders the optional print id for the failure warning; an id of 42 gives "Some(42)", an absent
// one "None".
std::string debug_text(const std::optional<Json>& value) {
  return value ? "Some(" + dump_compact(*value) + ")" : std::string("None");
}

// What the page or the order server learns about a job never depends on the
// side channels: their failures stay with them.
template <class F>
void best_effort(F&& fn) {
  // Swallows every exception the side effect throws, so that the job's outcome is decided before
  // it and never changed by it; std::exception messages are logged at debug level, anything else
  // is dropped silently.
  try {
    fn();
  } catch (const std::exception& e) {
    log()->debug("print side effect failed: {}", logging::escaped(e.what()));
  } catch (...) {
  }
}

// Where a field's value comes from: a copy out of a document the caller
// keeps, or moved out of one it gave up (a receipt's command list is most of
// its text, and copying it costs as much as reading it).
class CopyOrMove {
 public:
  explicit CopyOrMove(bool take) : take_(take) {}
  // When taking, this moves out through a const reference, so the caller's document is left with
  // emptied members; only the rvalue read_print_job passes a taking CopyOrMove.
  Json value(const Json& v) const { return take_ ? std::move(const_cast<Json&>(v)) : v; }

 private:
  bool take_;
};

// A field whose JSON null counts as absent.
std::optional<Json> optional_value(const Json* v, CopyOrMove from) {
  // A missing key and an explicit null both read as absent.
  if (v == nullptr || v->is_null()) return std::nullopt;
  return from.value(*v);
}

Result<PrintSettings> read_print_settings(const Json& value, CopyOrMove from) {
  // The count is how many fields the struct accepts; an array with more elements is rejected as
  // "invalid length". The positional index passed to get follows the order of the fields.
  auto fields = request::Fields::open(value, "struct PrintSettings", 1);
  if (!fields.ok()) return std::move(fields).take_error();
  PrintSettings s;
  s.width = optional_value(fields->get("width", 0), from);
  return s;
}

Result<PrintOption> read_print_option(const Json& value, CopyOrMove from) {
  auto fields = request::Fields::open(value, "struct PrintOption", 3);
  if (!fields.ok()) return std::move(fields).take_error();
  PrintOption o;
  o.host = optional_value(fields->get("host", 0), from);
  o.port = optional_value(fields->get("port", 1), from);
  // A null settings is skipped here, unlike a null option below, which fails the object-or-array
  // check.
  if (const Json* settings = fields->get("settings", 2); settings != nullptr && !settings->is_null()) {
    auto read = read_print_settings(*settings, from);
    if (!read.ok()) return std::move(read).take_error();
    o.settings = std::move(read).value();
  }
  return o;
}

// `value` is only ever moved from when `from` takes.
Result<PrintJob> read_job(const Json& value, CopyOrMove from) {
  auto fields = request::Fields::open(value, "struct PrintJob", 5);
  if (!fields.ok()) return std::move(fields).take_error();
  PrintJob job;
  job.print_id = optional_value(fields->get("printId", 0), from);
  // A non-null printerType must be a string; a number or boolean rejects the whole job.
  if (const Json* type = fields->get("printerType", 1); type != nullptr && !type->is_null()) {
    if (!type->is_string()) return request::invalid_type(*type, "a string");
    job.printer_type = type->get<std::string>();
  }
  if (const Json* option = fields->get("option", 2); option != nullptr) {
    if (!option->is_object() && !option->is_array()) return request::invalid_type(*option, "struct PrintOption");
    auto read = read_print_option(*option, from);
    if (!read.ok()) return std::move(read).take_error();
    job.option = std::move(read).value();
  }
  if (const Json* data = fields->get("data", 3); data != nullptr) {
    if (!data->is_array()) return request::invalid_type(*data, "a sequence");
    Json list = from.value(*data);
    // Takes the array's elements out of the local copy, or out of the moved value, without copying
    // them a second time.
    job.data = std::move(list.get_ref<Json::array_t&>());
  }
  job.refdata = optional_value(fields->get("refdata", 4), from);
  return job;
}

}  // namespace

Result<PrintJob> read_print_job(const Json& value) { return read_job(value, CopyOrMove(false)); }

Result<PrintJob> read_print_job(Json&& value) { return read_job(value, CopyOrMove(true)); }

std::string value_as_trimmed_text(const std::optional<Json>& value) {
  if (!value) return {};
  // Strings are trimmed and numbers keep their JSON spelling, so a port of 9100 and a port of "
  // 9100 " both give "9100".
  if (value->is_string()) return std::string(unicode::trim(value->get_ref<const std::string&>()));
  if (value->is_number()) return dump_compact(*value);
  return {};
}

std::optional<std::size_t> job_width(const PrintJob& job) {
  if (!job.option.settings || !job.option.settings->width) return std::nullopt;
  const Json& w = *job.option.settings->width;
  std::optional<std::uint64_t> value;
  // Only non-negative integers and decimal strings are read; a float, a boolean or -40 leave the
  // value empty, so the width defaults.
  if (w.is_number_unsigned())
    value = w.get<std::uint64_t>();
  else if (w.is_number_integer() && w.get<std::int64_t>() >= 0)
    value = static_cast<std::uint64_t>(w.get<std::int64_t>());
  else if (w.is_string())
    value = number::parse_decimal(unicode::trim(w.get_ref<const std::string&>()));
  // Out-of-range widths are dropped, not clamped: 12 and 100 both give none, and the renderer then
  // starts at 48.
  if (!value || *value < 16 || *value > 96) return std::nullopt;
  return static_cast<std::size_t>(*value);
}

PrintTarget job_target(const PrintJob& job) {
  const std::string type = unicode::to_lower(job.printer_type.value_or(std::string()));
  if (type == "network") {
    auto port = parse_port(value_as_trimmed_text(job.option.port));
    // A port that is missing, unparseable or 0 falls back to raw_printer_port.
    return PrintTarget::network(value_as_trimmed_text(job.option.host), port && *port != 0 ? *port : raw_printer_port);
  }
  if (type == "usb" || type == "direct" || type == "serial" || type == "default")
    return PrintTarget::system(value_as_trimmed_text(job.option.host));
  // The lower-cased type is kept, so an empty printerType gives an Unsupported target with an
  // empty name.
  return PrintTarget::unsupported(type);
}

Json printer_callback(std::string_view machine_id, const Status& outcome, const std::optional<Json>& refdata) {
  Json data = Json::object();
  if (outcome.ok())
    data["success"] = "Print Success";
  else
    data["error"] = outcome.error();
  // The outcome's own member always wins over a refdata member of that name.
  if (refdata && refdata->is_object())
    for (const auto& [key, value] : refdata->items())
      if (!data.contains(key)) data[key] = value;
  return Json{{"data", std::move(data)}, {"machineUniqueId", std::string(machine_id)}, {"type", "printer-callback"}};
}

Task<Result<std::string>> print_job(PrintHandle host, PrintJob job) {
  PrintParts parts = host->print_parts();
  const std::string id = value_as_trimmed_text(job.print_id);
  // An id that is empty after trimming skips the duplicate check. Otherwise its SHA-256 is
  // recorded under the lock, and the lock is released before any return or await.
  if (!id.empty()) {
    const crypto::Sha256 digest = crypto::sha256(id);
    bool fresh;
    {
      auto ids = parts.state.printed_ids.lock();
      fresh = ids->record_if_new(digest);
    }
    if (!fresh) co_return std::string("Already printed");
  }

  const std::string type = unicode::to_lower(job.printer_type.value_or(std::string()));
  Bytes bytes = escpos::render(job.data, job_width(job));
  PrintTarget target = job_target(job);
  // Jobs for an unsupported printer type still go to dispatch but are left out of today's printed
  // and failed counts.
  const bool counted = !target.is_unsupported();

  Status outcome = co_await dispatch_job(host, std::move(target), std::move(bytes));

  if (counted) {
    auto stats = companion::lock_today_stats(parts.companion);
    if (outcome.ok())
      stats->printed += 1;
    else
      stats->failed += 1;
  }

  Json callback = printer_callback(parts.machine_id, outcome, job.refdata);
  // The callback goes out for both success and failure, to the main page and to the print-record
  // upload, each shielded so that one failing cannot stop the other.
  best_effort([&] { host->emit_to_main("systemlogs", callback); });
  best_effort([&] { spawn_print_log(parts.runtime, parts.web_client, callback); });

  if (outcome.ok()) co_return std::string("Print Success");

  const std::string& error = outcome.error();
  log()->warn("print {} failed: {}", logging::escaped(debug_text(job.print_id)), logging::escaped(error));
  best_effort([&] {
    telemetry::report("print-failed", "Print failed (" + type + "): " + error,
                      std::make_pair(std::string("printer_type"), type));
  });
  if (job.refdata && job.refdata->is_object()) {
    auto alert = job.refdata->find("showAlert");
    // The dialog opens only when showAlert is the boolean true; a truthy string or 1 does not
    // count.
    if (alert != job.refdata->end() && alert->is_boolean() && alert->get<bool>()) {
      auto message = job.refdata->find("message");
      // The detail is the transport error, a newline, then refdata.message when it is a string.
      // For example, "timeout" with the message "Table 4" gives "timeout\nTable 4".
      std::string detail = error + "\n";
      if (message != job.refdata->end() && message->is_string()) detail += message->get_ref<const std::string&>();
      best_effort(
          [&] { host->show_message_dialog("error", "Printing failed", "Halvi could not reach the printer.", detail); });
    }
  }
  // The caller receives the transport's text unchanged, while the dialog and the telemetry report
  // carry their own wording.
  co_return fail(error);
}

}  // namespace halvi::print
