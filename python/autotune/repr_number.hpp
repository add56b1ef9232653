#pragma once

#include <string>

// A number in a record's __repr__: general notation with at most six significant digits,
// trailing zeros dropped ("0.1", "100", "1e-05", "1.23457e+06", "inf", "-inf", "nan"). A NaN
// reads "nan" whatever its sign bit.
std::string reprNumber(double value);
