#include "norl-kmeans/KMeans.hpp"

#include <algorithm>
#include <cmath>

namespace norl::kmeans {
namespace {

// Mean of a cluster, or the previous centre when the cluster received no value.
double centreOf(const std::vector<double>& cluster, double previous) {
    if (cluster.empty()) {
        return previous;
    }
    double sum = 0.0;
    for (double v : cluster) {
        sum += v;
    }
    return sum / static_cast<double>(cluster.size());
}

}  // namespace

std::pair<double, double> KMeans::fit(const std::vector<double>& values) const {
    if (values.empty()) {
        return {0.0, 0.0};
    }
    const auto [minIt, maxIt] = std::minmax_element(values.begin(), values.end());
    double lo = *minIt;
    double hi = *maxIt;

    std::vector<double> low;
    std::vector<double> high;
    for (int round = 0; round < iterations; ++round) {
        low.clear();
        high.clear();
        for (double x : values) {
            // Equal distances go to the high cluster.
            if (std::fabs(x - hi) > std::fabs(x - lo)) {
                low.push_back(x);
            } else {
                high.push_back(x);
            }
        }
        lo = centreOf(low, lo);
        hi = centreOf(high, hi);
    }
    return {std::min(lo, hi), std::max(lo, hi)};
}

}  // namespace norl::kmeans
