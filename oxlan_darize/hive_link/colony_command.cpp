/*
 * Parses the arguments of `oxlan-colony`, then runs the simulation, prints the status report or
 * holds a relay connection open. Results go line by line to io.out and failures to io.err, where
 * the error texts of a failed road pass through escape_control first. The simulation writes to a
 * stream, which LineForwarder turns into the write_line calls the other two roads make directly.
 * The exit status is 0 for success, 1 for a road that failed and 2 for arguments that do not
 * parse.
 */
#include "hive_link/colony_command.hpp"

#include <CLI/CLI.hpp>
#include <cstddef>
#include <ostream>
#include <streambuf>
#include <string>
#include <string_view>

#include "common/crypto.hpp"
#include "common/text.hpp"
#include "hive_link/incident.hpp"
#include "hive_link/node_identity.hpp"
#include "hive_link/signature_cache.hpp"
#include "hive_link/simulation.hpp"

namespace oxlan::hive_link {

namespace {

constexpr double kStatusPeriod = 10.0;

// Hands each line written to it to a LineWriter as soon as its line break arrives, so a long
// output is never held whole; a last line without a break is handed over by finish().
class LineForwarder : public std::streambuf {
 public:
  explicit LineForwarder(LineWriter& lines) : lines_(lines) {}
  void finish() {
    // Output that ended with a line break leaves pending_ empty, and then no extra blank line is
    // written.
    if (!pending_.empty()) lines_.write_line(pending_);
    pending_.clear();
  }

 protected:
  // No buffer is ever set, so a character put singly arrives here and goes through xsputn, which
  // keeps the line splitting in one place. An eof argument carries no character and is answered
  // with a value that is not eof, since returning eof would report a failure.
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    const char character = traits_type::to_char_type(c);
    xsputn(&character, 1);
    return c;
  }
  // pending_ holds the unfinished line between calls: "ab\ncd" hands over "ab" and keeps "cd", and
  // a following "e\n" hands over "cde". The whole count is always reported as taken, because a
  // shorter one would put the ostream into its bad state.
  std::streamsize xsputn(const char* text, std::streamsize count) override {
    std::string_view rest(text, static_cast<std::size_t>(count));
    for (std::size_t end = rest.find('\n'); end != std::string_view::npos; end = rest.find('\n')) {
      pending_.append(rest.substr(0, end));
      lines_.write_line(pending_);
      pending_.clear();
      rest.remove_prefix(end + 1);
    }
    pending_.append(rest);
    return count;
  }

 private:
  LineWriter& lines_;
  std::string pending_;
};

int usage_error(ColonyCommandIo& io, const std::string& message) {
  io.err << "usage: oxlan-colony [-h] [--demo] [--connect URL] [--status] [--node-id NODE_ID]\n"
         << "oxlan-colony: error: " << message << "\n";
  return 2;
}

int run_demo(const common::Context& context, ColonyCommandIo& io) {
  const SimulationWorld world{context.clock, local_hour_of,
                              [](std::size_t count) { return common::random_bytes(count); }, context.host_name};
  LineForwarder lines(io.out);
  std::ostream out(&lines);
  const auto done = demo(out, world);
  // Comes before the check of the result, so that a last line without a break is handed over even
  // when the demo failed.
  lines.finish();
  if (!done) {
    io.err << "oxlan-colony: " << common::text::escape_control(done.error()) << "\n";
    return 1;
  }
  return 0;
}

int run_connection(const std::string& relay_url, const common::Context& context, ColonyCommandIo& io) {
  common::basic_config("%(asctime)s [%(name)s] %(levelname)s: %(message)s", common::LogLevel::kInfo);
  HiveLinkOptions options;
  options.relay_url = relay_url;
  common::Expected<std::unique_ptr<HiveLink>> link = HiveLink::create(context, io.out, std::move(options));
  if (!link) {
    io.err << "oxlan-colony: " << common::text::escape_control(link.error()) << "\n";
    return 1;
  }
  (*link)->start();
  io.out.write_line("");
  io.out.write_line("Connected to colony: " + common::text::escape_control(relay_url));
  io.out.write_line("Press Ctrl+C to disconnect.");
  io.out.write_line("");
  // The wait comes first, so the first state line appears one period after the start, and an
  // interrupt during the wait leads straight to the disconnect without another state line.
  while (!io.wait_interrupted(kStatusPeriod)) {
    const HiveLink& client = **link;
    io.out.write_line("  [colony] state=" + std::string(to_string(client.state())) + " peers=" +
                      std::to_string(client.peers().count()) + " sigs=" + std::to_string(client.sig_cache().count()));
  }
  io.out.write_line("");
  io.out.write_line("Disconnecting...");
  const common::Expected<void> stopped = (*link)->stop();
  if (!stopped) {
    io.err << "oxlan-colony: " << common::text::escape_control(stopped.error()) << "\n";
    return 1;
  }
  return 0;
}

}  // namespace

