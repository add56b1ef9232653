/*
 * Checks that Mt19937 gives the same outputs as std::mt19937. It also tests three further things:
 * that NormalNoise::standard has the moments and tail masses of a standard normal, that a scaled
 * NormalNoise equals mean plus stddev times standard on an engine in the same state, and that
 * SpinLock lets only one holder in at a time.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "norl-util/normal_noise.hpp"
#include "norl-util/spin_lock.hpp"

namespace {

using norl::util::Mt19937;
using norl::util::NormalNoise;

TEST(Mt19937, GivesTheStandardSequence) {
    // 5489 is the default seed of std::mt19937.
    for (const std::uint32_t seed : {0U, 5489U, 0xDEADBEEFU}) {
        std::mt19937 reference(seed);
        Mt19937 engine(seed);
        for (int i = 0; i < 2000; ++i) {  // past the first refill of the state
            ASSERT_EQ(engine(), reference()) << "seed " << seed << " output " << i;
        }
    }
}

// Moments and tail masses of many draws against those of the normal distribution, with
// margins of several standard errors.
TEST(NormalNoise, DrawsFollowTheNormalDistribution) {
    Mt19937 engine(12345U);
    constexpr int kDraws = 2000000;
    double sum = 0.0;
    double squares = 0.0;
    double fourth = 0.0;
    int beyondOne = 0;
    int beyondThree = 0;
    int beyondTail = 0;  // beyond the ziggurat's base layer
    int negative = 0;
    for (int i = 0; i < kDraws; ++i) {
        const double x = NormalNoise::standard(engine);
        sum += x;
        squares += x * x;
        fourth += x * x * x * x;
        beyondOne += std::fabs(x) > 1.0;
        beyondThree += std::fabs(x) > 3.0;
        beyondTail += std::fabs(x) > 3.5;
        negative += x < 0.0;
    }
    const double n = kDraws;
    // With 2,000,000 draws the standard error of the mean is 1/sqrt(2e6), about 0.0007, so 0.004
    // allows nearly six of them. The fourth moment of a normal is 3, and the three tail fractions
    // are the two-sided normal masses beyond 1, 3 and 3.5.
    EXPECT_NEAR(sum / n, 0.0, 0.004);
    EXPECT_NEAR(squares / n, 1.0, 0.005);
    EXPECT_NEAR(fourth / n, 3.0, 0.03);
    EXPECT_NEAR(beyondOne / n, 0.317311, 0.002);
    EXPECT_NEAR(beyondThree / n, 0.0026998, 0.0002);
    EXPECT_NEAR(beyondTail / n, 0.00046525, 0.00006);
    EXPECT_NEAR(negative / n, 0.5, 0.002);
}

TEST(NormalNoise, ScalesAndShifts) {
    // Two engines with the same seed give the same outputs, so each scaled draw can be compared
    // with the standard draw from the twin engine.
    Mt19937 a(7U);
    Mt19937 b(7U);
    const NormalNoise noise(2.0F, 0.01F);
    for (int i = 0; i < 1000; ++i) {
        const float expected = 2.0F + 0.01F * static_cast<float>(NormalNoise::standard(b));
        ASSERT_FLOAT_EQ(noise(a), expected);
    }
}

TEST(SpinLock, ExcludesConcurrentHolders) {
    norl::util::SpinLock lock;
    long counter = 0;  // a plain int: lost updates show a broken lock
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 100000; ++i) {
                std::lock_guard<norl::util::SpinLock> guard(lock);
                ++counter;
            }
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    EXPECT_EQ(counter, 400000);
    // With every thread joined the lock is free: the first try_lock takes it, the second fails
    // while it is held, and unlock frees it again.
    EXPECT_TRUE(lock.try_lock());
    EXPECT_FALSE(lock.try_lock());
    lock.unlock();
}

}  // namespace
