/*
 * Fits a first-order-plus-dead-time plant to a step response, derives CHR PID gains from it, and
 * scores responses. The settled value is the mean of the last tenth of the record. The inflection
 * method fits a local parabola around each sample to find the steepest turning point and draws its
 * tangent. The rise-time method uses the 10 % and 63 % crossings instead. ISE, tail mean and peak
 * give scalar measures of a recorded response.
 */
#include "norl-autotune/src/identification.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace norl::autotune {

namespace {

// Mean of the measurements over the last tenth of the record (the settled value).
double steadyState(const StepResponseData& data) {
    const std::size_t n = data.times.size();
    // k0 = trunc(0.9·n): n=1000 averages samples 900..999, n=5 uses only sample 4, and n=0 gives
    // 0.0.
    const std::size_t k0 = static_cast<std::size_t>(std::max(0.0, std::trunc(0.9 * static_cast<double>(n))));
    double sum = 0.0;
    std::size_t count = 0;
    for (std::size_t k = k0; k < n && k < data.measured.size(); ++k) {
        sum += data.measured[k];
        ++count;
    }
    return count > 0 ? sum / static_cast<double>(count) : 0.0;
}

// A near-zero command yields gain 0, which every caller treats as unusable.
double staticGain(double ySteady, double command) { return std::fabs(command) > 1e-9 ? ySteady / command : 0.0; }

// Determinant of [[a,b,c],[d,e,f],[g,h,i]], expanded along the first row.
double det3(double a, double b, double c, double d, double e, double f, double g, double h, double i) {
    return a * (e * i - f * h) - b * (d * i - f * g) + c * (d * h - e * g);
}

}  // namespace

std::optional<PlantParams> identifyPlantInflection(const StepResponseData& data, double command) {
    const std::size_t n = data.times.size();
    if (n <= 8 || data.measured.size() < n) {
        return std::nullopt;
    }
    const double ySteady = steadyState(data);

    // Slope and curvature of a least-squares parabola through the 7 samples around each index.
    std::vector<double> slope(n, 0.0);
    std::vector<double> curvature(n, 0.0);
    // Windows span i-3..i+3, so i runs from 3 to n-4; edge samples keep slope and curvature 0.
    for (std::size_t i = 3; i + 4 <= n; ++i) {
        double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0, s4 = 0.0;
        double y0 = 0.0, y1 = 0.0, y2 = 0.0;
        for (std::size_t j = i - 3; j <= i + 3; ++j) {
            const double tau = data.times[j] - data.times[i];
            const double y = data.measured[j];
            const double tau2 = tau * tau;
            s0 += 1.0;
            s1 += tau;
            s2 += tau2;
            s3 += tau2 * tau;
            s4 += tau2 * tau2;
            y0 += y;
            y1 += tau * y;
            y2 += tau2 * y;
        }
        // Normal equations of y ≈ c0 + c1·τ + c2·τ² over the window, solved by Cramer's rule. c1
        // is the slope at τ=0 and 2·c2 the second derivative there. Repeated times can make the
        // matrix singular, and such a window is skipped.
        const double det = det3(s0, s1, s2, s1, s2, s3, s2, s3, s4);
        if (std::fabs(det) < 1e-30) {
            continue;
        }
        const double c1 = det3(s0, y0, s2, s1, y1, s3, s2, y2, s4) / det;
        const double c2 = det3(s0, s1, y0, s1, s2, y1, s2, s3, y2) / det;
        slope[i] = c1;
        curvature[i] = 2.0 * c2;
    }

    // The steepest point where the curvature changes sign; the earliest wins a tie.
    std::size_t chosen = 0;
    double best = 0.0;
    // Starting at 4 keeps i-1 on a fitted index. A strict sign change ignores zero curvature, and
    // the strict `>` keeps the earliest of equal slopes.
    for (std::size_t i = 4; i + 4 <= n; ++i) {
        if (curvature[i - 1] * curvature[i] < 0.0 && std::fabs(slope[i]) > best) {
            best = std::fabs(slope[i]);
            chosen = i;
        }
    }
    if (best == 0.0) {
        return std::nullopt;
    }
    const double s = slope[chosen];
    if (std::fabs(s) < 1e-12) {
        return std::nullopt;
    }
    const double ks = staticGain(ySteady, command);
    if (ks <= 0.0) {
        return std::nullopt;
    }

    // Tangent at the inflection: where it leaves zero and where it reaches the settled value.
    const double ti = data.times[chosen];
    const double yi = data.measured[chosen];
    // The tangent y = yi + s·(t − ti) meets 0 at ta and the settled value at tb. E.g. ti=0.2,
    // yi=50, s=500 and ySteady=100 give ta=0.1 and tb=0.3, so Tg=0.2.
    const double ta = ti - yi / s;
    const double tb = ti + (ySteady - yi) / s;
    PlantParams plant;
    plant.Ks = ks;
    plant.Tu = std::max(0.001, ta - data.times[0]);
    plant.Tg = std::max(0.001, tb - ta);
    plant.method = "inflection";
    return plant;
}

