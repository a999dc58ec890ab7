#pragma once
// Whole minutes of an elapsed time, counted as Python's // counts them.

#include <cmath>

namespace oxlan::oddity_watch::detail {

// Floor division by a positive divisor, as Python divides floats: the remainder is taken off
// first, so a quotient just below a whole number is not rounded up by the division.
inline double floor_divide(double dividend, double divisor) {
  double remainder = std::fmod(dividend, divisor);
  double quotient = (dividend - remainder) / divisor;
  if (remainder < 0.0) quotient -= 1.0;
  if (quotient == 0.0) return std::copysign(0.0, dividend / divisor);
  double whole = std::floor(quotient);
  if (quotient - whole > 0.5) whole += 1.0;
  return whole;
}

}  // namespace oxlan::oddity_watch::detail
