/*
 * Stands in for the robot controller as one process-wide object. It keeps motor, servo, analog,
 * digital and IMU state under stateMutex_. When a simulated world is attached, it forwards motor
 * commands to it and answers back-EMF, motor positions, analog readings and yaw rate from it under
 * simMutex_. Each method here takes the two locks one after the other and never holds both at
 * once. Motor holds are bitmasks of reasons kept on both sides, and any set bit turns motor
 * commands into off. With auto-tick enabled, reads that touch the world first advance it by the
 * time elapsed on an injectable clock, capped per tick.
 */
#include "norl-platforms/mock/core/MockPlatform.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "norl-sim/collision.hpp"
#include "norl-util/saturate.hpp"

namespace platform::mock::core {
namespace {

// Seeds the noise generator from the steady clock, so noisy readings differ from run to run.
std::uint32_t monotonicSeed() {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::steady_clock::now().time_since_epoch());
    // Only the low 32 bits of the nanosecond count are kept for the seed.
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(ns.count()) & 0xFFFFFFFFU);
}

}  // namespace

// Never destroyed: threads that outlive the interpreter (daemon threads inside native
// calls) and the exit work that stops the motors use it until the process is gone.
MockPlatform& MockPlatform::instance() {
    // Allocated once and never deleted, so no destructor runs at exit.
    static MockPlatform* const platform = new MockPlatform;
    return *platform;
}

MockPlatform::MockPlatform() : rng_(monotonicSeed()), createdAt_(std::chrono::steady_clock::now()) {
    // Analog ports start at 512, inside the 0–1023 range that reads are clamped to.
    analogValues_.fill(512);
}

MockPlatform::~MockPlatform() = default;

// Has nothing to set up; it only takes the state lock and reports success.
bool MockPlatform::init() {
    std::lock_guard<StateLock> lock(stateMutex_);
    return true;
}

bool MockPlatform::update() {
    std::lock_guard<StateLock> lock(stateMutex_);
    // Steps only the built-in motor model, not the world, which moves only through auto-tick or
    // tickSim.
    updateMotorSimulation();
    return true;
}

// Built-in motor model: value 200 forward gives s = 0.5, so the position grows by 0.05 per update
// and back-EMF is 6 plus half a noise draw. Off ports keep their position and read 0 back-EMF.
void MockPlatform::updateMotorSimulation() {
    for (MotorState& slot : motors_) {
        if (slot.dir == MotorDir::Off) {
            slot.bemf = 0.0F;
            continue;
        }
        float s = static_cast<float>(slot.value) / 400.0F;
        // Any direction other than Forward, that is Reverse, counts as negative.
        if (slot.dir != MotorDir::Forward) {
            s = -s;
        }
        slot.position += 0.1F * s;
        slot.bemf = 12.0F * s + 0.5F * drawLocked();
    }
}

void MockPlatform::setMotor(std::uint8_t port, MotorDir dir, std::uint32_t value) {
    // Out-of-range ports are ignored without error.
    if (port >= kMotorPorts) {
        return;
    }
    {
        std::lock_guard<StateLock> lock(stateMutex_);
        // A held platform stores off, whatever was asked.
        if (motorsHeldOff_ != 0) {
            dir = MotorDir::Off;
            value = 0;
        }
        motors_[port].dir = dir;
        motors_[port].value = value;
    }
    // The state lock is released before the world is reached, so the two locks are never held
    // together.
    if (!worldAttached()) {
        return;
    }
    std::lock_guard<std::mutex> simLock(simMutex_);
    if (sim_) {
        // A command stored before the final stop may arrive here after it.
        sim_->setMotorCommand(port, worldMotorsHeldOff_ != 0 ? 0 : motorCommandToSignedPercent(dir, value));
    }
}

// Sets the reason's bit in both masks, then commands every port off through setMotor, so the world
// also receives zero.
void MockPlatform::holdMotorsOff(Hold why) {
    const auto reason = static_cast<unsigned>(why);
    {
        std::lock_guard<StateLock> lock(stateMutex_);
        motorsHeldOff_ |= reason;
    }
    // The world is held off too, under its own lock (it is attached or detached under it).
    {
        std::lock_guard<std::mutex> simLock(simMutex_);
        worldMotorsHeldOff_ |= reason;
    }
    // Runs after both masks are set, so these calls and any later ones are forced off.
    for (std::uint8_t port = 0; port < kMotorPorts; ++port) {
        setMotor(port, MotorDir::Off, 0);
    }
}

// Clears only this reason's bit; other reasons keep the motors held, and nothing restarts until
// the next command arrives.
void MockPlatform::releaseMotors(Hold why) {
    const auto reason = static_cast<unsigned>(why);
    {
        std::lock_guard<std::mutex> simLock(simMutex_);
        worldMotorsHeldOff_ &= ~reason;
    }
    std::lock_guard<StateLock> lock(stateMutex_);
    motorsHeldOff_ &= ~reason;
}

