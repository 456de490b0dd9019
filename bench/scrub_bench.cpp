// Scrubbing runs on every event and breadcrumb: its cost on a typical error
// text and on a large one, and the whole before_send hook on an event.
#include <benchmark/benchmark.h>

#include <string>

#include "telemetry.hpp"

namespace {

const std::string jwt = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.c2lnbmF0dXJlLXNpZ25hdHVyZQ";

std::string typical() {
  return "Print failed (network): could not reach 192.168.1.50:9100 while loading "
         "https://pos.halvi.example/orders?halviAuthKey=abcdef0123456789&page=2 with token " +
         jwt + ", retrying";
}

void BM_ScrubTypical(benchmark::State& state) {
  const std::string text = typical();
  for (auto _ : state) benchmark::DoNotOptimize(halvi::telemetry::scrub(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ScrubTypical);

void BM_ScrubLarge(benchmark::State& state) {
  std::string text;
  while (text.size() < static_cast<std::size_t>(state.range(0))) text += typical() + " ";
  for (auto _ : state) benchmark::DoNotOptimize(halvi::telemetry::scrub(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ScrubLarge)->Arg(64 << 10)->Arg(1 << 20);

void BM_BeforeSend(benchmark::State& state) {
  const halvi::Json event = {
      {"message", {{"formatted", typical()}}},
      {"exception", {{"values", {{{"type", "std::runtime_error"}, {"value", typical()}}}}}},
      {"request", {{"url", "https://pos.halvi.example/?halviAuthKey=x"}, {"query_string", "halviAuthKey=x"}}}};
  for (auto _ : state) benchmark::DoNotOptimize(halvi::telemetry::before_send(event));
}
BENCHMARK(BM_BeforeSend);

}  // namespace

BENCHMARK_MAIN();
