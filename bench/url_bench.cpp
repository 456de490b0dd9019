// URL parsing throughput on the web-platform-tests inputs, in addresses per
// second (items_per_second).
#include <benchmark/benchmark.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "json.hpp"
#include "url.hpp"

namespace {

struct Input {
  std::string text;
  std::optional<halvi::url::Url> base;
};

const std::vector<Input>& inputs() {
  static const std::vector<Input> all = [] {
    std::ifstream in(HALVI_SHARED_DIR "/testdata/url/urltestdata.json", std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    std::vector<Input> out;
    for (const auto& t : halvi::Json::parse(s.str())) {
      if (!t.is_object()) continue;
      Input i{t.at("input").get<std::string>(), std::nullopt};
      if (!t.at("base").is_null()) {
        auto b = halvi::url::parse(t.at("base").get<std::string>());
        if (b) i.base = std::move(b).value();
      }
      out.push_back(std::move(i));
    }
    return out;
  }();
  return all;
}

void BM_ParseWptInputs(benchmark::State& state) {
  const auto& all = inputs();
  for (auto _ : state) {
    for (const auto& i : all) {
      auto r = halvi::url::parse(i.text, i.base ? &*i.base : nullptr);
      benchmark::DoNotOptimize(r);
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(all.size()));
}
BENCHMARK(BM_ParseWptInputs);

void BM_ParseAndSerialiseTypical(benchmark::State& state) {
  const std::string address = "https://pos.halvi.example/orders/1234?table=4&lang=en#receipt";
  for (auto _ : state) {
    auto r = halvi::url::parse(address);
    std::string href = r->href();
    benchmark::DoNotOptimize(href);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_ParseAndSerialiseTypical);

}  // namespace

BENCHMARK_MAIN();
