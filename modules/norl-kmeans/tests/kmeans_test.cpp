/*
 * Checks KMeans::fit on small batches whose centres can be traced by hand, including empty input,
 * ties, identical values and round counts of zero or less.
 */
#include <gtest/gtest.h>

#include <vector>

#include "norl-kmeans/KMeans.hpp"

using norl::kmeans::KMeans;

TEST(KMeans, SplitsIntoLowAndHighCentres) {
    struct Case {
        const char* name;
        int iterations;
        std::vector<double> values;
        double low;
        double high;
    };
    // Tie case: seeds 0 and 10 put 5 in the high cluster, which averages to 7.5 and keeps 5 on
    // later rounds. With zero or negative rounds the loop never runs, so the seeds are returned.
    const Case cases[] = {
        {"empty", 10, {}, 0.0, 0.0},
        {"single value", 10, {7.5}, 7.5, 7.5},
        {"equal values leave the low cluster empty", 10, {3, 3, 3}, 3.0, 3.0},
        {"outlier", 10, {1, 2, 3, 10}, 2.0, 10.0},
        {"tie joins the high cluster", 10, {0, 10, 5}, 0.0, 7.5},
        {"zero rounds return the seeds", 0, {1, 2, 3, 10}, 1.0, 10.0},
        {"negative rounds return the seeds", -4, {0, 10, 5}, 0.0, 10.0},
        {"order does not matter", 10, {10, 3, 1, 2}, 2.0, 10.0},
    };
    for (const auto& c : cases) {
        const auto [low, high] = KMeans{c.iterations}.fit(c.values);
        EXPECT_DOUBLE_EQ(low, c.low) << c.name;
        EXPECT_DOUBLE_EQ(high, c.high) << c.name;
    }
}
