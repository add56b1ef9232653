/*
 * Calibrates a group of IR sensors after validating the duration and putting the screen on the
 * calibration setting. It then either loads each sensor's stored thresholds or samples all sensors
 * for the given time and calibrates each from its own list, stopping at the first failure. The
 * resulting thresholds are written to the calibration store per sensor and reported in a confirm
 * message. The screen gets readData before sampling and retrying on failure.
 */
#include "norl-albedo/src/IRSensorCalibration.hpp"

#include <chrono>
#include <cstdint>
#include <cmath>
#include <locale>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "foundation/logging.hpp"
#include "norl-calibration-store/src/CalibrationStore.hpp"
#include "norl-screen-render/ScreenRender.hpp"

namespace norl::sensors::ir {
namespace {

using calibration_store::CalibrationStore;
using calibration_store::CalibrationType;
using hal::screen_render::ScreenRender;
using Clock = std::chrono::steady_clock;

constexpr const char* kSource = "modules/norl-albedo/src/IRSensorCalibration";
// The pause follows every single reading, so one pass over n sensors takes at least n x 10 ms.
constexpr auto kSamplePause = std::chrono::milliseconds(10);

// Builds the store key per sensor: set "lab" on port 3 becomes "lab_port3".
std::string setNameFor(const std::string& setName, const IRSensor& sensor) {
    return setName + "_port" + std::to_string(sensor.getPort());
}

// Negative finite durations pass here and later take no readings, while NaN and both infinities
// fail isfinite. The classic locale keeps the number in the message free of the global locale's
// formatting.
void checkDuration(float durationSeconds) {
    if (!std::isfinite(durationSeconds) || durationSeconds > IRSensorCalibration::kMaxDurationSeconds) {
        std::ostringstream text;
        text.imbue(std::locale::classic());
        text << "durationSeconds must be finite and at most " << IRSensorCalibration::kMaxDurationSeconds
             << " seconds, got " << durationSeconds;
        throw std::invalid_argument(text.str());
    }
}

}  // namespace

std::string IRSensorCalibration::readDataMessage() { return R"({"type":"IR","state":"readData"})"; }

std::string IRSensorCalibration::retryingMessage() { return R"({"type":"IR","state":"retrying"})"; }

// The stream's default six significant digits apply, so 1234567 prints as 1.23457e+06. An empty
// list gives "sensors":[].
std::string IRSensorCalibration::confirmMessage(const std::vector<IRSensor*>& sensors) {
    std::ostringstream text;
    text.imbue(std::locale::classic());
    text << R"({"type":"IR","state":"confirm","sensors":[)";
    for (std::size_t i = 0; i < sensors.size(); ++i) {
        if (i != 0) {
            text << ',';
        }
        text << R"({"black_thresh":)" << sensors[i]->blackThreshold << R"(,"white_thresh":)"
             << sensors[i]->whiteThreshold << '}';
    }
    text << "]}";
    return text.str();
}

std::vector<std::vector<float>> IRSensorCalibration::collectValues(const std::vector<IRSensor*>& sensors,
                                                                   float durationSeconds) {
    checkDuration(durationSeconds);
    std::vector<std::vector<float>> values(sensors.size());
    const auto start = Clock::now();
    logging::info(kSource, "Collecting Sensor Values");
    // Truncated towards zero. A duration of 0 or less, however large its size, takes no
    // readings: the deadline is the start itself, so no negative span is ever converted.
    auto deadline = start;
    if (durationSeconds > 0.0F) {
        deadline += std::chrono::milliseconds(static_cast<std::int64_t>(durationSeconds * 1000.0F));
    }

    // With no sensors the call still sleeps until the deadline rather than returning at once, then
    // hands back an empty outer list.
    if (sensors.empty()) {
        std::this_thread::sleep_until(deadline);
        return values;
    }
    // The deadline is checked only between passes. Every pass therefore reads every sensor and all
    // lists end the same length, though the last pass may finish after the deadline.
    while (Clock::now() < deadline) {
        for (std::size_t i = 0; i < sensors.size(); ++i) {
            values[i].push_back(static_cast<float>(sensors[i]->read()));
            std::this_thread::sleep_for(kSamplePause);
        }
    }
    return values;
}

bool IRSensorCalibration::calibrateSensors(const std::vector<IRSensor*>& sensors, float durationSeconds, bool usePre,
                                           const std::string& set_name) {
    // This check runs before anything reaches the screen, so a bad duration throws with no message
    // sent. That holds even with usePre, where the duration is otherwise unused.
    checkDuration(durationSeconds);
    ScreenRender& screen = ScreenRender::instance();
    screen.setCurrentScreenSetting("calibrate_sensors");
    const CalibrationStore& store = CalibrationStore::instance();

    if (usePre) {
        for (IRSensor* sensor : sensors) {
            const auto stored = store.getReadings(CalibrationType::IR, setNameFor(set_name, *sensor));
            // Index 1 of the stored readings is passed as black and index 0 as white.
            sensor->setCalibration(stored[1], stored[0]);
        }
    } else {
        screen.sendState(readDataMessage());
        const auto values = collectValues(sensors, durationSeconds);
        // The outer list has one entry per sensor, so it is empty only for an empty sensor list.
        if (values.empty()) {
            logging::warn(kSource, "No sensor values collected.");
            return false;
        }
        for (std::size_t i = 0; i < sensors.size(); ++i) {
            // Earlier sensors keep their new thresholds, later ones keep their old ones, and
            // nothing is stored.
            if (!sensors[i]->calibrate(values[i])) {
                logging::warn(kSource, "Retrying...");
                screen.sendState(retryingMessage());
                return false;
            }
        }
    }

    logging::info(kSource, "All sensors calibrated successfully.");
    for (IRSensor* sensor : sensors) {
        try {
            store.storeReading(sensor->blackThreshold, sensor->whiteThreshold, CalibrationType::IR,
                               setNameFor(set_name, *sensor));
        } catch (const calibration_store::NotWritableError& e) {
            // Stored thresholds are in use already; a robot run from a read-only place
            // keeps them without rewriting the file. New thresholds must be kept.
            if (!usePre) {
                throw;
            }
            logging::warn(kSource, "Stored thresholds set; the calibration file was not rewritten: {}", e.what());
            // Leaving after the first refused write logs a single warning, and the confirm message
            // still goes out.
            break;
        }
    }
    screen.sendState(confirmMessage(sensors));
    return true;
}

}  // namespace norl::sensors::ir
