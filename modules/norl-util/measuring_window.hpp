#pragma once

namespace norl::util {

// The time a rate of change is measured over, gathered from a control loop's time steps. A
// step shorter than half the step before it (the one right after a late wake-up, a call
// microseconds after the previous one) is joined to the next, so a rate is always a change
// over the real time it took and never quantisation divided by almost nothing. No loop period
// is needed, and after one long step (a pause) only the next step is joined.
class MeasuringWindow {
public:
    // Adds a time step (seconds, positive) and returns the time to measure the change since
    // the last measurement over, or 0 while this step is joined to the next.
    double add(double dt) {
        gathered_ += dt;
        const bool measure = gathered_ >= 0.5 * previousStep_;
        previousStep_ = dt;
        if (!measure) {
            return 0.0;
        }
        const double window = gathered_;
        gathered_ = 0.0;
        return window;
    }

    // Starts over from a measurement just taken after a step of `lastStep` seconds (0: the next
    // step is measured whatever its length).
    void restart(double lastStep = 0.0) {
        gathered_ = 0.0;
        previousStep_ = lastStep;
    }

private:
    double gathered_ = 0.0;
    double previousStep_ = 0.0;
};

}  // namespace norl::util
