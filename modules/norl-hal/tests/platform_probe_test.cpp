/*
 * Tests Platform's probe against the mock platform's forced-failure flags. Covered are the default
 * healthy report and its log line, which failures decide the overall verdict, and the message,
 * result and log of requireHealthy's exception. The tests also cover clearing of flags, refusal of
 * values outside Component, and summary formatting for an empty detail. The fixture's TearDown
 * clears every flag, so one test's forced failure does not reach the next.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "foundation/logging.hpp"
#include "norl-hal/src/Platform.hpp"

using norl::hal::platform::Component;
using norl::hal::platform::ComponentStatus;
using norl::hal::platform::Platform;
using norl::hal::platform::ProbeFailedError;
using norl::hal::platform::ProbeOptions;
using norl::hal::platform::ProbeResult;

namespace {

class PlatformProbe : public ::testing::Test {
protected:
    void TearDown() override { Platform::clearMockProbeFailures(); }
};

TEST_F(PlatformProbe, HealthyByDefault) {
    // Default options probe all three components, and each reports the detail "mock: ok".
    const ProbeResult result = Platform::probe(ProbeOptions{});
    EXPECT_TRUE(result.ok);
    EXPECT_TRUE(result.failedComponents().empty());
    EXPECT_EQ(result.summary(),
              "Platform probe: OK\n"
              "  - stm32_bridge: ok (mock: ok)\n"
              "  - imu: ok (mock: ok)\n"
              "  - motors: ok (mock: ok)\n");

    logging::ScopedCapture capture;
    Platform::requireHealthy(ProbeOptions{});
    // Exactly one info record, carrying the count of 3 components.
    ASSERT_EQ(capture.records().size(), 1U);
    EXPECT_EQ(capture.records()[0].level, logging::Level::info);
    EXPECT_EQ(capture.records()[0].source, "modules/norl-hal/src/Platform");
    EXPECT_EQ(capture.records()[0].text, "[Platform] probe ok (3 components)");
}

TEST_F(PlatformProbe, OnlyRequiredFailuresFailTheVerdict) {
    struct Case {
        Component forced;
        bool requireImu;
        bool requireMotors;
        bool ok;
    };
    // require_stm32 keeps its default of true, so a forced bridge failure fails the verdict even
    // with the other two not required. A forced failure of an unrequired IMU or motors leaves the
    // verdict ok.
    const Case cases[] = {
        {Component::MOTORS, true, false, true},   {Component::MOTORS, true, true, false},
        {Component::IMU, true, false, false},     {Component::IMU, false, false, true},
        {Component::STM32_BRIDGE, false, false, false},
    };
    for (const auto& c : cases) {
        // Flags persist between rounds, so each round clears the previous round's forced component
        // first.
        Platform::clearMockProbeFailures();
        Platform::setMockProbeFailure(c.forced, true);
        ProbeOptions options;
        options.require_imu = c.requireImu;
        options.require_motors = c.requireMotors;
        const ProbeResult result = Platform::probe(options);
        const std::string label = norl::hal::platform::toString(c.forced);
        EXPECT_EQ(result.ok, c.ok) << label;
        ASSERT_EQ(result.components.size(), 3U);
        const auto failed = result.failedComponents();
        // The forced component is listed as failed whatever the verdict is.
        ASSERT_EQ(failed.size(), 1U) << label;
        EXPECT_EQ(failed[0].component, c.forced);
        EXPECT_EQ(failed[0].detail, "mock: forced failure");
        EXPECT_NE(result.summary().find("  - " + label + ": FAIL (mock: forced failure)\n"), std::string::npos);
        // rfind at position 0 checks that the summary starts with the header for the expected
        // verdict.
        EXPECT_EQ(result.summary().rfind(c.ok ? "Platform probe: OK\n" : "Platform probe: FAILED\n", 0), 0U);
    }
}

TEST_F(PlatformProbe, RequireHealthyThrowsTheSummaryAndLogsIt) {
    Platform::setMockProbeFailure(Component::IMU, true);
    // The summary from a separate probe must match the exception's message and the logged text
    // exactly.
    const std::string expected = Platform::probe(ProbeOptions{}).summary();
    logging::ScopedCapture capture;
    try {
        Platform::requireHealthy(ProbeOptions{});
        FAIL() << "no exception";
    } catch (const ProbeFailedError& e) {
        EXPECT_EQ(e.what(), expected);
        EXPECT_FALSE(e.result().ok);
        EXPECT_EQ(e.result().summary(), expected);
        // The same text comes out through the runtime_error base.
        const std::runtime_error& base = e;
        EXPECT_EQ(base.what(), expected);
    }
    ASSERT_EQ(capture.records().size(), 1U);
    EXPECT_EQ(capture.records()[0].level, logging::Level::error);
    EXPECT_EQ(capture.records()[0].text, "[Platform] probe failed:\n" + expected);

    Platform::setMockProbeFailure(Component::IMU, false);  // flags stay as set until changed
    EXPECT_TRUE(Platform::probe(ProbeOptions{}).ok);
}

TEST_F(PlatformProbe, ClearRestoresEveryComponent) {
    for (auto c : {Component::STM32_BRIDGE, Component::IMU, Component::MOTORS}) {
        Platform::setMockProbeFailure(c, true);
    }
    // All three flags set gives three failed components.
    EXPECT_EQ(Platform::probe(ProbeOptions{}).failedComponents().size(), 3U);
    Platform::clearMockProbeFailures();
    EXPECT_TRUE(Platform::probe(ProbeOptions{}).failedComponents().empty());
}

TEST_F(PlatformProbe, UnknownComponentsAreRefusedAndNamedUnknown) {
    // 3 is one past the last enumerator, and 255 is the largest value of the uint8_t underlying
    // type.
    for (const int raw : {3, 255}) {
        const auto bogus = static_cast<Component>(raw);
        EXPECT_THROW(Platform::setMockProbeFailure(bogus, true), std::invalid_argument);
        EXPECT_STREQ(norl::hal::platform::toString(bogus), "unknown");
    }
    // The refused calls set no flag.
    EXPECT_TRUE(Platform::probe(ProbeOptions{}).failedComponents().empty());
}

TEST(ProbeResult, EmptyDetailPrintsNoParentheses) {
    ProbeResult result;
    result.components = {ComponentStatus{Component::MOTORS, false, ""}, ComponentStatus{Component::IMU, true, "x"}};
    // ok is left at its default of false, so the header reads FAILED. The empty detail prints no
    // parentheses.
    EXPECT_EQ(result.summary(), "Platform probe: FAILED\n  - motors: FAIL\n  - imu: ok (x)\n");
}

}  // namespace