PlantParams identifyPlantRiseTime(const StepResponseData& data, double command) {
    const std::size_t n = std::min(data.times.size(), data.measured.size());
    const double ySteady = steadyState(data);
    const double amplitude = std::fabs(ySteady);
    // Thresholds apply to absolute values, so negative steps work too. The 63 % check runs only
    // after the 10 % crossing, possibly on the same sample; a missing crossing falls back to 0.01
    // s.
    const double low = 0.1 * amplitude;
    const double high = 0.63 * amplitude;

    bool found10 = false;
    bool found63 = false;
    double t10 = 0.0;
    double t63 = 0.0;
    for (std::size_t k = 0; k < n; ++k) {
        const double y = std::fabs(data.measured[k]);
        if (!found10 && y >= low) {
            found10 = true;
            t10 = data.times[k];
        }
        if (found10 && y >= high) {
            found63 = true;
            t63 = data.times[k];
            break;
        }
    }

    PlantParams plant;
    plant.Tu = found10 ? std::max(0.01, t10 - data.times[0]) : 0.01;
    plant.Tg = found63 && t63 > t10 ? std::max(0.01, t63 - t10) : 0.01;
    plant.Ks = staticGain(ySteady, command);
    plant.method = "rise_time";
    return plant;
}

foundation::PidGains computeChrGains(const PlantParams& plant, double kpScale, double kiScale, double kdScale) {
    if (plant.Ks <= 0.0 || plant.Tu <= 0.0 || plant.Tg <= 0.0) {
        return {};
    }
    // E.g. Ks=10, Tu=0.05, Tg=0.5 and scales 0.6/0.6/0.3 give kp=0.6, ki=0.72 and kd=0.015.
    const double kp = kpScale * plant.Tg / (plant.Tu * plant.Ks);
    if (!(kp > 0.0)) {
        return {};
    }
    return {kp, kp * kiScale / plant.Tg, kdScale * plant.Tg / plant.Ks};
}

double computeIse(const StepResponseData& data) {
    const std::size_t n = std::min({data.times.size(), data.commanded.size(), data.measured.size()});
    if (n < 2) {
        return 0.0;
    }
    double ise = 0.0;
    double previous = data.commanded[0] - data.measured[0];
    for (std::size_t k = 1; k < n; ++k) {
        const double e = data.commanded[k] - data.measured[k];
        // E.g. errors 2 then 4 over 0.01 s add 0.5·(4+16)·0.01 = 0.1.
        ise += 0.5 * (previous * previous + e * e) * (data.times[k] - data.times[k - 1]);
        previous = e;
    }
    return ise;
}

double tailMeanAbs(const StepResponseData& data) {
    const std::size_t n = data.measured.size();
    if (n == 0) {
        return 0.0;
    }
    // floor(0.8·n), capped at n-1 so at least one sample counts: n=1000 averages the last 200.
    const std::size_t k0 = std::min(static_cast<std::size_t>(0.8 * static_cast<double>(n)), n - 1);
    double sum = 0.0;
    for (std::size_t k = k0; k < n; ++k) {
        sum += std::fabs(data.measured[k]);
    }
    return sum / static_cast<double>(n - k0);
}

double peakAbs(const StepResponseData& data) {
    // An empty record gives 0.0.
    double peak = 0.0;
    for (double y : data.measured) {
        peak = std::max(peak, std::fabs(y));
    }
    return peak;
}

}  // namespace norl::autotune
