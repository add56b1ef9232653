#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "norl-autotune/src/identification.hpp"

using norl::autotune::computeChrGains;
using norl::autotune::computeIse;
using norl::autotune::identifyPlantInflection;
using norl::autotune::identifyPlantRiseTime;
using norl::autotune::peakAbs;
using norl::autotune::PlantParams;
using norl::autotune::StepResponseData;
using norl::autotune::tailMeanAbs;

namespace {

// Samples y(t) at `hz` for `seconds`, with the command recorded as `command`.
StepResponseData record(const std::function<double(double)>& y, double command, double hz = 200.0,
                        double seconds = 2.0) {
    StepResponseData data;
    const int n = static_cast<int>(hz * seconds);
    for (int k = 0; k < n; ++k) {
        const double t = k / hz;
        data.times.push_back(t);
        data.commanded.push_back(command);
        data.measured.push_back(y(t));
    }
    return data;
}

// Two equal lags of 0.1 s and a gain of 2: the tangent at the inflection gives a dead time of
// 0.282 T and a lag of e T.
double secondOrder(double t) { return 2.0 * (1.0 - (1.0 + t / 0.1) * std::exp(-t / 0.1)); }
double firstOrder(double t) { return 2.0 * (1.0 - std::exp(-t / 0.1)); }

TEST(IdentificationTest, SecondOrderStepByTheInflection) {
    const auto plant = identifyPlantInflection(record(secondOrder, 1.0), 1.0);
    ASSERT_TRUE(plant.has_value());
    EXPECT_EQ(plant->method, "inflection");
    EXPECT_NEAR(plant->Ks, 2.0, 1e-3);
    EXPECT_NEAR(plant->Tu, 0.028, 0.002);
    EXPECT_NEAR(plant->Tg, 0.273, 0.003);

    // A negative step of a negative command is the same plant.
    const auto mirrored = identifyPlantInflection(record([](double t) { return -secondOrder(t); }, -1.0), -1.0);
    ASSERT_TRUE(mirrored.has_value());
    EXPECT_NEAR(mirrored->Tu, plant->Tu, 1e-9);
    EXPECT_NEAR(mirrored->Tg, plant->Tg, 1e-9);

    // A response that falls against its command gives no gain and so no plant.
    EXPECT_FALSE(identifyPlantInflection(record(secondOrder, -1.0), -1.0).has_value());
    EXPECT_FALSE(identifyPlantInflection(record(secondOrder, 0.0), 0.0).has_value());
}

TEST(IdentificationTest, FirstOrderStepHasNoInflectionAndUsesTheRiseTime) {
    const StepResponseData data = record(firstOrder, 1.0);
    EXPECT_FALSE(identifyPlantInflection(data, 1.0).has_value());
    const PlantParams plant = identifyPlantRiseTime(data, 1.0);
    EXPECT_EQ(plant.method, "rise_time");
    EXPECT_NEAR(plant.Ks, 2.0, 1e-6);
    // 10 % at 0.0105 s and 63 % at 0.0994 s, both rounded up to the next 5 ms sample.
    EXPECT_NEAR(plant.Tu, 0.015, 1e-9);
    EXPECT_NEAR(plant.Tg, 0.100 - 0.015, 1e-9);
}

TEST(IdentificationTest, ShortRecordsNeverGiveAnInflection) {
    StepResponseData data = record(secondOrder, 1.0, 200.0, 8.0 / 200.0);
    ASSERT_EQ(data.times.size(), 8U);
    EXPECT_FALSE(identifyPlantInflection(data, 1.0).has_value());
    EXPECT_FALSE(identifyPlantInflection(StepResponseData{}, 1.0).has_value());
}

TEST(IdentificationTest, Floors) {
    // The recording starts 0.05 s into the response: the tangent leaves zero before the first
    // sample, so the dead time is held at its floor.
    const auto late = identifyPlantInflection(record([](double t) { return secondOrder(t + 0.05); }, 1.0), 1.0);
    ASSERT_TRUE(late.has_value());
    EXPECT_DOUBLE_EQ(late->Tu, 0.001);

    // A response already settled on the first sample crosses both thresholds at once.
    const PlantParams instant = identifyPlantRiseTime(record([](double) { return 0.5; }, 1.0), 1.0);
    EXPECT_DOUBLE_EQ(instant.Tu, 0.01);
    EXPECT_DOUBLE_EQ(instant.Tg, 0.01);
    EXPECT_DOUBLE_EQ(instant.Ks, 0.5);
}

TEST(IdentificationTest, AllZeroRecord) {
    const StepResponseData zeros = record([](double) { return 0.0; }, 1.0);
    EXPECT_FALSE(identifyPlantInflection(zeros, 1.0).has_value());
    const PlantParams plant = identifyPlantRiseTime(zeros, 1.0);
    EXPECT_DOUBLE_EQ(plant.Ks, 0.0);
    EXPECT_DOUBLE_EQ(plant.Tu, 0.01);
    EXPECT_DOUBLE_EQ(plant.Tg, 0.01);
    EXPECT_EQ(plant.method, "rise_time");
    EXPECT_DOUBLE_EQ(computeIse(zeros), 2.0 - 0.005);  // error 1 over every interval
    EXPECT_DOUBLE_EQ(tailMeanAbs(zeros), 0.0);
    EXPECT_DOUBLE_EQ(peakAbs(zeros), 0.0);

    const PlantParams empty = identifyPlantRiseTime(StepResponseData{}, 1.0);
    EXPECT_DOUBLE_EQ(empty.Tu, 0.01);
    EXPECT_DOUBLE_EQ(empty.Tg, 0.01);
    EXPECT_DOUBLE_EQ(empty.Ks, 0.0);
}

TEST(IdentificationTest, ChrGains) {
    struct Case {
        PlantParams plant;
        double kpScale, kiScale, kdScale;
        double kp, ki, kd;
    };
    const Case cases[] = {
        {{1.0, 0.1, 0.5, ""}, 0.3, 0.6, 0.15, 1.5, 1.8, 0.075},
        {{2.0, 0.1, 0.5, ""}, 0.3, 0.6, 0.15, 0.75, 0.9, 0.0375},
        {{0.5, 0.2, 1.0, ""}, 0.6, 0.6, 0.3, 6.0, 3.6, 0.6},
        {{0.0, 0.1, 0.5, ""}, 0.3, 0.6, 0.15, 0.0, 0.0, 0.0},
        {{-1.0, 0.1, 0.5, ""}, 0.3, 0.6, 0.15, 0.0, 0.0, 0.0},
        {{1.0, 0.0, 0.5, ""}, 0.3, 0.6, 0.15, 0.0, 0.0, 0.0},
        {{1.0, 0.1, 0.0, ""}, 0.3, 0.6, 0.15, 0.0, 0.0, 0.0},
        {{1.0, 0.1, 0.5, ""}, 0.0, 0.6, 0.15, 0.0, 0.0, 0.0},
        {{1.0, 0.1, 0.5, ""}, -0.3, 0.6, 0.15, 0.0, 0.0, 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "Ks=" << c.plant.Ks << " Tu=" << c.plant.Tu << " Tg=" << c.plant.Tg
                                        << " kp scale=" << c.kpScale);
        const auto gains = computeChrGains(c.plant, c.kpScale, c.kiScale, c.kdScale);
        EXPECT_NEAR(gains.kp, c.kp, 1e-12);
        EXPECT_NEAR(gains.ki, c.ki, 1e-12);
        EXPECT_NEAR(gains.kd, c.kd, 1e-12);
    }
}

TEST(IdentificationTest, IseTailAndPeak) {
    StepResponseData data;
    data.times = {0.0, 0.5, 1.5, 2.0, 3.0};
    data.commanded = {1.0, 1.0, 1.0, 1.0, 1.0};
    data.measured = {0.0, -1.0, 1.0, 3.0, 0.5};
    // errors 1, 2, 0, -2, 0.5: 0.5*(1+4)*0.5 + 0.5*(4+0)*1 + 0.5*(0+4)*0.5 + 0.5*(4+0.25)*1
    EXPECT_DOUBLE_EQ(computeIse(data), 1.25 + 2.0 + 1.0 + 2.125);
    EXPECT_DOUBLE_EQ(tailMeanAbs(data), 0.5);  // from index 4
    EXPECT_DOUBLE_EQ(peakAbs(data), 3.0);

    data.measured = {0.0, -1.0, 1.0, -3.0, 0.5, -2.0, 2.0, 2.0, 2.0, -4.0};
    data.times.resize(10);
    EXPECT_DOUBLE_EQ(tailMeanAbs(data), 3.0);  // indices 8 and 9
    EXPECT_DOUBLE_EQ(peakAbs(data), 4.0);

    const StepResponseData one = record([](double) { return 5.0; }, 1.0, 200.0, 0.005);
    EXPECT_DOUBLE_EQ(computeIse(one), 0.0);
    EXPECT_DOUBLE_EQ(tailMeanAbs(one), 5.0);
    EXPECT_DOUBLE_EQ(computeIse(StepResponseData{}), 0.0);
    EXPECT_DOUBLE_EQ(tailMeanAbs(StepResponseData{}), 0.0);
}

}  // namespace
