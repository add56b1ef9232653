/*
 * Formats doubles for record reprs, printing every NaN as plain "nan".
 */
#include "repr_number.hpp"

#include <fmt/format.h>

#include <cmath>

std::string reprNumber(double value) {
    if (std::isnan(value)) {
        return "nan";
    }
    return fmt::format("{:g}", value);
}
