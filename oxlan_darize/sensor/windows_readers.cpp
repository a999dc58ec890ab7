/*
 * Turns the printed text of Windows command-line programs into process, connection, file and usage
 * records. Each reader splits its input into lines or CSV rows, checks a row's shape before
 * indexing into it, converts the numbers and moves on when a data row does not fit. The readers
 * keep no state between calls, so they may run in any order. The creation date that
 * read_wmic_usage leaves as text is in the form wmi_datetime_epoch converts to epoch seconds.
 */
#include "sensor/windows_readers.hpp"

#include <algorithm>

#include "common/text.hpp"
#include "proc_info/text_fields.hpp"
#include "sensor/csv_reader.hpp"

namespace oxlan::sensor {

using proc_info::parse_int;
using proc_info::parse_int64;
using proc_info::split_at;
using proc_info::split_lines;
using proc_info::split_words;
using proc_info::trim;

namespace {

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\v' || c == '\f';
}

// The path of a "File (...) <path>" handle line: the first "File" followed by blanks, a
// parenthesised column without ")" inside, blanks and at least one more character.
std::optional<std::string_view> handle_path(std::string_view line) {
  // An earlier "File" that lacks the parenthesised column does not end the search; the next
  // occurrence is tried from one character further on.
  for (std::size_t at = line.find("File"); at != std::string_view::npos; at = line.find("File", at + 1)) {
    std::size_t i = at + 4;
    const std::size_t blanks = i;
    while (i < line.size() && is_space(line[i])) ++i;
    // For "1C: File  (RW-)   C:\a.txt" the blanks after "File" lead to "(", the column closes at
    // ")", and what follows the next blanks is the path. Without at least one blank, a longer word
    // that begins with "File" would match too.
    if (i == blanks || i >= line.size() || line[i] != '(') continue;
    const std::size_t close = line.find(')', i);
    if (close == std::string_view::npos) continue;
    i = close + 1;
    const std::size_t gap = i;
    while (i < line.size() && is_space(line[i])) ++i;
    if (i == gap || i >= line.size()) continue;
    return trim(line.substr(i));
  }
  return std::nullopt;
}

// Days from 1970-01-01 to a civil date (proleptic Gregorian).
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day) {
  // January and February count as the last months of the previous year, which puts the leap day at
  // the very end of a year.
  year -= month <= 2 ? 1 : 0;
  // Integer division truncates toward zero, so negative years are lowered by 399 first;
  // year_of_era then stays within 0 to 399.
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const auto year_of_era = static_cast<unsigned>(year - era * 400);
  // Months count from March as 0: April gives (153 * 1 + 2) / 5 = 31 days before it, January (153
  // * 10 + 2) / 5 = 306. The -3 wraps as unsigned, and adding the month wraps it back to a small
  // number.
  const unsigned day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const unsigned day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  // An era of 400 years has 146097 days. For 1970-01-01 the year becomes 1969, era 4, day_of_era
  // 135080, and 584388 + 135080 - 719468 = 0.
  return era * 146097 + static_cast<std::int64_t>(day_of_era) - 719468;
}

}  // namespace

std::vector<ListedProcess> read_wmic_ids(std::string_view text) {
  std::vector<ListedProcess> out;
  for (const std::string_view raw : split_lines(text)) {
    const std::vector<std::string_view> fields = split_at(trim(raw), ',');
    // Exactly three fields are required, so a row with extra commas is dropped rather than read at
    // shifted positions.
    if (fields.size() != 3) continue;
    const std::optional<int> ppid = parse_int(trim(fields[1]));
    const std::optional<int> pid = parse_int(trim(fields[2]));
    if (!ppid || !pid) continue;  // the header, or no row at all
    out.push_back(ListedProcess{*pid, *ppid, {}});
  }
  return out;
}