int MockPlatform::motorCommandToSignedPercent(MotorDir dir, std::uint32_t value) const {
    // The command is in quarters of a percent: value 400 gives 100, and Reverse gives −100.
    const auto percent = static_cast<std::int64_t>(value / 4U);
    switch (dir) {
        case MotorDir::Forward: return norl::util::saturateInt<int>(percent);
        case MotorDir::Reverse: return norl::util::saturateInt<int>(-percent);
        case MotorDir::Off: break;
    }
    return 0;
}

// The sign of velocity picks the stored direction and its magnitude becomes the value, so −300
// stores Reverse with 300.
void MockPlatform::setMotorVelocity(std::uint8_t port, int velocity) {
    if (port >= kMotorPorts) {
        return;
    }
    {
        std::lock_guard<StateLock> lock(stateMutex_);
        if (motorsHeldOff_ != 0) {
            velocity = 0;
        }
        // The magnitude is taken in 64 bits: the magnitude of INT_MIN does not fit an int.
        const auto wide = static_cast<std::int64_t>(velocity);
        motors_[port].dir = velocity > 0 ? MotorDir::Forward : (velocity < 0 ? MotorDir::Reverse : MotorDir::Off);
        motors_[port].value = static_cast<std::uint32_t>(wide < 0 ? -wide : wide);
    }
    if (!worldAttached()) {
        return;
    }
    std::lock_guard<std::mutex> simLock(simMutex_);
    if (sim_) {
        sim_->setMotorVelocityCommand(port, worldMotorsHeldOff_ != 0 ? 0 : velocity);
    }
}

// A world answer wins; otherwise the built-in model's back-EMF is returned.
float MockPlatform::getBemf(std::uint8_t port) const {
    if (port >= kMotorPorts) {
        return 0.0F;
    }
    // The atomic flag avoids locking when no world exists; sim_ is checked again under the lock
    // because a detach can come in between.
    if (worldAttached()) {
        std::lock_guard<std::mutex> simLock(simMutex_);
        if (sim_) {
            return static_cast<float>(sim_->motorBemf(port));
        }
    }
    std::lock_guard<StateLock> lock(stateMutex_);
    return motors_[port].bemf;
}

int MockPlatform::getMotorPosition(std::uint8_t port) const {
    if (port >= kMotorPorts) {
        return 0;
    }
    if (worldAttached()) {
        std::lock_guard<std::mutex> simLock(simMutex_);
        if (sim_) {
            return sim_->motorPositionTicks(port);
        }
    }
    std::lock_guard<StateLock> lock(stateMutex_);
    // The float position is rounded and saturated into int range.
    return norl::util::saturatingCast<int>(motors_[port].position, /*round=*/true);
}

// Servos are only recorded; nothing reads them back into the world.
void MockPlatform::setServo(std::uint8_t port, ServoMode mode, std::uint16_t position) {
    if (port >= kServoPorts) {
        return;
    }
    std::lock_guard<StateLock> lock(stateMutex_);
    servos_[port].mode = mode;
    servos_[port].position = position;
}

std::uint16_t MockPlatform::getAnalog(std::uint8_t port) const {
    if (port >= kAnalogPorts) {
        return 0;
    }
    // Reading an analog port can advance the world by the elapsed clock time.
    if (worldAttached()) {  // auto-tick steps only with a world
        std::lock_guard<std::mutex> simLock(simMutex_);
        autoTickLocked();
        if (sim_) {
            // The world may have no reading for a port; the stored value is used then.
            if (const auto reading = sim_->readAnalog(port)) {
                return *reading;
            }
        }
    }
    std::lock_guard<StateLock> lock(stateMutex_);
    // Stored value plus up to ten times a noise draw: 512 with a draw of 0.3 reads 515, clamped to
    // 0–1023.
    const float reading = static_cast<float>(analogValues_[port]) + 10.0F * drawLocked();
    return static_cast<std::uint16_t>(std::clamp(reading, 0.0F, 1023.0F));
}

float MockPlatform::addNoise(float value) const {
    std::lock_guard<StateLock> lock(stateMutex_);
    return noisyLocked(value);
}

bool MockPlatform::getDigital(std::uint8_t port) const {
    if (port >= kDigitalPorts) {
        return false;
    }
    std::lock_guard<StateLock> lock(stateMutex_);
    // Port n is bit n of the 16-bit word.
    return ((digitalWord_ >> port) & 1U) != 0;
}

std::uint16_t MockPlatform::getDigitalRaw() const {
    std::lock_guard<StateLock> lock(stateMutex_);
    return digitalWord_;
}

