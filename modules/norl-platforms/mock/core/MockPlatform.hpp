#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "foundation/api.hpp"
#include "norl-map/WorldMap.hpp"
#include "norl-sim/SimWorld.hpp"
#include "norl-util/fork_safe.hpp"
#include "norl-util/normal_noise.hpp"
#include "norl-util/spin_lock.hpp"

namespace platform::mock::core {

enum class MotorDir : std::uint8_t { Off = 0, Reverse = 1, Forward = 2 };
enum class ServoMode : std::uint8_t { FullyDisabled = 0, Disabled = 1, Enabled = 2 };

// The simulated robot hardware: one object per process holding what the co-processor
// would hold per port, with Gaussian noise on the readings and a small motor model.
// Every device class of every module reaches the same object through instance().
class TAVRIN_API MockPlatform {
public:
    struct MotorState {
        MotorDir dir = MotorDir::Off;
        std::uint32_t value = 0;  // percent * 4 for power commands, raw magnitude for velocities
        float position = 0.0F;    // encoder ticks
        float bemf = 0.0F;        // back-EMF units
    };

    struct ServoState {
        ServoMode mode = ServoMode::Disabled;
        std::uint16_t position = 1500;
    };

    static MockPlatform& instance();

    MockPlatform(const MockPlatform&) = delete;
    MockPlatform& operator=(const MockPlatform&) = delete;

    bool init();
    bool update();
    void updateMotorSimulation();  // caller holds the state lock

    void setMotor(std::uint8_t port, MotorDir dir, std::uint32_t value);
    // Why every motor command is taken as Off: the final stop of a process that is ending,
    // or, for as long as Python prints it, an uncaught exception that ends the program.
    enum class Hold : unsigned { finalStop = 1U, failurePrint = 2U };
    // Sends Off to every motor port and from then on, until the hold is released, takes every
    // motor command as Off, so that a thread still at work (a daemon thread inside a tuning
    // run, the program's control loop) cannot start a motor again; with a world attached, not
    // even a command that was under way as the stop came. The final stop is never released.
    void holdMotorsOff(Hold why = Hold::finalStop);
    void releaseMotors(Hold why);
    int motorCommandToSignedPercent(MotorDir dir, std::uint32_t value) const;
    void setMotorVelocity(std::uint8_t port, int velocity);
    float getBemf(std::uint8_t port) const;
    int getMotorPosition(std::uint8_t port) const;

    void setServo(std::uint8_t port, ServoMode mode, std::uint16_t position);

    std::uint16_t getAnalog(std::uint8_t port) const;
    float addNoise(float value) const;
    bool getDigital(std::uint8_t port) const;
    std::uint16_t getDigitalRaw() const;

    float getGyroX() const;
    float getGyroY() const;
    float getGyroZ() const;
    float getAccelX() const;
    float getAccelY() const;
    float getAccelZ() const;
    float getMagX() const;
    float getMagY() const;
    float getMagZ() const;

    std::uint32_t getLastUpdateUs() const;

    void setAnalogValue(std::uint8_t port, std::uint16_t value);
    void setDigitalValue(std::uint8_t port, bool on);
    void setIMUValues(float gx, float gy, float gz, float ax, float ay, float az, float mx, float my, float mz);

    // --- Simulated world and auto-tick -------------------------------------------------
    // A clock source returns seconds as a double. It is read with the sim lock held, so it
    // must not call the platform's world operations.
    using ClockSource = std::function<double()>;

    // Seconds on the monotonic clock since this clock was first read.
    static double steadyClockSeconds();

    // Throws std::invalid_argument for a start pose that is not finite; the world
    // attached before then stays.
    void configureSim(const norl::sim::RobotConfig& robot, const norl::sim::SimMotorMap& motors,
                      norl::map::WorldMap worldMap, const norl::sim::Pose2D& start);
    void detachSim();
    bool hasSim() const;
    // Unserialised access for native code that sets the world up (sensors); valid until
    // detachSim or the next configureSim. Use it only while no other thread uses the world.
    norl::sim::SimWorld* sim();
    norl::sim::Pose2D simPose() const;
    norl::sim::Pose2D simRelativePose() const;  // in the frame of the origin
    void resetSimOrigin();
    float simYawRate() const;
    void tickSim(float dt);

    void setAutoTickEnabled(bool on);
    bool isAutoTickEnabled() const;
    // An empty callable restores the default clock. The clock is installed only after its
    // first reading succeeded; what that reading throws reaches the caller.
    void setClockSource(ClockSource clock);
    void setAutoTickMaxStep(float seconds);  // ignored unless greater than 0
    void autoTickIfEnabled();

    // Snapshots of one slot, for native code and tests that inspect the hardware state.
    MotorState motorState(std::uint8_t port) const;
    ServoState servoState(std::uint8_t port) const;

    static constexpr std::uint8_t kMotorPorts = 4;
    static constexpr std::uint8_t kServoPorts = 4;
    static constexpr std::uint8_t kAnalogPorts = 6;
    static constexpr std::uint8_t kDigitalPorts = 16;

private:
    MockPlatform();
    ~MockPlatform();

    float drawLocked() const;  // one draw from the noise source; caller holds the state lock
    float noisyLocked(float stored) const { return stored + drawLocked(); }

    // Held only for a few stores or noise draws. Both locks are held across fork, so a
    // forked child finds them free and what they guard whole.
    using StateLock = norl::util::ForkSafe<norl::util::SpinLock>;
    using SimLock = norl::util::ForkSafe<std::mutex>;

    // The world branches of the device operations check this before they take the sim
    // lock, so without a world they never touch it. Written under the sim lock.
    bool worldAttached() const { return simAttached_.load(std::memory_order_acquire); }

    mutable StateLock stateMutex_;
    std::array<MotorState, kMotorPorts> motors_{};
    unsigned motorsHeldOff_ = 0;  // the Hold values that stand
    std::array<ServoState, kServoPorts> servos_{};
    std::array<std::uint16_t, kAnalogPorts> analogValues_{};
    std::uint16_t digitalWord_ = 0;
    mutable norl::util::Mt19937 rng_;
    norl::util::NormalNoise noise_{0.0F, 0.01F};
    float gyro_[3] = {0.0F, 0.0F, 0.0F};
    float accel_[3] = {0.0F, 0.0F, 9.81F};
    float mag_[3] = {0.0F, 0.0F, 1.0F};
    std::chrono::steady_clock::time_point createdAt_;

    void autoTickLocked() const;  // one auto-tick step; caller holds the sim lock

    // The sim lock guards the members below; it is never held together with the state lock.
    mutable SimLock simMutex_;
    unsigned worldMotorsHeldOff_ = 0;  // the world's copy of motorsHeldOff_
    std::unique_ptr<norl::sim::SimWorld> sim_;
    std::atomic<bool> simAttached_{false};  // sim_ is set
    norl::sim::Pose2D simOrigin_{};
    bool autoTickEnabled_ = false;
    ClockSource clock_{&MockPlatform::steadyClockSeconds};
    mutable double lastClock_ = 0.0;
    float autoTickMaxStep_ = 0.05F;
};

}  // namespace platform::mock::core
