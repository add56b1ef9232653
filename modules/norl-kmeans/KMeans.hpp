#pragma once

#include <utility>
#include <vector>

namespace norl::kmeans {

// Two-centroid k-means over one-dimensional values: splits a batch into a low and a
// high cluster and returns their centres. Seeds are the smallest and largest value;
// every round reassigns all values and recomputes both means (no early exit).
struct KMeans {
    int iterations;

    // (low centre, high centre); (0, 0) for an empty batch.
    std::pair<double, double> fit(const std::vector<double>& values) const;
};

}  // namespace norl::kmeans
