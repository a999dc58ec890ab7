/*
 * Turns the text or records of five Linux sources into connection and shared-memory records. The
 * four connection readers share one path: find the owning process, drop rows nobody watched owns,
 * read the remote end, append a record. For ss and netstat text the owner is a pid in the row
 * itself, checked against a PidSet; the kernel table and the diag dump carry only a socket inode,
 * so a SocketOwners map must be built beforehand. The shared-memory reader stands apart and
 * filters by no process. Nothing is kept between calls.
 */
#include "sensor/linux_readers.hpp"

#include <charconv>
#include <limits>
#include <optional>
#include <string>

#include "proc_info/proc_files.hpp"
#include "proc_info/text_fields.hpp"

namespace oxlan::sensor {

using proc_info::parse_int;
using proc_info::split_lines;
using proc_info::split_words;

namespace {

// The monitor's own words for the kernel's state codes; other codes are passed on as written.
std::string kernel_state_word(std::string_view code) {
  // Codes are matched as text, so the hex digits must be upper case: "0A" becomes LISTEN, while
  // "0a" or "08" comes back unchanged.
  if (code == "01") return "ESTABLISHED";
  if (code == "02") return "SYN_SENT";
  if (code == "06") return "TIME_WAIT";
  if (code == "0A") return "LISTEN";
  return std::string(code);
}

// ss peer text: "1.2.3.4:80", "[::1]:80", "[fe80::1]%eth0:22", "2001:db8::1:443".
bool split_ss_peer(std::string_view peer, std::string& ip, int& port) {
  // This test also rejects an empty peer, which is what makes the front() call below valid.
  if (peer.find(':') == std::string_view::npos) return false;
  std::string_view port_text;
  if (peer.front() == '[') {
    const std::size_t close = peer.find(']');
    if (close == std::string_view::npos) return false;
    // Only the text between the brackets is kept, so "[fe80::1]%eth0:22" gives "fe80::1" and the
    // zone is dropped.
    ip = std::string(peer.substr(1, close - 1));
    const std::size_t colon = peer.rfind(':');
    // A last colon before the bracket belongs to the address, as in "[::1]", which has no port.
    if (colon == std::string_view::npos || colon < close) return false;
    port_text = peer.substr(colon + 1);
  } else {
    // The last colon splits off the port, since a bare IPv6 address has colons of its own:
    // "2001:db8::1:443" gives "2001:db8::1" and 443.
    const std::size_t colon = peer.rfind(':');
    ip = std::string(peer.substr(0, colon));
    port_text = peer.substr(colon + 1);
  }
  const std::optional<int> value = parse_int(port_text);
  // ip has already been written when this fails, so a caller must ignore both outputs on false.
  if (!value) return false;
  port = *value;
  return true;
}

// The pid of every whole "pid=N,fd=M)" entry, in line order.
std::vector<int> ss_owner_pids(std::string_view line) {
  std::vector<int> pids;
  std::size_t pos = 0;
  while ((pos = line.find("pid=", pos)) != std::string_view::npos) {
    // Stepping past "pid=" before any check means each continue below resumes the search further
    // on, so the loop ends.
    pos += 4;
    std::size_t end = pos;
    while (end < line.size() && line[end] >= '0' && line[end] <= '9') ++end;
    // For "pid=812,fd=7)" pos is 4 and end is 7, where ",fd=" has to begin; fd_end then runs from
    // 11 to 12, where the closing parenthesis has to stand, and 812 is pushed.
    if (end == pos || line.substr(end, 4) != ",fd=") continue;
    std::size_t fd_end = end + 4;
    while (fd_end < line.size() && line[fd_end] >= '0' && line[fd_end] <= '9') ++fd_end;
    if (fd_end == end + 4 || fd_end >= line.size() || line[fd_end] != ')') continue;
    if (const std::optional<int> pid = parse_int(line.substr(pos, end - pos))) pids.push_back(*pid);
  }
  return pids;
}

}  // namespace

std::vector<NetworkConnection> read_ss_output(std::string_view text, const PidSet& pids) {
  std::vector<NetworkConnection> out;
  std::vector<std::string_view> lines = split_lines(text);
  // Starts at 1 to pass over the column headings; empty text gives no rows.
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    const std::vector<std::string_view> fields = split_words(line);
    // State and peer are fields 0 and 4, so five fields are the least a usable row can have.
    if (fields.size() < 5) continue;
    // Everything from the sixth field on is the process column, which holds names the
    // processes chose; only whole "pid=N,fd=M)" entries there count.
    const std::size_t users_start =
        fields.size() > 5 ? static_cast<std::size_t>(fields[5].data() - line.data()) : line.size();
    // With exactly five fields users_start is the line's length, the search text is empty, and the
    // row is dropped for want of an owner.
    std::optional<int> owner;
    for (const int pid : ss_owner_pids(line.substr(users_start))) {
      if (pids.contains(pid)) {
        owner = pid;
        break;
      }
    }
    if (!owner) continue;
    NetworkConnection connection;
    if (!split_ss_peer(fields[4], connection.remote_ip, connection.remote_port)) continue;
    connection.state = std::string(fields[0]);
    connection.pid = *owner;
    out.push_back(std::move(connection));
  }
  return out;
}

