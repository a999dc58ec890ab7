#pragma once
// A small hierarchical logger with the semantics of Python's logging module: dotted names
// under "oxlan", levels inherited from the nearest configured ancestor, records on stderr.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace oxlan::common {

enum class LogLevel : int { kNotSet = 0, kDebug = 10, kInfo = 20, kWarning = 30, kError = 40, kCritical = 50 };

std::string_view to_string(LogLevel level);  // "DEBUG", "INFO", "WARNING", "ERROR", "CRITICAL"

struct LogRecord {
  LogLevel level;
  std::string logger;
  std::string message;
  double created;  // epoch seconds
};

class Logger {
 public:
  // The process-wide logger of that dotted name ("" or "root" is the root logger).
  static Logger& get(std::string_view name);

  const std::string& name() const { return name_; }
  void set_level(LogLevel level);
  LogLevel level() const;
  LogLevel effective_level() const;
  bool enabled_for(LogLevel level) const { return static_cast<int>(level) >= static_cast<int>(effective_level()); }

  void log(LogLevel level, std::string_view message) const;
  void debug(std::string_view message) const { log(LogLevel::kDebug, message); }
  void info(std::string_view message) const { log(LogLevel::kInfo, message); }
  void warning(std::string_view message) const { log(LogLevel::kWarning, message); }
  void error(std::string_view message) const { log(LogLevel::kError, message); }
  void critical(std::string_view message) const { log(LogLevel::kCritical, message); }

  explicit Logger(std::string name, Logger* parent);

 private:
  std::string name_;
  Logger* parent_;
  std::atomic<int> level_{0};
};

// Builds the message only when the level is on: OXLAN_LOG(log, kInfo, "x=" + std::to_string(x)).
#define OXLAN_LOG(logger, lvl, message_expr)                              \
  do {                                                                    \
    const auto& oxlan_log_ref_ = (logger);                                \
    if (oxlan_log_ref_.enabled_for(::oxlan::common::LogLevel::lvl))       \
      oxlan_log_ref_.log(::oxlan::common::LogLevel::lvl, (message_expr)); \
  } while (false)

// logging.basicConfig: the first call sets the root level and the line format; later calls
// do nothing. Supported fields: %(levelname)s %(name)s %(message)s %(asctime)s.
// `datefmt` is a strftime format for %(asctime)s (empty: "YYYY-MM-DD HH:MM:SS,mmm").
void basic_config(std::string_view format, LogLevel level, std::string_view datefmt = "");

// Forgets basic_config and every logger level (tests only).
void reset_logging();

// A library loaded at run time carries its own copy of these loggers. Handed the program's
// LogHost, every logger of that copy asks the program's logger of the same name for its level
// and writes through it, so the program's levels, format and captures hold for both.
struct LogHost {
  LogLevel (*effective_level)(std::string_view logger) = nullptr;
  void (*log)(LogLevel level, std::string_view logger, std::string_view message) = nullptr;
};

// The LogHost that reaches this copy's loggers.
LogHost log_host();

// From now on this copy's loggers ask `host` (both functions set) instead of their own
// configuration. Call before any logger of this copy is used from another thread.
void forward_logs_to(const LogHost& host);

// Collects every record emitted while it lives (in addition to the normal output when
// `pass_through` is true). For tests.
class LogCapture {
 public:
  explicit LogCapture(bool pass_through = false);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LogRecord> records() const;
  // Every message, one per line, as "LEVEL:name:message".
  std::string text() const;
  bool contains(std::string_view fragment) const;

  struct State;  // shared with the loggers that feed it

 private:
  std::shared_ptr<State> state_;
};

}  // namespace oxlan::common
