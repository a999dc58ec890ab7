/*
 * Turns the captured text of `ps` and `lsof` into process, connection, open-file and usage
 * records; it runs no program and keeps nothing between calls. Each reader cuts its text into
 * lines and takes numbers through parsers that answer nothing on bad input, so one bad row costs
 * itself and not the listing. The descendant, connection and file readers also match rows against
 * the asked pid, while the usage reader takes the first row of values as it stands.
 */
#include "sensor/macos_readers.hpp"

#include <unordered_set>

#include "common/text.hpp"
#include "proc_info/process_table.hpp"
#include "proc_info/text_fields.hpp"

namespace oxlan::sensor {

using proc_info::parse_double;
using proc_info::parse_int;
using proc_info::parse_int64;
using proc_info::split_lines;
using proc_info::split_words;
using proc_info::trim;

namespace {

struct PsRow {
  int ppid = 0;
  int pid = 0;
  // A view into the listing and not a copy, so a row is usable only while the text given to the
  // reader lives.
  std::string_view command;
};

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\v' || c == '\f';
}

// "ppid pid command with  its own   blanks": two words, then the rest of the line.
std::optional<PsRow> read_ps_row(std::string_view line) {
  std::string_view rest = line;
  std::string_view parts[2];
  // Each turn skips blanks and cuts one word off `rest`. After two turns `rest` holds the command
  // with its inner spacing intact, which splitting the whole line into words would lose.
  for (std::string_view& part : parts) {
    while (!rest.empty() && is_blank(rest.front())) rest.remove_prefix(1);
    std::size_t end = 0;
    while (end < rest.size() && !is_blank(rest[end])) ++end;
    if (end == 0) return std::nullopt;
    part = rest.substr(0, end);
    rest.remove_prefix(end);
  }
  while (!rest.empty() && is_blank(rest.front())) rest.remove_prefix(1);
  const std::optional<int> ppid = parse_int(parts[0]);
  const std::optional<int> pid = parse_int(parts[1]);
  if (!ppid || !pid) return std::nullopt;
  return PsRow{*ppid, *pid, rest};
}

}  // namespace

std::vector<ChildProcess> read_ps_descendants(std::string_view text, int pid) {
  std::vector<ChildProcess> out;
  const std::vector<std::string_view> lines = split_lines(text);
  std::vector<PsRow> rows;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    if (const std::optional<PsRow> row = read_ps_row(lines[i])) rows.push_back(*row);
  }
  // Seeding with the asked pid lets its children match and keeps the process itself out of the
  // answer.
  std::unordered_set<int> known{pid};
  bool found = true;
  // Rows may name a parent that is listed later, hence the repeated passes. For pid 10 with rows
  // (ppid 20, pid 30) then (ppid 10, pid 20), the first pass adds 20, the second adds 30, and the
  // third finds nobody and ends the loop.
  while (found && out.size() < proc_info::kMaxTreeProcesses) {
    found = false;
    for (const PsRow& row : rows) {
      if (out.size() >= proc_info::kMaxTreeProcesses) break;
      // Skipping pids already known drops repeated rows and makes a parent loop in the listing
      // end.
      if (!known.contains(row.ppid) || known.contains(row.pid)) continue;
      known.insert(row.pid);
      out.push_back(ChildProcess{row.pid, row.ppid, std::string(common::text::head(row.command, kCommandLimit))});
      found = true;
    }
  }
  return out;
}

std::vector<NetworkConnection> read_lsof_connections(std::string_view text, int pid) {
  std::vector<NetworkConnection> out;
  const std::vector<std::string_view> lines = split_lines(text);
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::vector<std::string_view> fields = split_words(lines[i]);
    if (fields.size() < 9) continue;
    // With -a the listing holds only the asked process; a row of any other is not its own.
    if (parse_int(fields[1]) != pid) continue;
    std::string name(fields[8]);
    // The state is a word of its own after the address, so the name is put together again before
    // it is searched.
    for (std::size_t f = 9; f < fields.size(); ++f) name += " " + std::string(fields[f]);
    std::string state;
    // "a:5000->b:443 (ESTABLISHED)" gives the state "ESTABLISHED" and the name "a:5000->b:443";
    // without a bracket the state stays empty.
    if (const std::size_t open = name.find('('); open != std::string::npos) {
      state = name.substr(open + 1);
      while (!state.empty() && state.back() == ')') state.pop_back();
      name = std::string(trim(std::string_view(name).substr(0, open)));
    }
    std::string_view endpoint = name;
    if (const std::size_t arrow = endpoint.find("->"); arrow != std::string_view::npos) {
      endpoint = endpoint.substr(arrow + 2);
    } else if (endpoint.find(':') == std::string_view::npos) {
      continue;
    }
    // The last colon is the one before the port, as an IPv6 address has colons of its own.
    const std::size_t colon = endpoint.rfind(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view address = endpoint.substr(0, colon);
    const std::optional<int> port = parse_int(endpoint.substr(colon + 1));
    if (!port) continue;
    if (address == "*" || address == "127.0.0.1" || address == "::1" || address == "0.0.0.0") continue;
    out.push_back(NetworkConnection{std::string(address), *port, 0, std::move(state), pid});
  }
  return out;
}

std::vector<FileActivity> read_lsof_files(std::string_view text, int pid) {
  std::vector<FileActivity> out;
  bool own_section = true;  // lines before any "p" line belong to the asked process
  for (const std::string_view line : split_lines(text)) {
    if (!line.empty() && line.front() == 'p') {
      // A number that does not parse equals no pid, so the lines up to the next "p" line are
      // passed over.
      own_section = parse_int(line.substr(1)) == pid;
      continue;
    }
    if (!own_section || line.empty() || line.front() != 'n' || line.substr(0, 6) == "n/dev/") continue;
    const std::string_view path = line.substr(1);
    const bool proc_name = path.substr(0, 5) == "/proc";  // seam-check: ok (lsof's text, never read)
    // Only absolute paths are files here; names such as "host:port" drop out.
    if (path.empty() || path.front() != '/' || proc_name) continue;
    out.push_back(FileActivity{std::string(path), -1, "open", pid});
  }
  return out;
}

std::optional<PsUsage> read_ps_usage(std::string_view text) {
  const std::vector<std::string_view> lines = split_lines(trim(text));
  // A heading with no row under it, as when the process has ended, gives no answer.
  if (lines.size() < 2) return std::nullopt;
  const std::vector<std::string_view> fields = split_words(lines[1]);
  if (fields.size() < 2) return std::nullopt;
  const std::optional<double> cpu = parse_double(fields[0]);
  if (!cpu) return std::nullopt;
  PsUsage usage;
  usage.cpu_percent = *cpu;
  // Memory is optional where CPU is not: an unreadable figure leaves `rss_kib` empty and the CPU
  // figure still counts.
  if (const std::optional<std::int64_t> rss = parse_int64(fields[1])) usage.rss_kib = *rss;
  return usage;
}

}  // namespace oxlan::sensor
