// Two-centroid k-means over 10^6 readings (the IR calibration's ten rounds) against one
// plain pass over the same readings.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "benchmarks/ratio.hpp"
#include "norl-kmeans/KMeans.hpp"

namespace {

constexpr std::size_t kReadings = 1000000;
constexpr int kRounds = 10;

// Readings of a sensor that sees white (about 900) and black (about 80) in equal parts.
const std::vector<double>& readings() {
    static const std::vector<double> values = [] {
        std::mt19937 rng(7U);
        std::normal_distribution<double> white(900.0, 20.0);
        std::normal_distribution<double> black(80.0, 15.0);
        std::vector<double> v(kReadings);
        for (std::size_t i = 0; i < v.size(); ++i) {
            v[i] = (i % 2 == 0) ? white(rng) : black(rng);
        }
        return v;
    }();
    return values;
}

void BM_OnePass(benchmark::State& state) {
    const std::vector<double>& values = readings();
    for (auto _ : state) {
        double sum = 0.0;
        for (double x : values) {
            sum += x;
        }
        benchmark::DoNotOptimize(sum);
    }
}

void BM_KMeans(benchmark::State& state) {
    const std::vector<double>& values = readings();
    const norl::kmeans::KMeans kmeans{kRounds};
    for (auto _ : state) {
        benchmark::DoNotOptimize(kmeans.fit(values));
    }
}

}  // namespace

TAVRIN_RATIO_BASELINE("k-means of 10^6 readings (10 rounds) against one pass", BM_OnePass);
TAVRIN_RATIO_SUBJECT("k-means of 10^6 readings (10 rounds) against one pass", BM_KMeans);
