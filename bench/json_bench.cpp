// Reading outside JSON text: parse_or_discarded (simdjson's reading copied
// into nlohmann::json) beside nlohmann::json's own parser with the same
// refusals, on the print benchmark's 200-command receipt as a print job
// (about 18.5 KB) and on a short order message. Time per text, and
// bytes_per_second.
#include <benchmark/benchmark.h>

#include <string>

#include "json.hpp"
#include "receipt.hpp"

namespace {

std::string receipt_job() {
  return R"({"printId":"s1","printerType":"network","option":{"host":"127.0.0.1","port":9100},"data":)" +
         receipt_text() + "}";
}

const std::string order_message =
    R"({"id":"ord-20240105-0017","type":"order.created","table":4,"total":"23.40","items":[{"name":"Espresso",)"
    R"("qty":2,"price":"2.20"},{"name":"Croissant","qty":1,"price":"3.10","notes":"warm, \u00e9xtra butter"}]})";

void run(benchmark::State& state, const std::string& text, bool simdjson) {
  for (auto _ : state) {
    halvi::Json value = simdjson ? halvi::parse_or_discarded(text) : halvi::parse_with_nlohmann(text);
    if (value.is_discarded()) state.SkipWithError("not read");
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_ReceiptJob_Simdjson(benchmark::State& state) { run(state, receipt_job(), true); }
void BM_ReceiptJob_Nlohmann(benchmark::State& state) { run(state, receipt_job(), false); }
void BM_OrderMessage_Simdjson(benchmark::State& state) { run(state, order_message, true); }
void BM_OrderMessage_Nlohmann(benchmark::State& state) { run(state, order_message, false); }

}  // namespace

BENCHMARK(BM_ReceiptJob_Simdjson)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReceiptJob_Nlohmann)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OrderMessage_Simdjson)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OrderMessage_Nlohmann)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
