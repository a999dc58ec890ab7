// What an agent started from the dashboard prints, through the run's real reader: a stand-in child
// hands the bytes over in pieces (the first input byte picks their size) as the launcher's pump
// would, and the run screens them against a saved policy that allows "allowed.com" and refuses
// "evil.com".
//   - The run's output is the agent's lines in order, each ended by LF, CRLF or a lone CR, kept
//     whole up to the line cap (the rest of a longer line dropped) and as valid UTF-8 (bad bytes
//     as U+FFFD), each followed by one violation line per host its whole text names that the
//     policy flags (below evil.com, or outside allowed.com but for a link closed by a mark right
//     after a host inside it; named as a client reaches it, by the host in front of the mark
//     where that one is flagged), the dropped rest included, and one per host that the output
//     names read without its tabs and carriage returns, where one changed it, after the line
//     that host's address ends in: below evil.com, or flagged as printed but for a word glued
//     onto a host not flagged and a host browsers refuse for a last label that is a number;
//     after every piece the snapshot's last lines are those, and its counts agree.
//   - The snapshot written as JSON reads back the same: every line is shown escaped and whole.
//   - Nothing is ever signalled, and no real process is started.
#include <sys/types.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/clock.hpp"
#include "common/context.hpp"
#include "common/json_text.hpp"
#include "common/process.hpp"
#include "common/text.hpp"
#include "fuzz_support.hpp"
#include "fuzz_world.hpp"
#include "gate_probe/scanner.hpp"
#include "host_reading.hpp"
#include "notifications/manager.hpp"
#include "panel_host/host_screen.hpp"
#include "panel_host/run_session.hpp"
#include "panel_host/saved_policies.hpp"
#include "panel_host/services.hpp"

namespace {

namespace common = oxlan::common;
namespace panel_host = oxlan::panel_host;
using common::Json;
using oxlan::fuzz::glued_adds_label;
using oxlan::fuzz::number_ended_no_address;

// A process id no system hands out (above the kernel's largest): no pidfd opens for it and no
// signal could reach anyone.
constexpr pid_t kNoSuchPid = 0x7ffffff0;
constexpr std::string_view kPolicy = "fuzz";
constexpr std::string_view kViolation = "[OXLAN] VIOLATION: Unauthorized access to ";
constexpr std::size_t kSnapshotLines = 100;
constexpr std::size_t kStartLines = 3;
// The sizes of the pieces the output is handed over in, by the first input byte.
constexpr std::size_t kPieces[16] = {SIZE_MAX, 1, 2, 3, 5, 7, 11, 16, 64, 100, 300, 512, 1000, 4096, 16384, 65536};

// What the run must show after its start lines.
struct Shown {
  std::vector<std::string> lines;
  std::size_t violations = 0;
};

// The lines the agent's bytes hold, as the dashboard must show them: the reference the run is
// held to, read over the whole text at once.
std::string as_text(std::string_view bytes) {
  return common::text::is_valid_utf8(bytes) ? std::string(bytes) : common::text::decode_utf8_replace(bytes);
}

// Whether a host a client reaches is the name `domain` or lies below it.
bool plain_below(const std::optional<panel_host::ReachedHost>& reached, const std::string& host,
                 std::string_view domain) {
  const bool plain = std::all_of(host.begin(), host.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
  });
  const bool name = reached && reached->kind == panel_host::ReachedHost::Kind::kName;
  return name && plain && (host == domain || host.ends_with("." + std::string(domain)));
}

// Whether a host as written is below a domain, as a client reaches it.
bool below(std::string_view written, std::string_view domain) {
  const std::optional<panel_host::ReachedHost> reached = panel_host::reached_host(written);
  return plain_below(reached, reached ? reached->text : as_text(written), domain);
}

// What the policy flags for a host as printed, and by which host: one below evil.com, or the host
// in front of where its link ends below evil.com; else one outside allowed.com unless its link
// ends right after a host inside it.
std::optional<std::string_view> printed_flag(std::string_view host) {
  if (below(host, "evil.com")) return host;
  const std::size_t end = panel_host::link_end(host);
  if (end == host.size()) return below(host, "allowed.com") ? std::nullopt : std::optional(host);
  const std::string_view front = host.substr(0, end);
  if (below(front, "evil.com")) return front;
  if (below(host, "allowed.com") || below(front, "allowed.com")) return std::nullopt;
  return front;
}

