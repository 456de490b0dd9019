// Rendering speed of a typical receipt: 200 commands (text, style and align
// changes, table and tableCustom rows, a QR code, a barcode, a cut) read
// from bench/escpos_receipt.json, the same list escpos_compare.mjs encodes.
#include <benchmark/benchmark.h>

#include <string>

#include "escpos.hpp"
#include "receipt.hpp"

namespace {

void BM_RenderReceipt(benchmark::State& state) {
  // The list is parsed once, outside the timed loop, so only rendering is measured.
  const halvi::Json list = halvi::Json::parse(receipt_text());
  const auto& commands = list.get_ref<const halvi::Json::array_t&>();
  std::size_t size = 0;
  for (auto _ : state) {
    halvi::escpos::Bytes out = halvi::escpos::render(commands);
    // Every iteration renders the same commands, so the last size holds for all of them.
    size = out.size();
    // Keeps the rendered bytes observable so the render call cannot be optimised away.
    benchmark::DoNotOptimize(out.data());
  }
  // Throughput is in output bytes: iterations times the size of one rendered receipt.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
  state.counters["output_bytes"] = static_cast<double>(size);
  state.counters["commands"] = static_cast<double>(commands.size());
}
BENCHMARK(BM_RenderReceipt);

void BM_ParseAndRenderReceipt(benchmark::State& state) {
  const std::string& text = receipt_text();
  std::size_t size = 0;
  for (auto _ : state) {
    // Parsing is inside the loop here, so each iteration pays for reading the JSON text as well as
    // rendering it.
    halvi::Json list = halvi::Json::parse(text);
    halvi::escpos::Bytes out = halvi::escpos::render(list.get_ref<const halvi::Json::array_t&>());
    size = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
  // Reports the input text's size, while bytes processed still counts output bytes.
  state.counters["json_bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_ParseAndRenderReceipt);

void BM_TestPage(benchmark::State& state) {
  // Three fixed lines, built once so the loop times only test_page.
  const std::vector<std::string> lines = {"Printer : 192.168.1.50:9100", "Computer : 0123456789ab",
                                          "App : Halvi desktop 3.1.1"};
  for (auto _ : state) {
    halvi::escpos::Bytes out = halvi::escpos::test_page(lines);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_TestPage);

}  // namespace

BENCHMARK_MAIN();
