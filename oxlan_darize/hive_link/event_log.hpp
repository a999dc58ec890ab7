#pragma once
// ColonyEventLog: the node's append-only event log, events.jsonl in the colony folder, one
// compact JSON object a line ("ts", "event", then the event's values). Best effort: a file that
// cannot be opened turns the log off (said once on the log "oxlan.colony" and in off_reason()),
// an entry that cannot be written is lost, silently.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "common/clock.hpp"
#include "common/expected.hpp"
#include "common/json_text.hpp"
#include "hive_link/colony_paths.hpp"

namespace oxlan::hive_link {

using common::Json;

// Thread-safe: lines written at once from several threads each stay whole. A relay cannot fill
// the disk through it: at kRotateBytes the file is renamed to "events.jsonl.1" (replacing the
// one kept before) and a new file begins.
class ColonyEventLog {
 public:
  static constexpr std::uint64_t kRotateBytes = 16ull * 1024 * 1024;

  // Creates the colony folder (an error when it cannot be made) and opens the file for appending
  // (0600, never through a symbolic link); a file that cannot be opened leaves the log off.
  static common::Expected<ColonyEventLog> open(const ColonyPaths& paths, const common::Clock& clock,
                                               std::uint64_t rotate_bytes = kRotateBytes);

  ColonyEventLog(ColonyEventLog&&) noexcept;
  ColonyEventLog& operator=(ColonyEventLog&&) noexcept;
  ~ColonyEventLog();

  // Appends {"ts": now, "event": event_type, ...values}. `values` is an object whose members
  // follow in their order; members named "ts" or "event" replace those values in place.
  void log(std::string_view event_type, const Json& values = Json::object());
  // Closes the file; later entries are dropped until reopen(). Closing twice is harmless.
  void close();
  // Opens the file again after close() (or after a failed opening).
  void reopen();
  bool is_open() const;
  // Why the log records nothing although it was not closed (a symbolic link, FIFO or folder in
  // the file's place, no permission), naming the file; empty while it is open or after close().
  std::string off_reason() const;

 private:
  struct State;
  explicit ColonyEventLog(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace oxlan::hive_link