std::vector<NetworkConnection> read_netstat_output(std::string_view text, const PidSet& pids) {
  std::vector<NetworkConnection> out;
  for (const std::string_view line : split_lines(text)) {
    // The prefix test passes "tcp6" as well as "tcp" and drops headings and other protocols.
    if (line.substr(0, 3) != "tcp") continue;
    const std::vector<std::string_view> fields = split_words(line);
    if (fields.size() < 7) continue;
    // "812/nginx" gives "812"; with no slash, find returns npos and the whole field is taken.
    // netstat prints "-" when it cannot tell the owner.
    const std::string_view owner_text = fields[6].substr(0, fields[6].find('/'));
    if (owner_text == "-") continue;
    const std::optional<int> owner = parse_int(owner_text);
    if (!owner || !pids.contains(*owner)) continue;
    const std::string_view remote = fields[4];
    // Addresses come without brackets here, so the last colon marks the port: "::1:443" splits
    // into "::1" and 443.
    const std::size_t colon = remote.rfind(':');
    if (colon == std::string_view::npos) continue;
    const std::optional<int> port = parse_int(remote.substr(colon + 1));
    if (!port) continue;
    out.push_back(NetworkConnection{std::string(remote.substr(0, colon)), *port, 0, std::string(fields[5]), *owner});
  }
  return out;
}

std::vector<NetworkConnection> read_kernel_tcp_table(std::string_view table, bool ipv6, const SocketOwners& owners) {
  std::vector<NetworkConnection> out;
  // The row is a non-const reference so that its address can be moved into the record below;
  // row.remote_ip must not be read after that.
  for (proc_info::KernelTcpRow& row : proc_info::parse_net_tcp(table, ipv6)) {
    const auto owner = owners.find(row.inode);
    if (owner == owners.end()) continue;
    if (proc_info::is_unspecified_address(row.remote_ip) || row.remote_port == 0) continue;
    out.push_back(NetworkConnection{std::move(row.remote_ip), row.remote_port, 0, kernel_state_word(row.state_code),
                                    owner->second});
  }
  return out;
}

std::vector<NetworkConnection> read_diag_sockets(const std::vector<proc_info::DiagSocket>& sockets,
                                                 const SocketOwners& owners) {
  std::vector<NetworkConnection> out;
  for (const proc_info::DiagSocket& socket : sockets) {
    // The iterator is compared with end() before owner->second is read; inode 0 identifies no
    // socket, so it is refused whatever the map holds.
    const auto owner = owners.find(socket.inode);
    // `ss -tnp` leaves listeners out.
    if (socket.inode == 0 || owner == owners.end() || socket.state == proc_info::kTcpListen) continue;
    out.push_back(NetworkConnection{socket.remote_ip, socket.remote_port, 0,
                                    std::string(proc_info::ss_state_name(socket.state)), owner->second});
  }
  return out;
}

std::vector<SharedSegment> read_shared_segments(std::string_view text) {
  std::vector<SharedSegment> segments;
  const std::vector<std::string_view> lines = split_lines(text);
  // lines.front() below needs at least one line.
  if (lines.empty()) return segments;
  const std::vector<std::string_view> names = split_words(lines.front());
  const auto column = [&names](std::string_view name) { return proc_info::column_index(names, name); };
  const std::optional<std::size_t> id = column("shmid");
  const std::optional<std::size_t> size = column("size");
  const std::optional<std::size_t> creator = column("cpid");
  const std::optional<std::size_t> resident = column("rss");
  const std::optional<std::size_t> swapped = column("swap");
  const std::optional<std::size_t> attached = column("atime");
  const std::optional<std::size_t> detached = column("dtime");
  const std::optional<std::size_t> changed = column("ctime");
  // A segment cannot be described without these three columns, so the whole listing yields
  // nothing; the other columns may be absent.
  if (!id || !size || !creator) return segments;
  for (std::size_t line = 1; line < lines.size(); ++line) {
    const std::vector<std::string_view> words = split_words(lines[line]);
    // Column positions come from the heading line, so equal word counts keep every words[...]
    // index below in range.
    if (words.size() != names.size()) continue;
    // Gives nullopt both for an absent column and for a value that does not parse; callers that
    // care must also test the column itself.
    const auto number = [&words](std::optional<std::size_t> at) {
      return at ? proc_info::parse_number<std::uint64_t>(words[*at]) : std::nullopt;
    };
    const std::optional<int> segment_id = proc_info::parse_number<int>(words[*id]);
    const std::optional<int> creator_pid = proc_info::parse_number<int>(words[*creator]);
    const std::optional<std::uint64_t> bytes = number(size);
    const std::optional<std::uint64_t> in_memory = number(resident);
    const std::optional<std::uint64_t> in_swap = number(swapped);
    if (!segment_id || !creator_pid || !bytes) continue;
    // An absent rss or swap column is accepted, but a present one with an unreadable value drops
    // the row, so that the held size is not understated.
    if ((resident && !in_memory) || (swapped && !in_swap)) continue;
    SharedSegment segment{*segment_id, *creator_pid, *bytes, std::nullopt};
    if (in_memory) {
      const std::uint64_t more = in_swap.value_or(0);
      // The sum stops at the maximum instead of wrapping. Comparing with max - more avoids the
      // overflow itself: 4096 resident and 8192 swapped give 12288, while max - 10 and 20 give
      // max. Without an rss column this block is skipped, even if swap was read.
      segment.held_bytes = *in_memory > std::numeric_limits<std::uint64_t>::max() - more
                               ? std::numeric_limits<std::uint64_t>::max()
                               : *in_memory + more;
    }
    // A time that does not read is one not told: the segment is then placed by the others.
    segment.attach_time = number(attached).value_or(0);
    segment.detach_time = number(detached).value_or(0);
    segment.change_time = number(changed).value_or(0);
    segments.push_back(segment);
  }
  return segments;
}

}  // namespace oxlan::sensor
