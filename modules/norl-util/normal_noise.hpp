#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <random>

namespace norl::util {

// The standard MT19937 with 32-bit state words: the same sequence as std::mt19937, whose
// 64-bit words on LP64 platforms make every output several times dearer.
using Mt19937 = std::mersenne_twister_engine<std::uint32_t, 32, 624, 397, 31, 0x9908b0dfU, 11, 0xffffffffU, 7,
                                             0x9d2c5680U, 15, 0xefc60000U, 18, 1812433253U>;

// Normally distributed single-precision values over a 32-bit uniform engine (such as
// MT19937), by the ziggurat method of Marsaglia and Tsang with 128 layers: a draw
// usually takes one engine output, a table look-up and a multiplication (about 99 % of
// draws), so it costs a fraction of the polar method's logarithm and square root. The
// layer comes from the top 7 bits of the output and the value from the other 25, so the
// two are independent.
class NormalNoise {
public:
    NormalNoise(float mean, float stddev) : mean_(mean), stddev_(stddev) {}

    float mean() const { return mean_; }
    float stddev() const { return stddev_; }

    template <typename Engine>
    float operator()(Engine& engine) const {
        return mean_ + stddev_ * static_cast<float>(standard(engine));
    }

    // One standard normal value (mean 0, standard deviation 1).
    template <typename Engine>
    static double standard(Engine& engine) {
        const Tables& t = tables();
        for (;;) {
            const auto u = static_cast<std::uint32_t>(engine());
            const std::uint32_t layer = u >> 25;
            const auto hz = static_cast<std::int32_t>(u << 7);  // signed, 25 significant bits
            const double x = static_cast<double>(hz) * t.w[layer];
            const std::uint32_t magnitude = hz < 0 ? 0U - static_cast<std::uint32_t>(hz) : static_cast<std::uint32_t>(hz);
            if (magnitude < t.k[layer]) {
                return x;  // inside the layer's rectangle
            }
            if (layer == 0) {
                return tail(engine, hz < 0);
            }
            // The wedge between the rectangle and the density.
            if (t.f[layer] + uniform(engine) * (t.f[layer - 1] - t.f[layer]) < std::exp(-0.5 * x * x)) {
                return x;
            }
        }
    }

private:
    static constexpr int kLayers = 128;
    static constexpr double kR = 3.442619855899;        // start of the tail
    static constexpr double kArea = 9.91256303526217e-3;  // area of each layer
    static constexpr double kScale = 2147483648.0;        // 2^31

    struct Tables {
        std::array<std::uint32_t, kLayers> k{};
        std::array<double, kLayers> w{};
        std::array<double, kLayers> f{};

        Tables() {
            double dn = kR;
            double tn = dn;
            const double q = kArea / std::exp(-0.5 * dn * dn);
            k[0] = static_cast<std::uint32_t>((dn / q) * kScale);
            k[1] = 0;
            w[0] = q / kScale;
            w[kLayers - 1] = dn / kScale;
            f[0] = 1.0;
            f[kLayers - 1] = std::exp(-0.5 * dn * dn);
            for (int i = kLayers - 2; i >= 1; --i) {
                dn = std::sqrt(-2.0 * std::log(kArea / dn + std::exp(-0.5 * dn * dn)));
                k[static_cast<std::size_t>(i) + 1] = static_cast<std::uint32_t>((dn / tn) * kScale);
                tn = dn;
                f[static_cast<std::size_t>(i)] = std::exp(-0.5 * dn * dn);
                w[static_cast<std::size_t>(i)] = dn / kScale;
            }
        }
    };

    static const Tables& tables() {
        static const Tables t;
        return t;
    }

    // Uniform in (0, 1): never 0, so its logarithm is finite.
    template <typename Engine>
    static double uniform(Engine& engine) {
        return (static_cast<double>(static_cast<std::uint32_t>(engine())) + 0.5) / 4294967296.0;
    }

    // A value beyond kR (Marsaglia's tail method), with the given sign.
    template <typename Engine>
    static double tail(Engine& engine, bool negative) {
        double x = 0.0;
        double y = 0.0;
        do {
            x = -std::log(uniform(engine)) / kR;
            y = -std::log(uniform(engine));
        } while (y + y < x * x);
        return negative ? -(kR + x) : kR + x;
    }

    float mean_;
    float stddev_;
};

}  // namespace norl::util