// Expands into a getter that locks the state and applies noisyLocked to the stored IMU component.
#define TAVRIN_NOISY_GETTER(name, member)           \
    float MockPlatform::name() const {              \
        std::lock_guard<StateLock> lock(stateMutex_); \
        return noisyLocked(member);                 \
    }

TAVRIN_NOISY_GETTER(getGyroX, gyro_[0])
TAVRIN_NOISY_GETTER(getGyroY, gyro_[1])
TAVRIN_NOISY_GETTER(getAccelX, accel_[0])
TAVRIN_NOISY_GETTER(getAccelY, accel_[1])
TAVRIN_NOISY_GETTER(getAccelZ, accel_[2])
TAVRIN_NOISY_GETTER(getMagX, mag_[0])
TAVRIN_NOISY_GETTER(getMagY, mag_[1])
TAVRIN_NOISY_GETTER(getMagZ, mag_[2])

#undef TAVRIN_NOISY_GETTER

float MockPlatform::getGyroZ() const {
    // Only yaw rate comes from the world; the other IMU axes always read stored values.
    bool fromWorld = false;
    float worldRate = 0.0F;
    if (worldAttached()) {  // auto-tick steps only with a world
        std::lock_guard<std::mutex> simLock(simMutex_);
        autoTickLocked();
        if (sim_) {
            fromWorld = true;
            worldRate = sim_->yawRate();
        }
    }
    std::lock_guard<StateLock> lock(stateMutex_);
    // Noise is added under the state lock after the world lock has been released, to the world
    // rate or to the stored value.
    return noisyLocked(fromWorld ? worldRate : gyro_[2]);
}

// Counts microseconds since construction, kept to 32 bits, so it wraps after about 71.6 minutes.
std::uint32_t MockPlatform::getLastUpdateUs() const {
    const auto elapsed = std::chrono::steady_clock::now() - createdAt_;
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count();
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(us) & 0xFFFFFFFFU);
}

void MockPlatform::setAnalogValue(std::uint8_t port, std::uint16_t value) {
    if (port >= kAnalogPorts) {
        return;
    }
    std::lock_guard<StateLock> lock(stateMutex_);
    // Values above 1023 are stored as 1023.
    analogValues_[port] = std::min<std::uint16_t>(value, 1023);
}

void MockPlatform::setDigitalValue(std::uint8_t port, bool on) {
    if (port >= kDigitalPorts) {
        return;
    }
    // Port 3 gives mask 0x0008; on sets that bit and off clears it.
    const auto bit = static_cast<std::uint16_t>(1U << port);
    std::lock_guard<StateLock> lock(stateMutex_);
    digitalWord_ = static_cast<std::uint16_t>(on ? (digitalWord_ | bit) : (digitalWord_ & ~bit));
}

// Stored values are returned through the noisy getters; getGyroZ uses gz only when no world
// answers.
void MockPlatform::setIMUValues(float gx, float gy, float gz, float ax, float ay, float az, float mx, float my, float mz) {
    std::lock_guard<StateLock> lock(stateMutex_);
    gyro_[0] = gx;
    gyro_[1] = gy;
    gyro_[2] = gz;
    accel_[0] = ax;
    accel_[1] = ay;
    accel_[2] = az;
    mag_[0] = mx;
    mag_[1] = my;
    mag_[2] = mz;
}

// Returns a copy taken under the lock; an out-of-range port gives a default state.
MockPlatform::MotorState MockPlatform::motorState(std::uint8_t port) const {
    if (port >= kMotorPorts) {
        return {};
    }
    std::lock_guard<StateLock> lock(stateMutex_);
    return motors_[port];
}

MockPlatform::ServoState MockPlatform::servoState(std::uint8_t port) const {
    if (port >= kServoPorts) {
        return {};
    }
    std::lock_guard<StateLock> lock(stateMutex_);
    return servos_[port];
}

// Every call in this file runs with stateMutex_ held, which guards the generator and the
// distribution.
float MockPlatform::drawLocked() const { return noise_(rng_); }

// --- Simulated world and auto-tick ---------------------------------------------------

double MockPlatform::steadyClockSeconds() {
    // The epoch is fixed at the first call, so the default clock reads seconds since then.
    static const auto epoch = std::chrono::steady_clock::now();  // first reading, thread-safe
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - epoch).count();
}

void MockPlatform::configureSim(const norl::sim::RobotConfig& robot, const norl::sim::SimMotorMap& motors,
                                norl::map::WorldMap worldMap, const norl::sim::Pose2D& start) {
    // The whole replacement happens under simMutex_, so readers see either the old world or the
    // new one.
    std::lock_guard<std::mutex> lock(simMutex_);
    // Built aside first: a refused start pose leaves the attached world as it was.
    auto world = std::make_unique<norl::sim::SimWorld>();
    world->configure(robot, motors);
    world->setMap(std::move(worldMap));
    world->setPose(start);
    sim_ = std::move(world);
    // The origin becomes the start pose, so relative readings begin at zero.
    simOrigin_ = start;
    // Release ordering makes the new sim_ visible to any thread that sees the flag set.
    simAttached_.store(true, std::memory_order_release);
}