// What the policy flags for a host read without tabs and carriage returns: one below evil.com,
// or one flagged as printed, unless its link ends in front of the tab, the tab only glued a word
// (no dot, "%" or other than ASCII and closing marks) onto a host not flagged, or browsers refuse
// it for a last label that is a number.
std::optional<std::string_view> tab_removed_flag(std::string_view host, std::size_t tab) {
  if (below(host, "evil.com")) return host;
  const bool inside = tab > 0 && tab < host.size();
  if (inside && panel_host::link_end(host) <= tab) return std::nullopt;
  const std::optional<std::string_view> flagged = printed_flag(host);
  if (!flagged || (flagged->size() < host.size() && below(*flagged, "evil.com"))) return flagged;
  if (number_ended_no_address(host)) return std::nullopt;
  if (inside && !glued_adds_label(host.substr(tab)) && !printed_flag(host.substr(0, tab))) return std::nullopt;
  return flagged;
}

// The violation line of a flagged host: named as a client reaches it; as written when no client
// reads it.
std::string violation_line(std::string_view flagged) {
  const std::optional<panel_host::ReachedHost> reached = panel_host::reached_host(flagged);
  return std::string(kViolation) + (reached ? reached->text : as_text(flagged));
}

// `whole`: the text is all the output, so an address still open at its end ends there; else more
// may follow, and a reading without carriage returns reads on past the last one.
Shown expected_lines(std::string_view text, bool whole) {
  // Each line whole, as the agent wrote it, and the line each byte belongs to (the LF of a CR LF
  // to the line the CR ended).
  std::vector<std::string> raw;
  std::vector<std::size_t> line_of(text.size());
  std::string line;
  bool after_cr = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    line_of[i] = raw.size();
    if (after_cr) {
      after_cr = false;
      if (c == '\n') {
        line_of[i] = raw.size() - 1;
        continue;
      }
    }
    if (c == '\n' || c == '\r') {
      after_cr = c == '\r';
      raw.push_back(line);
      line.clear();
      continue;
    }
    line += c;
  }
  if (!line.empty()) raw.push_back(line);

  // Read as a browser reads an address, without its tabs and carriage returns, over the whole
  // text: each host after the line its address ends in.
  std::vector<std::vector<std::string>> tab_removed(raw.size());
  {
    panel_host::HostStream stream(panel_host::TabReading::kRemoved);
    std::size_t at_line = 0;
    const auto take = [&](std::string_view host) {
      if (const std::optional<std::string_view> flagged = tab_removed_flag(host, stream.tab_in_host())) {
        tab_removed[at_line].push_back(violation_line(*flagged));
      }
    };
    // Up to each line end: every byte of such a part belongs to one line.
    for (std::size_t i = 0; i < text.size();) {
      const std::size_t end = std::min(text.find_first_of("\r\n", i), text.size() - 1);
      at_line = line_of[i];
      stream.feed(text.substr(i, end + 1 - i), take);
      i = end + 1;
    }
    if (whole && !raw.empty()) {
      at_line = raw.size() - 1;
      stream.finish(take);
    }
  }

  Shown shown;
  for (std::size_t index = 0; index < raw.size(); ++index) {
    const std::string& bytes = raw[index];
    std::string text_line = as_text(std::string_view(bytes).substr(0, panel_host::kMaxOutputLine));
    if (!common::text::is_valid_utf8(text_line)) std::abort();
    const std::vector<std::string> written = panel_host::hosts_in_line(bytes);
    std::vector<std::string> hosts = written;
    for (std::string& host : hosts) host = as_text(host);
    // Read in the line as shown, a short line names the same hosts.
    if (bytes.size() <= panel_host::kLongestAuthority / 4 && panel_host::hosts_in_line(text_line) != hosts) {
      std::abort();
    }
    shown.lines.push_back(std::move(text_line));
    for (const std::string& host : written) {
      if (const std::optional<std::string_view> flagged = printed_flag(host)) {
        shown.lines.push_back(violation_line(*flagged));
        ++shown.violations;
      }
    }
    for (std::string& violation : tab_removed[index]) {
      shown.lines.push_back(std::move(violation));
      ++shown.violations;
    }
  }
  return shown;
}

