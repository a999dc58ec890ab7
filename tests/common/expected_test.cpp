/*
 * Checks that a result holds either a value or an error message with an optional typed code, and
 * that such codes compare by enumeration as well as by number.
 */
#include "common/expected.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <sstream>
#include <string>
#include <system_error>

namespace oxlan::common {
namespace {

// kNotADigit shares 7 with OtherError::kSeven on purpose, so the comparisons below can differ only
// by type; kEmpty follows as 8.
enum class DigitError { kNotADigit = 7, kEmpty };
enum class OtherError { kSeven = 7 };

Expected<int> parse_digit(char c) {
  // The std::string makes + append the character; a bare literal plus a char would move the
  // pointer instead.
  if (c < '0' || c > '9') return Error{std::string("not a digit: ") + c, DigitError::kNotADigit};
  return c - '0';
}

TEST(ExpectedTest, CarriesValueOrError) {
  const Expected<int> good = parse_digit('4');
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 4);
  const Expected<int> bad = parse_digit('x');
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "not a digit: x");
  EXPECT_EQ(bad.error_code(), DigitError::kNotADigit);
  EXPECT_EQ(bad.value_or(-1), -1);
  // The error moves from an Expected<int> to an Expected<void>, and both message and code must
  // survive the change of value type.
  const Expected<void> carried = bad.take_error();
  EXPECT_EQ(carried.error(), "not a digit: x");
  EXPECT_EQ(carried.error_code(), DigitError::kNotADigit);
  EXPECT_TRUE(Expected<void>{}.ok());
  // A failure made from a message alone has a code that tests false.
  EXPECT_FALSE(Expected<void>::failure("plain").error_code());
  EXPECT_EQ(Expected<void>::failure("typed", DigitError::kEmpty).error_code(), DigitError::kEmpty);
}

TEST(ExpectedTest, ErrorCodesOfOneEnumerationNeverMatchAnother) {
  const ErrorCode digit = DigitError::kNotADigit;
  const ErrorCode other = OtherError::kSeven;
  const ErrorCode none;
  EXPECT_TRUE(digit);
  EXPECT_FALSE(none);
  EXPECT_TRUE(digit.is<DigitError>());
  EXPECT_FALSE(digit.is<OtherError>());
  EXPECT_EQ(digit.as<DigitError>(), DigitError::kNotADigit);
  // The same number in two enumerations is two different codes.
  EXPECT_EQ(digit.value(), other.value());
  EXPECT_NE(digit, other);
  EXPECT_FALSE(digit == OtherError::kSeven);
  EXPECT_TRUE(DigitError::kNotADigit == digit);
  EXPECT_NE(digit, DigitError::kEmpty);
  EXPECT_NE(digit, none);
  // errno values travel as std::errc members.
  const ErrorCode missing = static_cast<std::errc>(ENOENT);
  EXPECT_EQ(missing, std::errc::no_such_file_or_directory);
  EXPECT_FALSE(missing.is<DigitError>());

  std::ostringstream shown;
  shown << digit << "; " << none;
  // The text shows the number without its enumeration.
  EXPECT_EQ(shown.str(), "error code 7; no error code");
}

}  // namespace
}  // namespace oxlan::common
