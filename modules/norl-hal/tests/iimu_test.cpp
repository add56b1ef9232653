/*
 * Tests IIMU's yaw-rate axis selection through a fake whose angular velocity is the fixed vector
 * (1, 2, 3). Each axis and sign therefore shows up as a distinct rate. The tests cover the default
 * world_z mode and the accepted spellings: case, spaces, hyphens, underscores, a leading minus,
 * one-letter axes and empty text. They also cover the exception text for rejected input, after
 * which the earlier mode must remain in force.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "norl-hal/src/IIMU.hpp"

using norl::hal::imu::IIMU;

namespace {

// Deterministic rates (1, 2, 3) so that the yaw rate shows both axis and sign.
class FakeImu : public IIMU {
public:
    void read(float*, float*, float*) override {}
    void calibrate() override {}
    float getHeading() override { return 0.0F; }
    // world_z and body_z both read 3 here, so those two modes are told apart only by the mode
    // name.
    void getAngularVelocity(float* xyz) override {
        xyz[0] = 1.0F;
        xyz[1] = 2.0F;
        xyz[2] = 3.0F;
    }
    void getLinearAcceleration(float*) override {}
    void getIntegratedVelocity(float*) override {}
    void resetIntegratedVelocity() override {}
    bool waitForReady(int) override { return true; }
};

TEST(IIMU, DefaultsToWorldZWithPositiveSign) {
    FakeImu imu;
    EXPECT_EQ(imu.getYawRateAxisModeName(), "world_z");
    EXPECT_EQ(imu.getYawRate(), 3.0F);
}

TEST(IIMU, ModeTextsSelectAxisAndSign) {
    struct Case {
        const char* text;
        const char* name;
        float rate;
    };
    const Case cases[] = {
        {"", "world_z", 3.0F},        {"yaw", "world_z", 3.0F},       {"HEADING", "world_z", 3.0F},
        {"world_z", "world_z", 3.0F}, {"World Z", "world_z", 3.0F},   {"-", "world_z", -3.0F},
        {"x", "body_x", 1.0F},        {"-Body X", "body_x", -1.0F},   {"-body_x", "body_x", -1.0F},
        {"body-x", "body_x", 1.0F},   {"Body_Y", "body_y", 2.0F},     {"y", "body_y", 2.0F},
        {"-z", "body_z", -3.0F},      {"BODY Z", "body_z", 3.0F},
    };
    for (const auto& c : cases) {
        FakeImu imu;
        imu.setYawRateAxisMode("body_y");  // something else first: every text must overwrite it
        imu.setYawRateAxisMode(c.text);
        EXPECT_EQ(imu.getYawRateAxisModeName(), c.name) << '"' << c.text << '"';
        EXPECT_EQ(imu.getYawRate(), c.rate) << '"' << c.text << '"';
    }
}

TEST(IIMU, UnknownTextsThrowAndKeepTheMode) {
    // Rejected: an unknown axis name, a doubled minus, text with a leading or trailing space, and
    // byte strings that match no form.
    const std::string bad[] = {"roll", "--x", "body_w", " x", "x ", std::string("\xC3\x84x"), std::string("\xFF")};
    for (const auto& text : bad) {
        FakeImu imu;
        imu.setYawRateAxisMode("-y");
        try {
            imu.setYawRateAxisMode(text);
            ADD_FAILURE() << "accepted '" << text << "'";
        } catch (const std::invalid_argument& e) {
            // The message quotes the input verbatim and lists the four accepted forms, each with
            // an optional minus.
            EXPECT_EQ(std::string(e.what()), "Invalid turn axis mode '" + text +
                                                 "'. Expected one of: [-]world_z, [-]body_x, [-]body_y, [-]body_z");
        }
        // "-y" was set before the failed call, so the mode stays body_y and the rate -2.
        EXPECT_EQ(imu.getYawRateAxisModeName(), "body_y");
        EXPECT_EQ(imu.getYawRate(), -2.0F);
    }
}

}  // namespace
