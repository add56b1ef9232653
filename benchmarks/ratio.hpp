#pragma once

// Naming convention of the native benchmarks that scripts/bench.sh turns into its table.
//
// A row of the table is a pair of benchmarks in one program, timed in the same run:
//
//   TAVRIN_RATIO_BASELINE("<row>", BM_Reference);   registered as "ratio/<row>/baseline"
//   TAVRIN_RATIO_SUBJECT("<row>", BM_Measured);     registered as "ratio/<row>/subject"
//
// The row shows the subject's time divided by the baseline's (median of the repetitions,
// wall-clock time per iteration). A subject may state the row's goal with
// tavrin_bench::goal(state, "2x"); the table prints it beside the ratio. Benchmarks whose
// names do not start with "ratio/" run but stay out of the table.
//
// A new benchmark program is added in CMake with
//   tavrin_benchmark(<program> <sources or $<TARGET_OBJECTS:...>>...)
// which links the core library and Google Benchmark (with its main) and registers the
// program with the table.
#include <benchmark/benchmark.h>

#include <string>

#define TAVRIN_RATIO_BASELINE(row, fn) BENCHMARK(fn)->Name("ratio/" row "/baseline")->UseRealTime()
#define TAVRIN_RATIO_SUBJECT(row, fn) BENCHMARK(fn)->Name("ratio/" row "/subject")->UseRealTime()

namespace tavrin_bench {

inline void goal(benchmark::State& state, const std::string& text) { state.SetLabel("goal " + text); }

}  // namespace tavrin_bench