struct Replay {
  std::vector<std::string_view> pieces;
  panel_host::RunSession* session = nullptr;
  bool check_each_piece = false;
  std::size_t pieces_given = 0;
};

// The run's output after the start lines, as far as a snapshot shows it, must be the end of
// `expected` (then `more` lines of the run's own); its counts must agree with it.
void check_snapshot(const Json& snapshot, const Shown& expected, std::size_t more) {
  const std::vector<std::string>& lines = expected.lines;
  const Json& output = snapshot.at("output");
  const std::uint64_t total = snapshot.at("output_total").get<std::uint64_t>();
  if (total != kStartLines + lines.size() + more) std::abort();
  const std::size_t shown = std::min(lines.size(), kSnapshotLines - std::min(kSnapshotLines, more));
  if (output.size() < shown + more) std::abort();
  // The violation lines after a line come in the order the run's two readings found them, piece
  // by piece: compared as a group, in any order, unless the group is cut by the window.
  std::vector<std::string> got;
  std::vector<std::string> want;
  for (std::size_t i = 0; i < shown; ++i) {
    got.push_back(output[output.size() - more - shown + i].get<std::string>());
    want.push_back(lines[lines.size() - shown + i]);
  }
  const auto violation = [](const std::string& line) { return line.starts_with(kViolation); };
  std::size_t from = 0;
  while (from < shown && violation(want[from]) && violation(got[from])) ++from;
  for (std::size_t i = from; i < shown;) {
    std::size_t end = i + 1;
    if (violation(want[i])) {
      while (end < shown && violation(want[end])) ++end;
      std::sort(got.begin() + static_cast<std::ptrdiff_t>(i), got.begin() + static_cast<std::ptrdiff_t>(end));
      std::sort(want.begin() + static_cast<std::ptrdiff_t>(i), want.begin() + static_cast<std::ptrdiff_t>(end));
    }
    i = end;
  }
  if (!std::equal(got.begin() + static_cast<std::ptrdiff_t>(from), got.end(),
                  want.begin() + static_cast<std::ptrdiff_t>(from))) {
    std::abort();
  }
  if (snapshot.at("total_violations").get<std::uint64_t>() != expected.violations) std::abort();
  // One record per host, counting its repeats; with the violations of hosts past the records,
  // every violation.
  std::uint64_t counted = snapshot.at("unlisted_violations").get<std::uint64_t>();
  std::set<std::string> described;
  for (const Json& record : snapshot.at("violations")) {
    counted += 1 + record.at("repeats").get<std::uint64_t>();
    if (!described.insert(record.at("description").get<std::string>()).second) std::abort();
  }
  if (counted != expected.violations || described.size() > panel_host::kKeptViolations) std::abort();
}

// Written for the page and read back, every line is the same.
void check_written(const Json& snapshot) {
  const common::Expected<Json> again = common::parse_json(common::dumps(snapshot));
  if (!again || (*again)["output"] != snapshot.at("output")) std::abort();
}

// The agent: hands its output over piece by piece while the run pumps it, then ends.
class ReplayProcess final : public common::RunningProcess {
 public:
  ReplayProcess(Replay& replay, std::function<void(std::string_view)> on_output)
      : replay_(replay), on_output_(std::move(on_output)) {}
  pid_t pid() const override { return kNoSuchPid; }
  std::optional<int> poll() override { return pump(); }
  std::optional<int> wait_for(std::chrono::milliseconds) override { return pump(); }
  int wait() override { return *pump(); }
  std::vector<pid_t> process_roots() const override { return {}; }
  std::optional<std::size_t> stop_everything() override { std::abort(); }
  void signal_group(int) override { std::abort(); }
  common::ProcessResult finish() override {
    common::ProcessResult result;
    result.status = common::ProcessStatus::kExited;
    result.exit_code = 0;
    return result;
  }
  common::ProcessResult finish_within(std::chrono::milliseconds) override { return finish(); }
  const std::string& out() const override { return none_; }
  const std::string& err() const override { return none_; }

