/*
 * Checks how loggers named by dotted paths take their level from their parents, and what reaches a
 * LogCapture or standard error. The loggers and their set-up are shared by the whole process, so
 * the tests run on a fixture that resets them afterwards. Each test sets levels or the format
 * first, then logs and compares the text.
 */
#include "common/log.hpp"

#include <gtest/gtest.h>

namespace oxlan::common {
namespace {

class LoggerTest : public ::testing::Test {
 protected:
  // Without the reset, a level set in one test would leak into the next, and an earlier
  // basic_config would make later ones count for nothing.
  void TearDown() override { reset_logging(); }
};

TEST_F(LoggerTest, ChildrenInheritTheNearestConfiguredLevel) {
  Logger& oxlan = Logger::get("oxlan");
  Logger& sensor = Logger::get("oxlan.sensor.proc");
  EXPECT_EQ(sensor.effective_level(), LogLevel::kWarning);  // the root's default
  oxlan.set_level(LogLevel::kDebug);
  EXPECT_EQ(sensor.effective_level(), LogLevel::kDebug);
  oxlan.set_level(LogLevel::kCritical);
  EXPECT_FALSE(sensor.enabled_for(LogLevel::kError));
  // "oxlan.sensor" is nearer to the sensor than "oxlan", so its kInfo wins over the kCritical set
  // above.
  Logger::get("oxlan.sensor").set_level(LogLevel::kInfo);
  EXPECT_TRUE(sensor.enabled_for(LogLevel::kInfo));
  EXPECT_EQ(&Logger::get("oxlan.sensor.proc"), &sensor);
}

TEST_F(LoggerTest, CaptureSeesRecordsThatPassTheLevel) {
  LogCapture capture;
  const Logger& log = Logger::get("oxlan.threats");
  log.info("not shown: the root level is WARNING");
  log.warning("New threat signature: x [y]");
  Logger::get("oxlan").set_level(LogLevel::kCritical);
  log.error("silenced by the parent");
  EXPECT_EQ(capture.text(), "WARNING:oxlan.threats:New threat signature: x [y]\n");
}

TEST_F(LoggerTest, MacroDoesNotBuildDisabledMessages) {
  int built = 0;
  const auto message = [&] {
    ++built;
    return std::string("expensive");
  };
  // With the default level of WARNING, kDebug is off, so the macro must not evaluate its argument
  // at all; the counter in message() shows whether it did.
  OXLAN_LOG(Logger::get("oxlan.policy"), kDebug, message());
  EXPECT_EQ(built, 0);
  LogCapture capture;
  OXLAN_LOG(Logger::get("oxlan.policy"), kError, message());
  EXPECT_EQ(built, 1);
}

TEST_F(LoggerTest, BasicConfigFormatsLinesOnStandardError) {
  basic_config("%(levelname)s | %(name)s | %(message)s", LogLevel::kInfo);
  basic_config("ignored %(message)s", LogLevel::kDebug);  // only the first call counts
  ::testing::internal::CaptureStderr();
  Logger::get("oxlan.gateprobe").info("Scanner ready");
  Logger::get("oxlan.gateprobe").debug("hidden");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "INFO | oxlan.gateprobe | Scanner ready\n");
}

TEST_F(LoggerTest, UnconfiguredLoggingPrintsWarningsBare) {
  // Opens the level for info, so that the missing info line below is due to the lack of a handler
  // and not to the level.
  Logger::get("oxlan").set_level(LogLevel::kDebug);
  ::testing::internal::CaptureStderr();
  Logger::get("oxlan.colony").info("no handler for info");
  Logger::get("oxlan.colony").warning("relay unreachable");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "relay unreachable\n");
}

TEST_F(LoggerTest, AsctimeWithDateFormat) {
  basic_config("%(asctime)s [%(name)s] %(levelname)s: %(message)s", LogLevel::kInfo, "%H:%M:%S");
  ::testing::internal::CaptureStderr();
  Logger::get("oxlan.colony").info("Connected");
  const std::string line = ::testing::internal::GetCapturedStderr();
  // The time itself varies, so only its width is checked: "%H:%M:%S" takes 8 characters, and the
  // text from offset 8 on is fixed.
  ASSERT_EQ(line.size(), std::string("12:34:56 [oxlan.colony] INFO: Connected\n").size()) << line;
  EXPECT_EQ(line.substr(8), " [oxlan.colony] INFO: Connected\n");
}

}  // namespace
}  // namespace oxlan::common