std::vector<std::pair<int, std::string>> read_wmic_commands(std::string_view text) {
  std::vector<std::pair<int, std::string>> out;
  for (const std::string_view raw : split_lines(text)) {
    const std::vector<std::string_view> fields = split_at(trim(raw), ',');
    if (fields.size() < 3) continue;
    const std::optional<int> pid = parse_int(trim(fields.back()));
    if (!pid) continue;  // the header's "ProcessId", or a broken row
    const std::string_view first = fields[1];
    const std::string_view last = fields[fields.size() - 2];
    // Spans the line from the start of the second field to the end of the last but one, so commas
    // inside the command survive: "PC,cmd /c a,b,42" gives "cmd /c a,b". This relies on the fields
    // being views into the same line.
    const std::string_view command(first.data(), static_cast<std::size_t>(last.data() + last.size() - first.data()));
    out.emplace_back(*pid, std::string(trim(command)));
  }
  return out;
}

std::vector<ListedProcess> read_powershell_processes(std::string_view text) {
  std::vector<ListedProcess> out;
  const std::vector<CsvRow> rows = read_csv(text);
  if (rows.empty()) return out;
  const CsvRow& header = rows.front();
  const auto column = [&header](std::string_view name) { return proc_info::column_index(header, name); };
  const std::optional<std::size_t> pid_column = column("ProcessId");
  const std::optional<std::size_t> ppid_column = column("ParentProcessId");
  const std::optional<std::size_t> command_column = column("CommandLine");
  if (!pid_column || !ppid_column) return out;
  for (std::size_t i = 1; i < rows.size(); ++i) {
    const CsvRow& row = rows[i];
    // Equal width keeps the header's column indexes in range and aligned for this row.
    if (row.size() != header.size()) continue;
    const std::optional<int> pid = parse_int(trim(row[*pid_column]));
    const std::optional<int> ppid = parse_int(trim(row[*ppid_column]));
    if (!pid || !ppid) continue;
    out.push_back(ListedProcess{*pid, *ppid, command_column ? row[*command_column] : std::string()});
  }
  return out;
}

std::vector<NetworkConnection> read_netstat_ano(std::string_view text, const PidSet& pids) {
  std::vector<NetworkConnection> out;
  for (const std::string_view raw : split_lines(text)) {
    const std::string_view line = trim(raw);
    // Other protocols are left out before the fixed positions below are used: foreign address in
    // field 2, state in field 3, process id in field 4.
    if (line.substr(0, 3) != "TCP") continue;
    const std::vector<std::string_view> fields = split_words(line);
    if (fields.size() < 5) continue;
    const std::optional<int> pid = parse_int(fields[4]);
    if (!pid || !pids.contains(*pid)) continue;
    const std::string_view foreign = fields[2];
    std::string_view host;
    std::string_view port_text;
    // In "[x::y]:443" the bracket closes at index 5, so the host is "x::y" and the port text
    // starts at index 7, past "]:". The colons inside an IPv6 address make the brackets the
    // reliable boundary.
    if (foreign.front() == '[') {
      const std::size_t close = foreign.find(']');
      if (close == std::string_view::npos) continue;
      host = foreign.substr(1, close - 1);
      port_text = close + 2 <= foreign.size() ? foreign.substr(close + 2) : std::string_view();
    } else {
      const std::size_t colon = foreign.rfind(':');
      if (colon == std::string_view::npos) continue;
      host = foreign.substr(0, colon);
      port_text = foreign.substr(colon + 1);
    }
    const std::optional<int> port = parse_int(port_text);
    // A port of "*" does not parse and a listening row shows port 0; neither has a remote peer.
    if (!port || *port == 0) continue;
    if (host == "127.0.0.1" || host == "0.0.0.0" || host == "*" || foreign.substr(0, 4) == "[::]") continue;
    out.push_back(NetworkConnection{std::string(host), *port, 0, std::string(fields[3]), *pid});
  }
  return out;
}

