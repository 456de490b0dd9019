// The print-job reader on a JSON value parsed from the input, with the
// renderer and the job's printer behind it, as a job from the page or the
// order server goes. A text that is not read has a reason for the log.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.hpp"
#include "escpos.hpp"
#include "json.hpp"
#include "print.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using halvi::fuzz::require;
  namespace print = halvi::print;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  halvi::Json value = halvi::parse_or_discarded(input);
  if (value.is_discarded()) {
    require(!halvi::json_refusal(input).empty(), "a refused text without a reason", input);
    return 0;
  }
  auto job = print::read_print_job(value);
  if (!job) {
    require(!job.error().empty(), "a refused job without a reason", input);
    return 0;
  }

  const auto width = print::job_width(*job);
  require(!width || (*width >= 16 && *width <= 96), "job width outside 16..96", input);
  const halvi::PrintTarget target = print::job_target(*job);
  (void)target.lock_key();

  const halvi::escpos::Bytes bytes = halvi::escpos::render(job->data, width);
  const std::size_t line = std::max<std::size_t>(width.value_or(halvi::escpos::default_width), 56);
  require(bytes.size() <= (size + 1) * (line * halvi::escpos::max_cell_lines + 600), "output out of proportion", input);

  // What goes back to the page and the vendor's logger.
  for (const halvi::Status& outcome : {halvi::ok(), halvi::Status(halvi::fail("Printer stopped responding"))}) {
    const halvi::Json callback = print::printer_callback("0123abcd", outcome, job->refdata);
    require(callback.is_object() && callback["data"].is_object(), "callback without its data object", input);
    (void)halvi::dump_compact(callback);
  }
  return 0;
}