// Gathers every value before building a line, so a failure of the identity, the signature count or
// the trust level gives an error and never half a report.
common::Expected<std::vector<std::string>> colony_status_lines(const common::Context& context) {
  const ColonyPaths paths(context.paths);
  common::Expected<NodeIdentity> identity = NodeIdentity::load_or_create(paths, context.clock, context.host_name);
  if (!identity) return identity.take_error();
  // Counted from the store's index: a store of thousands of entries is never loaded to print a number.
  common::Expected<std::size_t> signatures = SignatureCache::count_stored(paths);
  if (!signatures) return signatures.take_error();
  common::Expected<std::string> trust = trust_level_name(identity->trust_level);
  if (!trust) return trust.take_error();
  return std::vector<std::string>{
      "",
      "  Oxlan Colony Status",
      "  " +
          [] {
            // The rule character takes three bytes in UTF-8, so it is appended as a string, 40
            // times, giving 120 bytes for 40 columns.
            std::string rule;
            for (int i = 0; i < 40; ++i) rule += "\u2500";
            return rule;
          }(),
      "  Node ID:      " + common::text::escape_control(identity->node_id),
      "  Display Name: " + common::text::escape_control(identity->display_name),
      "  Trust Level:  " + *trust,
      "  Signatures:   " + std::to_string(*signatures),
      "  Threats Broadcast:     " + std::to_string(identity->total_threats_broadcast.load()),
      "  Threats Received: " + std::to_string(identity->total_threats_received.load()),
      "",
  };
}

int run_colony_command(const std::vector<std::string>& args, const common::Context& context, ColonyCommandIo io) {
  CLI::App app{"Oxlan Hive Link \u2014 Real-time threat sharing network", "oxlan-colony"};
  bool demo = false;
  bool status = false;
  std::string connect;
  std::string node_id;
  app.add_flag("--demo", demo, "Run interactive demo");
  app.add_option("--connect", connect, "Connect to relay server (e.g., wss://relay.oxlan.example)")->option_text("URL");
  app.add_flag("--status", status, "Show colony status");
  app.add_option("--node-id", node_id, "Override node ID")->option_text("NODE_ID");
  // CLI11 takes a vector of arguments in reverse order and consumes it from the back: `--connect
  // URL` has to be passed as {"URL", "--connect"}.
  std::vector<std::string> reversed(args.rbegin(), args.rend());
  try {
    app.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    // CallForHelp is itself a ParseError, so its handler has to stand before the general one;
    // otherwise a request for help would end as a usage error with status 2.
    std::string help = app.help();
    while (!help.empty() && help.back() == '\n') help.pop_back();
    io.out.write_line(help);
    return 0;
  } catch (const CLI::ParseError& error) {
    return usage_error(io, error.what());
  }
  // --demo wins over the other options, and with neither --status nor a non-empty --connect value
  // the demo runs as well. --status comes next, so `--status --connect URL` prints the report and
  // does not connect.
  if (demo || (connect.empty() && !status)) return run_demo(context, io);
  if (status) {
    common::Expected<std::vector<std::string>> lines = colony_status_lines(context);
    if (!lines) {
      io.err << "oxlan-colony: " << common::text::escape_control(lines.error()) << "\n";
      return 1;
    }
    for (const std::string& line : *lines) io.out.write_line(line);
    return 0;
  }
  // The value is the client's to try: one that is no relay address fails each attempt, in the
  // log and in the periodic state lines, as an unreachable relay does.
  return run_connection(connect, context, io);
}

}  // namespace oxlan::hive_link
