#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace norl::hal::imu {

// The inertial-measurement interface. Every module that uses it shares this layout
// (virtual table, then the yaw-rate axis mode, then its sign): the yaw-rate operations
// below are inline and read the two members directly.
class IIMU {
public:
    enum class YawRateAxisMode : std::int32_t { WorldZ = 0, BodyX = 1, BodyY = 2, BodyZ = 3 };

    virtual ~IIMU() = default;

    // Three arrays of three floats each (x, y, z).
    virtual void read(float* accel, float* gyro, float* mag) = 0;
    virtual void calibrate() = 0;
    virtual float getHeading() = 0;                     // radians
    virtual void getAngularVelocity(float* xyz) = 0;    // rad/s
    virtual void getLinearAcceleration(float* xyz) = 0;
    virtual void getIntegratedVelocity(float* xyz) = 0;  // m/s
    virtual void resetIntegratedVelocity() = 0;
    virtual bool waitForReady(int timeoutMs) = 0;

    // The angular rate about the configured axis, times the configured sign.
    float getYawRate() {
        float rates[3] = {0.0F, 0.0F, 0.0F};
        getAngularVelocity(rates);
        float rate = rates[2];
        if (yawRateAxisMode_ == YawRateAxisMode::BodyX) {
            rate = rates[0];
        } else if (yawRateAxisMode_ == YawRateAxisMode::BodyY) {
            rate = rates[1];
        }
        return rate * yawRateSign_;
    }

    // Accepts "[-]world_z" (also "yaw", "heading" or empty), "[-]body_x" (or "x"),
    // "[-]body_y" (or "y") and "[-]body_z" (or "z"), in any ASCII case, with blanks or
    // '-' in place of '_'. A leading '-' negates the rate. On an unknown text
    // std::invalid_argument is thrown and nothing changes.
    void setYawRateAxisMode(const std::string& mode) {
        std::string text = mode;
        float sign = 1.0F;
        if (!text.empty() && text.front() == '-') {
            sign = -1.0F;
            text.erase(0, 1);
        }
        for (char& c : text) {
            if (c == ' ' || c == '-') {
                c = '_';
            } else if (c >= 'A' && c <= 'Z') {
                c = static_cast<char>(c - 'A' + 'a');
            }
        }
        YawRateAxisMode parsed;
        if (text.empty() || text == "yaw" || text == "heading" || text == "world_z") {
            parsed = YawRateAxisMode::WorldZ;
        } else if (text == "x" || text == "body_x") {
            parsed = YawRateAxisMode::BodyX;
        } else if (text == "y" || text == "body_y") {
            parsed = YawRateAxisMode::BodyY;
        } else if (text == "z" || text == "body_z") {
            parsed = YawRateAxisMode::BodyZ;
        } else {
            throw std::invalid_argument("Invalid turn axis mode '" + mode +
                                        "'. Expected one of: [-]world_z, [-]body_x, [-]body_y, [-]body_z");
        }
        yawRateAxisMode_ = parsed;
        yawRateSign_ = sign;
    }

    // The axis only; the sign is not part of the name.
    std::string getYawRateAxisModeName() const {
        switch (yawRateAxisMode_) {
            case YawRateAxisMode::BodyX: return "body_x";
            case YawRateAxisMode::BodyY: return "body_y";
            case YawRateAxisMode::BodyZ: return "body_z";
            case YawRateAxisMode::WorldZ: break;
        }
        return "world_z";
    }

protected:
    YawRateAxisMode yawRateAxisMode_ = YawRateAxisMode::WorldZ;
    float yawRateSign_ = 1.0F;
};

}  // namespace norl::hal::imu
