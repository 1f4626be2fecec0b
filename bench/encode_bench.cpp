// Micro-benchmark of result encoding: the rows of a 1,000-row search of ten mixed-type columns
// written as the JSON text that a tool result carries.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include "tools/encode.h"

namespace {

using velmo::driver::Cell;

// Builds n rows whose ten cells cover integers, a decimal, a double, text, a boolean, a time, JSON
// text and null, and times appendRows turning them into JSON. The rows are made once, before the
// timed loop, so their cost stays out of the figures. Their values follow from the row number
// alone, so repeated runs encode the same data.
std::vector<std::vector<Cell>> wideRows(int n) {
  std::vector<std::vector<Cell>> rows;
  rows.reserve(n);
  auto base = velmo::Time(std::chrono::seconds(1704067200));
  for (int i = 1; i <= n; ++i) {
    // Row 7 gets the decimal 7.2345, active false and the day 2024-01-17; row 10 gets a null day.
    rows.push_back(
        {Cell(int64_t{i}), Cell(int64_t{i} * 1000003), Cell(velmo::driver::Decimal{std::to_string(i) + ".2345"}),
         Cell(i / 7.0), Cell("label " + std::to_string(i)), Cell("C" + std::to_string(100000 + i)), Cell(i % 2 == 0),
         Cell(base + std::chrono::hours(i)),
         Cell(velmo::driver::JsonText{R"({"n": )" + std::to_string(i) + R"(, "tags": ["a", "b"]})"}),
         i % 10 == 0 ? Cell(std::monostate{}) : Cell(std::string("2024-01-") + std::to_string(10 + i % 20))});
  }
  return rows;
}

void BM_EncodeWideRows(benchmark::State& state) {
  const std::vector<std::string> columns = {"id",   "big",    "price",   "ratio", "label",
                                            "code", "active", "created", "doc",   "day"};
  auto rows = wideRows(static_cast<int>(state.range(0)));
  size_t bytes = 0;
  for (auto _ : state) {
    // A fresh string in each pass keeps the cost of growing the buffer inside the measurement.
    std::string out;
    velmo::tools::appendRows(out, columns, rows);
    bytes = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["json_bytes"] = static_cast<double>(bytes);
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_EncodeWideRows)->Arg(1000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