void MockPlatform::detachSim() {
    std::lock_guard<std::mutex> lock(simMutex_);
    sim_.reset();
    simAttached_.store(false, std::memory_order_release);
}

bool MockPlatform::hasSim() const {
    std::lock_guard<std::mutex> lock(simMutex_);
    return sim_ != nullptr;
}

// Returns the raw world without locking; it is destroyed by the next detachSim or configureSim.
norl::sim::SimWorld* MockPlatform::sim() { return sim_.get(); }

norl::sim::Pose2D MockPlatform::simPose() const {
    std::lock_guard<std::mutex> lock(simMutex_);
    return sim_ ? sim_->pose() : norl::sim::Pose2D{};
}

// Rotates the world offset into the origin's frame: with origin (0, 0, π/2) and robot at (0, 10),
// dx = 0, dy = 10, c = 0 and s = 1, giving x = 10, y = 0, that is 10 ahead along the origin
// heading.
norl::sim::Pose2D MockPlatform::simRelativePose() const {
    std::lock_guard<std::mutex> lock(simMutex_);
    if (!sim_) {
        return {};
    }
    const norl::sim::Pose2D& p = sim_->pose();
    const float dx = p.x - simOrigin_.x;
    const float dy = p.y - simOrigin_.y;
    const float c = std::cos(simOrigin_.theta);
    const float s = std::sin(simOrigin_.theta);
    return norl::sim::Pose2D{dx * c + dy * s, -dx * s + dy * c,
                             norl::sim::collision::wrapToPi(p.theta - simOrigin_.theta)};
}

// Without a world the origin is left as it was.
void MockPlatform::resetSimOrigin() {
    std::lock_guard<std::mutex> lock(simMutex_);
    if (sim_) {
        simOrigin_ = sim_->pose();
    }
}

float MockPlatform::simYawRate() const {
    std::lock_guard<std::mutex> lock(simMutex_);
    return sim_ ? sim_->yawRate() : 0.0F;
}

// Manual stepping works whether or not auto-tick is on.
void MockPlatform::tickSim(float dt) {
    std::lock_guard<std::mutex> lock(simMutex_);
    if (sim_) {
        sim_->tick(dt);
    }
}

// Takes the reference reading now, so time that passed while auto-tick was off is not applied on
// the first tick.
void MockPlatform::setAutoTickEnabled(bool on) {
    std::lock_guard<std::mutex> lock(simMutex_);
    autoTickEnabled_ = on;
    lastClock_ = clock_ ? clock_() : 0.0;
}

bool MockPlatform::isAutoTickEnabled() const {
    std::lock_guard<std::mutex> lock(simMutex_);
    return autoTickEnabled_;
}

// An empty clock selects the steady clock in seconds.
void MockPlatform::setClockSource(ClockSource clock) {
    ClockSource next = clock ? std::move(clock) : ClockSource(&MockPlatform::steadyClockSeconds);
    std::lock_guard<std::mutex> lock(simMutex_);
    // Installed only once its first reading succeeded: a clock that throws leaves the
    // current clock and its reference in place.
    const double first = next();
    clock_ = std::move(next);
    lastClock_ = first;
}

void MockPlatform::setAutoTickMaxStep(float seconds) {
    // The negated test also refuses NaN, not just zero and negatives.
    if (!(seconds > 0.0F)) {
        return;
    }
    std::lock_guard<std::mutex> lock(simMutex_);
    autoTickMaxStep_ = seconds;
}

void MockPlatform::autoTickIfEnabled() {
    std::lock_guard<std::mutex> lock(simMutex_);
    autoTickLocked();
}

// Called with simMutex_ held; lastClock_ changes even though the method is const.
void MockPlatform::autoTickLocked() const {
    if (!autoTickEnabled_ || !sim_ || !clock_) {
        return;
    }
    const double now = clock_();
    // Example: with a maximum step of 0.05 s and 0.2 s elapsed, the world advances 0.05 s and the
    // other 0.15 s is lost.
    const double dt = now - lastClock_;
    lastClock_ = now;
    // A clock that stands still or runs backwards skips the tick, but the reference still moves to
    // the new reading.
    if (dt > 0.0) {
        // Time beyond the maximum step is dropped, not carried over.
        sim_->tick(dt <= static_cast<double>(autoTickMaxStep_) ? static_cast<float>(dt) : autoTickMaxStep_);
    }
}

}  // namespace platform::mock::core