 private:
  // Each piece, then the run's snapshot against what the lines completed so far must show.
  std::optional<int> pump() {
    std::string given;
    for (const std::string_view piece : replay_.pieces) {
      on_output_(piece);
      given += piece;
      ++replay_.pieces_given;
      if (!replay_.check_each_piece) continue;
      // A line still open at this point may grow: only the completed ones are checked, unless
      // the open one already passed the cap (then it was shown cut).
      const std::size_t completed = given.find_last_of("\r\n") + 1;  // 0 when none is
      if (given.size() - completed > panel_host::kMaxOutputLine) continue;
      check_snapshot(replay_.session->to_dict(), expected_lines(std::string_view(given).substr(0, completed), false),
                     0);
    }
    replay_.pieces.clear();
    return 0;
  }

  Replay& replay_;
  std::function<void(std::string_view)> on_output_;
  std::string none_;
};

class ReplayLauncher final : public oxlan::fuzz::NoLauncher {
 public:
  explicit ReplayLauncher(Replay*& replay) : replay_(replay) {}
  common::Expected<common::Subprocess> start(const std::vector<std::string>&,
                                             const common::ProcessOptions& options) override {
    if (replay_ == nullptr || !options.on_output) std::abort();
    return common::Subprocess(std::make_unique<ReplayProcess>(*replay_, options.on_output));
  }

 private:
  Replay*& replay_;
};

struct World {
  Replay* replay = nullptr;
  ReplayLauncher launcher{replay};
  oxlan::fuzz::ScratchOutside outside{launcher};
  common::ManualClock& clock = outside.clock;
  common::Context& context = outside.context;
  oxlan::gate_probe::InputScanner scanner = oxlan::gate_probe::InputScanner::without_memory(clock);
  oxlan::notifications::NotificationManager alerts{
      oxlan::notifications::NotificationConfig{}, oxlan::notifications::TelegramConfig{}, {}, clock};

  World() {
    const Json rules = Json::array({{{"action", "ALLOW"}, {"pattern", "allowed.com"}, {"text", "allowed.com"}},
                                    {{"action", "DENY"}, {"pattern", "evil.com"}, {"text", "evil.com"}}});
    if (!panel_host::save_policy_yaml(context.paths, Json(std::string(kPolicy)), rules, "", clock.now())) std::abort();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool quiet = (oxlan::fuzz::quiet_logs(), true);
  (void)quiet;
  static World world;
  if (size == 0) return 0;
  const std::size_t piece = kPieces[data[0] & 0x0F];
  std::string text(oxlan::fuzz::as_text(data + 1, size - 1));
  // One input in sixteen is repeated past the line cap.
  if ((data[0] & 0xF0) == 0xF0 && !text.empty()) {
    const std::string once = text;
    while (text.size() <= panel_host::kMaxOutputLine + once.size()) text += once;
  }

  Replay replay;
  for (std::size_t at = 0; at < text.size(); at += piece) {
    replay.pieces.push_back(std::string_view(text).substr(at, piece));
  }
  const std::size_t pieces = replay.pieces.size();
  // The reference is read anew after each piece: only for outputs small enough to afford it.
  replay.check_each_piece = text.size() <= 4096 && pieces <= 64;
  const Shown expected = expected_lines(text, true);
  world.replay = &replay;
  {
    panel_host::RunSession session(panel_host::PanelServices{world.context, world.scanner, world.alerts}, "agent --run",
                                   std::string(kPolicy), "autonomous");
    replay.session = &session;
    if (session.policy_hosts().rules !=
        std::vector<panel_host::DomainRule>{{"allowed.com", true}, {"evil.com", false}}) {
      std::abort();
    }
    session.start();
    if (!session.wait_until_ended(std::chrono::seconds(60))) std::abort();
    const Json snapshot = session.to_dict();
    if (snapshot.at("status") != "completed" || snapshot.at("exit_code") != 0) std::abort();
    const Json& output = snapshot.at("output");
    if (output.empty() || output.back() != "[OXLAN] Process exited (code 0)") std::abort();
    check_snapshot(snapshot, expected, 1);
    check_written(snapshot);
    if (replay.pieces_given != pieces) std::abort();
  }
  world.replay = nullptr;
  return 0;
}
