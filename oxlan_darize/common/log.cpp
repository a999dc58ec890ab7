/*
 * Turns log calls into lines on stderr, with levels inherited along dotted names. A message first
 * passes the level check, then goes either to the host set by forward_logs_to or into the shared
 * registry, where the newest live capture takes a copy before the line is rendered and written.
 * Levels are atomics read without the registry lock; the logger map, the format and the capture
 * list need it. That mutex is not recursive, so Logger::get must not be called while it is held.
 */
#include "common/log.hpp"

#include <sys/time.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <string>

namespace oxlan::common {

namespace {

struct Format {
  std::string line = "%(message)s";
  std::string datefmt;
};

// Everything the loggers share; one lock guards configuration and output so lines never interleave.
struct Registry {
  std::mutex mutex;
  // Entries are not erased, not even by reset_logging, so the references Logger::get returns and
  // the parent pointers stay valid.
  std::map<std::string, std::unique_ptr<Logger>, std::less<>> loggers;
  bool configured = false;
  Format format;
  // Logger::log casts the entries back to LogCapture::State, so nothing else may be stored here.
  std::vector<std::weak_ptr<void>> captures;  // LogCapture states, newest last
};

Registry& registry() {
  static Registry instance;
  return instance;
}

std::string canonical_name(std::string_view name) {
  if (name == "root") return "";
  return std::string(name);
}

// Gives local time. Milliseconds are added only when datefmt is empty: a created value ending in
// .5 gets ",500". A result too long for the buffer makes strftime return 0 and the text empty.
std::string format_time(double created, const std::string& datefmt) {
  const auto seconds = static_cast<time_t>(created);
  struct tm local {};
  localtime_r(&seconds, &local);
  char buffer[128];
  const std::string pattern = datefmt.empty() ? "%Y-%m-%d %H:%M:%S" : datefmt;
  const size_t size = strftime(buffer, sizeof buffer, pattern.c_str(), &local);
  std::string text(buffer, size);
  if (datefmt.empty()) {
    const int millis = static_cast<int>((created - static_cast<double>(seconds)) * 1000.0);
    char suffix[8];
    // A time before the epoch has a negative fraction; the clamp keeps the suffix at a comma and
    // three digits, which fits the buffer.
    std::snprintf(suffix, sizeof suffix, ",%03d", std::clamp(millis, 0, 999));
    text += suffix;
  }
  return text;
}

// Expands the fields in one pass from left to right. Inserted text is not scanned again, so a
// message that itself contains "%(name)s" is printed as it stands. Unknown fields and an unclosed
// "%(" are copied unchanged.
std::string render(const Format& format, const LogRecord& record) {
  std::string out;
  const std::string& line = format.line;
  for (size_t i = 0; i < line.size();) {
    if (line.compare(i, 2, "%(") == 0) {
      const size_t close = line.find(")s", i);
      if (close != std::string::npos) {
        // For "%(name)s" at i = 0, close is 6, the field is the 4 characters from index 2, and i
        // moves on to 8.
        const std::string_view field(line.data() + i + 2, close - i - 2);
        if (field == "levelname") {
          out += to_string(record.level);
        } else if (field == "name") {
          out += record.logger.empty() ? "root" : record.logger;
        } else if (field == "message") {
          out += record.message;
        } else if (field == "asctime") {
          out += format_time(record.created, format.datefmt);
        } else {
          out.append(line, i, close + 2 - i);
        }
        i = close + 2;
        continue;
      }
    }
    out += line[i++];
  }
  return out;
}

// Set once by forward_logs_to: the program whose loggers this copy writes through.
std::atomic<const LogHost*> forwarded{nullptr};

double now_seconds() {
  struct timeval tv {};
  gettimeofday(&tv, nullptr);
  return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
}

}  // namespace

struct LogCapture::State {
  // Set before the state is registered and not changed afterwards; the mutex is there for the
  // records, which a test may read while other threads log.
  bool pass_through = false;
  mutable std::mutex mutex;
  std::vector<LogRecord> records;
};

std::string_view to_string(LogLevel level) {
  switch (level) {
    case LogLevel::kDebug:
      return "DEBUG";
    case LogLevel::kInfo:
      return "INFO";
    case LogLevel::kWarning:
      return "WARNING";
    case LogLevel::kError:
      return "ERROR";
    case LogLevel::kCritical:
      return "CRITICAL";
    case LogLevel::kNotSet:
      break;
  }
  return "NOTSET";
}

Logger::Logger(std::string name, Logger* parent) : name_(std::move(name)), parent_(parent) {}

// Walks from the root down to the wanted name, creating what is missing. For "a.b" the prefixes
// are "", "a" and "a.b", each becoming the parent of the next.
Logger& Logger::get(std::string_view name) {
  Registry& reg = registry();
  std::lock_guard lock(reg.mutex);
  const std::string wanted = canonical_name(name);
  // Create the chain of ancestors first so every logger knows its parent.
  Logger* parent = nullptr;
  size_t position = 0;
  std::string prefix;
  while (true) {
    const std::string current = prefix;
    auto found = reg.loggers.find(current);
    if (found == reg.loggers.end()) {
      auto logger = std::make_unique<Logger>(current, parent);
      // The root starts with a real level, so a lookup that finds nothing nearer ends here.
      if (current.empty()) logger->level_ = static_cast<int>(LogLevel::kWarning);
      found = reg.loggers.emplace(current, std::move(logger)).first;
    }
    parent = found->second.get();
    if (current == wanted) return *parent;
    // Without a further dot, substr(0, npos) yields the whole name, so the next round finds or
    // creates the wanted logger and returns.
    const size_t dot = wanted.find('.', position);
    prefix = wanted.substr(0, dot);
    position = dot == std::string::npos ? wanted.size() : dot + 1;
  }
}

void Logger::set_level(LogLevel level) {
  level_.store(static_cast<int>(level));
}

LogLevel Logger::level() const {
  return static_cast<LogLevel>(level_.load());
}

// Needs no lock: parent_ is fixed at construction and the levels are atomic. The final kWarning is
// reached only when the root itself is set to kNotSet.
LogLevel Logger::effective_level() const {
  if (const LogHost* host = forwarded.load(std::memory_order_acquire)) return host->effective_level(name_);
  for (const Logger* logger = this; logger != nullptr; logger = logger->parent_) {
    const int level = logger->level_.load();
    if (level != 0) return static_cast<LogLevel>(level);
  }
  return LogLevel::kWarning;
}

void Logger::log(LogLevel level, std::string_view message) const {
  if (!enabled_for(level)) return;
  if (const LogHost* host = forwarded.load(std::memory_order_acquire)) {
    host->log(level, name_, message);
    return;
  }
  // The time is taken before waiting for the lock, so under contention lines can appear slightly
  // out of timestamp order.
  const LogRecord record{level, name_, std::string(message), now_seconds()};
  Registry& reg = registry();
  std::lock_guard lock(reg.mutex);
  bool pass_through = true;
  // Only the newest live capture receives the record, and its pass_through alone decides about
  // stderr; expired entries are skipped. Locks are taken in the order registry, then state.
  for (auto it = reg.captures.rbegin(); it != reg.captures.rend(); ++it) {
    if (auto state = std::static_pointer_cast<LogCapture::State>(it->lock())) {
      std::lock_guard state_lock(state->mutex);
      state->records.push_back(record);
      pass_through = state->pass_through;
      break;
    }
  }
  if (!pass_through) return;
  // Without configuration Python prints WARNING and above as the bare message.
  if (!reg.configured && static_cast<int>(level) < static_cast<int>(LogLevel::kWarning)) return;
  const std::string line = render(reg.format, record) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

LogHost log_host() {
  LogHost host;
  // Lambdas without captures convert to the plain function pointers LogHost holds, so the logger
  // has to be found by name on each call.
  host.effective_level = [](std::string_view logger) { return Logger::get(logger).effective_level(); };
  host.log = [](LogLevel level, std::string_view logger, std::string_view message) {
    Logger::get(logger).log(level, message);
  };
  return host;
}

void forward_logs_to(const LogHost& host) {
  if (host.effective_level == nullptr || host.log == nullptr) return;
  static LogHost kept;  // written once, before the first reader
  if (forwarded.load(std::memory_order_acquire) != nullptr) return;
  // The copy must be complete before the release store publishes it: a reader that sees the
  // pointer through its acquire load then sees both functions. The first valid host stays; later
  // ones are ignored.
  kept = host;
  forwarded.store(&kept, std::memory_order_release);
}

void basic_config(std::string_view format, LogLevel level, std::string_view datefmt) {
  // Fetched before locking because Logger::get takes the same mutex.
  Logger& root = Logger::get("");
  Registry& reg = registry();
  std::lock_guard lock(reg.mutex);
  if (reg.configured) return;
  reg.configured = true;
  reg.format = Format{std::string(format), std::string(datefmt)};
  root.set_level(level);
}

// Loggers are reset in place, since callers may hold references to them. Captures and a forwarding
// host stay as they are.
void reset_logging() {
  Registry& reg = registry();
  std::lock_guard lock(reg.mutex);
  reg.configured = false;
  reg.format = Format{};
  for (auto& [name, logger] : reg.loggers) {
    logger->set_level(name.empty() ? LogLevel::kWarning : LogLevel::kNotSet);
  }
}

LogCapture::LogCapture(bool pass_through) : state_(std::make_shared<State>()) {
  state_->pass_through = pass_through;
  Registry& reg = registry();
  std::lock_guard lock(reg.mutex);
  reg.captures.push_back(std::static_pointer_cast<void>(state_));
}

LogCapture::~LogCapture() {
  Registry& reg = registry();
  std::lock_guard lock(reg.mutex);
  // Drops this capture's entry along with any that have expired.
  std::erase_if(reg.captures, [this](const std::weak_ptr<void>& entry) {
    const auto locked = entry.lock();
    return !locked || locked == std::static_pointer_cast<void>(state_);
  });
}

std::vector<LogRecord> LogCapture::records() const {
  std::lock_guard lock(state_->mutex);
  return state_->records;
}

// Works on the copy records() returns, so no lock is held while the text is built. A warning from
// the root logger reads "WARNING:root:message".
std::string LogCapture::text() const {
  std::string out;
  for (const LogRecord& record : records()) {
    out += std::string(to_string(record.level)) + ":" + (record.logger.empty() ? "root" : record.logger) + ":" +
           record.message + "\n";
  }
  return out;
}

// Searches the formatted text, so a fragment can also match a level or a logger name.
bool LogCapture::contains(std::string_view fragment) const {
  return text().find(fragment) != std::string::npos;
}

}  // namespace oxlan::common
