/*
 * Prints an ErrorCode as text, with separate wording when it holds none.
 */
#include "common/expected.hpp"

#include <ostream>

namespace oxlan::common {

std::ostream& operator<<(std::ostream& out, const ErrorCode& code) {
  if (!code) return out << "no error code";
  return out << "error code " << code.value();
}

}  // namespace oxlan::common