std::vector<FileActivity> read_handle_output(std::string_view text, int pid) {
  std::vector<FileActivity> out;
  for (const std::string_view raw : split_lines(text)) {
    if (const std::optional<std::string_view> path = handle_path(trim(raw))) {
      out.push_back(FileActivity{std::string(*path), -1, "open", pid});
    }
  }
  return out;
}

std::optional<WmicUsage> read_wmic_usage(std::string_view text) {
  // Columns as the header names them; without a header, wmic's own order (alphabetical after
  // the computer's name) of the properties the monitor asks for.
  std::size_t creation = 1, kernel = 2, user = 3, working_set = 4;
  bool creation_asked = true;
  std::optional<WmicUsage> last;
  for (const std::string_view raw : split_lines(text)) {
    const std::string_view line = trim(raw);
    if (line.empty()) continue;
    const std::vector<std::string_view> fields = split_at(line, ',');
    // This column name marks a header line. Its positions replace the defaults for the rows that
    // follow, and a later header replaces them again.
    const auto named = std::find(fields.begin(), fields.end(), "KernelModeTime");
    if (named != fields.end()) {
      const auto index_of = [&fields](std::string_view name) { return proc_info::column_index(fields, name); };
      const auto c = index_of("CreationDate");
      const auto u = index_of("UserModeTime");
      const auto w = index_of("WorkingSetSize");
      // Without these columns later rows cannot be placed, so reading stops with whatever an
      // earlier row gave.
      if (!u || !w) return last;
      kernel = static_cast<std::size_t>(named - fields.begin());
      user = *u;
      working_set = *w;
      creation_asked = c.has_value();
      // The 0 is only a filler: creation_asked is false in that case, so the index is not used.
      creation = c.value_or(0);
      continue;
    }
    if (fields.size() < 4 || std::max({kernel, user, working_set}) >= fields.size()) continue;
    const auto read = [&](std::size_t index) -> std::optional<std::int64_t> {
      const std::string_view value = trim(fields[index]);
      // An empty value counts as 0, while text that is not a number drops the row.
      if (value.empty()) return 0;
      return parse_int64(value);
    };
    const auto kernel_time = read(kernel);
    const auto user_time = read(user);
    const auto bytes = read(working_set);
    if (!kernel_time || !user_time || !bytes) continue;
    WmicUsage usage{*kernel_time, *user_time, *bytes, {}};
    if (creation_asked && creation < fields.size()) usage.creation_date = std::string(trim(fields[creation]));
    last = std::move(usage);
  }
  return last;
}

std::optional<double> wmi_datetime_epoch(std::string_view text) {
  // yyyymmddHHMMSS.ffffff followed by the offset from UTC in minutes ("+060", "-300").
  if (text.size() < 25 || text[14] != '.' || (text[21] != '+' && text[21] != '-')) return std::nullopt;
  const auto digits = [&](std::size_t at, std::size_t count) { return parse_int(text.substr(at, count)); };
  const auto year = digits(0, 4), month = digits(4, 2), day = digits(6, 2);
  const auto hour = digits(8, 2), minute = digits(10, 2), second = digits(12, 2);
  const auto micro = digits(15, 6), offset = digits(22, 3);
  if (!year || !month || !day || !hour || !minute || !second || !micro || !offset) return std::nullopt;
  if (*month < 1 || *month > 12 || *day < 1 || *day > 31) return std::nullopt;
  const double local =
      static_cast<double>(days_from_civil(*year, static_cast<unsigned>(*month), static_cast<unsigned>(*day))) *
          86400.0 +
      *hour * 3600.0 + *minute * 60.0 + *second + *micro / 1e6;
  // The offset is how far local time is ahead of UTC, so it is subtracted: 12:34:56.5 with "+060"
  // is 11:34:56.5 UTC.
  const double shift = (text[21] == '+' ? 1.0 : -1.0) * *offset * 60.0;
  return local - shift;
}

}  // namespace oxlan::sensor
