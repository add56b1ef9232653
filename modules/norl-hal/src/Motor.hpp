#pragma once

#include <chrono>

#include "foundation/api.hpp"
#include "foundation/records.hpp"
#include "norl-hal/src/IMotor.hpp"
#include "norl-hal/src/PortRegistry.hpp"

namespace norl::hal::motor {

// A motor on a port (0 to 4) of the mock platform; the platform acts on ports 0 to 3.
class TAVRIN_API Motor : public IMotor {
public:
    Motor(int port, bool inverted, const foundation::MotorCalibration& calibration);
    ~Motor() override;

    Motor(const Motor&) = delete;
    Motor& operator=(const Motor&) = delete;

    void setSpeed(int percent) override;
    void setVelocity(int velocity) override;
    void moveToPosition(int velocity, int goalPosition) override;
    void moveRelative(int velocity, int deltaPosition) override;
    int getPosition() const override;
    int getBemf() const override;
    bool isDone() const override;
    void brake() override;
    void off() override;
    void resetPositionCounter() override;
    const foundation::MotorCalibration& getCalibration() const override;
    void setCalibration(const foundation::MotorCalibration& calibration) override;
    int getPort() const override;
    bool isInverted() const override;
    void setFirmwarePidGains(float kp, float ki, float kd) override;
    void getLastFirmwarePidGains(float& kp, float& ki, float& kd) const override;

    // A first-order back-EMF response that replaces the platform reading: after each
    // setVelocity the reading rises from 0 towards steadyState with time constant tauS.
    void setSimulatedBemfResponse(int steadyState, double tauS);
    void clearSimulatedBemfResponse();

    // Sends Off to every port, then logs "Mock Motor disableAll executed".
    static void disableAll();
    // The two halves of disableAll, for callers that must know when the ports are off
    // before the line is logged; the line is dropped rather than waited for when
    // waitForLog is false (standard error may be a full pipe).
    static void sendOffToAllPorts();
    // sendOffToAllPorts for the final stop of a process that is ending: every later motor
    // command of the process is taken as Off.
    static void holdAllPortsOff();
    // sendOffToAllPorts while Python prints an uncaught exception that ends the program: every
    // motor command is taken as Off until releaseAllPortsAfterPrint.
    static void holdAllPortsOffForPrint();
    static void releaseAllPortsAfterPrint();
    static void logDisableAll(bool waitForLog);
    static void enableAll();

    static void registerMotorPort(int port);
    static void unregisterMotorPort(int port);

    // Throws std::invalid_argument with the first failed rule.
    static void validateCalibration(const foundation::MotorCalibration& calibration);

    static PortRegistry registry_;

private:
    int port_;
    bool inverted_;
    foundation::MotorCalibration calibration_;
    bool simBemfEnabled_ = false;
    int simBemfSteadyState_ = 0;
    double simBemfTauS_ = 0.1;
    std::chrono::steady_clock::time_point simBemfStart_{};
    float lastKp_ = 0.0F;
    float lastKi_ = 0.0F;
    float lastKd_ = 0.0F;
};

}  // namespace norl::hal::motor
