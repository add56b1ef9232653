/*
 * Unit tests for IRSensor on its own. They cover classification and the probability ramp over a
 * table of thresholds and readings, each calibrate outcome with its single log record, the analog
 * base's port range and registry on the mock platform, and the statistics helpers.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "ScriptedSensor.hpp"
#include "foundation/logging.hpp"
#include "norl-albedo/src/IRSensor.hpp"
#include "norl-hal/src/Analog.hpp"
#include "norl-platforms/mock/core/MockPlatform.hpp"

using norl::hal::analog::AnalogSensor;
using norl::sensors::ir::IRSensor;

namespace {
// This must equal IRSensor.cpp's logging source, since every calibrate record is checked against
// it.
constexpr const char* kSource = "modules/norl-albedo/src/IRSensor";
}

TEST(IRSensor, ClassifiesAgainstTheThresholds) {
    struct Case {
        float white;
        float black;
        int reading;
        float pBlack;
        bool onBlack;
        bool onWhite;
    };
    // Zero thresholds make any positive reading black. With white 900 above black 100, a reading
    // of 500 is above black and below white, so both checks hold, while the ramp's first check
    // gives 0.
    const Case cases[] = {
        {0, 0, 0, 0.0F, false, false},       {0, 0, 5, 1.0F, true, false},
        {100, 900, 500, 0.5F, false, false}, {100, 900, 100, 0.0F, false, false},
        {100, 900, 900, 1.0F, false, false}, {100, 900, 50, 0.0F, false, true},
        {100, 900, 950, 1.0F, true, false},  {100, 900, 300, 0.25F, false, false},
        {900, 100, 500, 0.0F, true, true},   {900, 100, 950, 1.0F, true, false},
    };
    for (const auto& c : cases) {
        ScriptedSensor sensor(2, {c.reading});
        sensor.setCalibration(c.black, c.white);
        EXPECT_FLOAT_EQ(sensor.probabilityOfBlack(), c.pBlack) << c.reading;
        EXPECT_FLOAT_EQ(sensor.probabilityOfWhite(), 1.0F - c.pBlack) << c.reading;
        EXPECT_EQ(sensor.isOnBlack(), c.onBlack) << c.reading;
        EXPECT_EQ(sensor.isOnWhite(), c.onWhite) << c.reading;
    }
}

TEST(IRSensor, CalibratesOrKeepsItsThresholds) {
    struct Case {
        const char* name;
        std::vector<float> values;
        bool accepted;
        float white;
        float black;
        logging::Level level;
        std::string text;
    };
    // 100 and 599 span 499, under 500. Four 200s and a 900 separate by exactly 700, which passes.
    // The centres 0 and 600 (the mean of 1000 and four 500s) fall short of 700. The last case's
    // centres, 700 and 2120, are the means of its lower and upper ten values: 1420 apart, above
    // 700 but under 1750, a quarter of the 7000 range.
    const Case cases[] = {
        {"empty", {}, false, 0, 0, logging::Level::warn, "Calibration aborted: no values provided."},
        {"narrow range", {100, 599}, false, 0, 0, logging::Level::warn,
         "Calibration aborted: insufficient sensor range (499.000000)."},
        {"two values", {100, 900}, true, 100, 900, logging::Level::info,
         "Calibration successful (port 2): whiteThreshold=100.000000, blackThreshold=900.000000, "
         "separation=800.000000, range=800.000000"},
        {"separation exactly 700", {200, 200, 200, 200, 900}, true, 200, 900, logging::Level::info,
         "Calibration successful (port 2): whiteThreshold=200.000000, blackThreshold=900.000000, "
         "separation=700.000000, range=700.000000"},
        {"centres too close", {0, 1000, 500, 500, 500, 500}, false, 0, 0, logging::Level::warn,
         "Calibration aborted: centroids too close (white=0.000000, black=600.000000, separation=600.000000, "
         "range=1000.000000)."},
        {"separation below a quarter of the range",
         {-2000, 1000, 1000, 1000, 1000, 1000, 1000, 1000, 1000, 1000, 1800, 1800, 1800, 1800, 1800, 1800, 1800,
          1800, 1800, 5000},
         false, 0, 0, logging::Level::warn,
         "Calibration aborted: centroids too close (white=700.000000, black=2120.000000, separation=1420.000000, "
         "range=7000.000000)."},
    };
    for (const auto& c : cases) {
        IRSensor sensor(2);
        // Presetting 42 / 7 shows a refused batch leaving the thresholds alone rather than zeroing
        // them.
        sensor.setCalibration(42.0F, 7.0F);
        logging::ScopedCapture capture;
        EXPECT_EQ(sensor.calibrate(c.values), c.accepted) << c.name;
        EXPECT_FLOAT_EQ(sensor.whiteThreshold, c.accepted ? c.white : 7.0F) << c.name;
        EXPECT_FLOAT_EQ(sensor.blackThreshold, c.accepted ? c.black : 42.0F) << c.name;
        const auto records = capture.records();
        // Each call logs exactly one record, with std::to_string printing six decimals.
        ASSERT_EQ(records.size(), 1U) << c.name;
        EXPECT_EQ(records[0].level, c.level) << c.name;
        EXPECT_EQ(records[0].source, kSource) << c.name;
        EXPECT_EQ(records[0].text, c.text) << c.name;
    }
}

TEST(IRSensor, IsAnAnalogSensorOnTheSharedPlatform) {
    // Ports outside the accepted range throw std::out_of_range on construction.
    EXPECT_THROW(IRSensor(6), std::out_of_range);
    EXPECT_THROW(IRSensor(-1), std::out_of_range);
    {
        IRSensor sensor(4);
        EXPECT_EQ(sensor.whiteThreshold, 0.0F);
        EXPECT_EQ(sensor.blackThreshold, 0.0F);
        // The port stays in the shared registry while the sensor lives and is gone once it is
        // destroyed, as checked after the block.
        EXPECT_TRUE(AnalogSensor::registry_.contains(4));
        platform::mock::core::MockPlatform::instance().setAnalogValue(4, 1000);
        const AnalogSensor& base = sensor;
        EXPECT_GT(base.read(), 900);
        sensor.setCalibration(800.0F, 200.0F);
        EXPECT_TRUE(sensor.isOnBlack());
    }
    EXPECT_FALSE(AnalogSensor::registry_.contains(4));
}

TEST(IRSensor, Statistics) {
    // The mean is 40 / 8 = 5, and the squared deviations about 5 sum to 32, giving variance 4 and
    // standard deviation 2.
    const std::vector<float> values{2, 4, 4, 4, 5, 5, 7, 9};
    EXPECT_FLOAT_EQ(IRSensor::mean(values), 5.0F);
    EXPECT_FLOAT_EQ(IRSensor::variance(values, 5.0F), 4.0F);
    EXPECT_FLOAT_EQ(IRSensor::variance(values, 4.0F), 5.0F);
    EXPECT_FLOAT_EQ(IRSensor::stddev(values), 2.0F);
    EXPECT_EQ(IRSensor::mean({}), 0.0F);
    EXPECT_EQ(IRSensor::variance({}, 3.0F), 0.0F);
    EXPECT_EQ(IRSensor::stddev({}), 0.0F);
}
