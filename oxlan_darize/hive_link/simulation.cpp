/*
 * Prints a scripted tour of a small colony to a stream: four nodes pass two threat records around,
 * one node hears a record again, a fifth takes over one node's entries, and a sample feature
 * vector and two relay frames follow. The caches, the vector and the frames come from the
 * library's own functions, while messages between nodes are plain calls from one cache to the
 * next. The scenarios build on each other, since each later one relies on what the earlier ones
 * left in the caches. The first step to return an error ends the run, and the text printed so far
 * stays in the stream.
 */
#include "hive_link/simulation.hpp"

#include <array>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "common/crypto.hpp"
#include "common/log.hpp"
#include "common/py_format.hpp"
#include "common/text.hpp"
#include "hive_link/frames.hpp"
#include "hive_link/incident.hpp"
#include "hive_link/peer_tracker.hpp"
#include "hive_link/signature_cache.hpp"

namespace oxlan::hive_link {

namespace {

namespace text = common::text;

// The script's texts, held base64-encoded and decoded where they are printed.
constexpr std::string_view kSectionRule =
    "ICDilZDilZDilZDilZDilZDilZDilZDilZDilZDilZDilZDilZDilZDilZDilZDilZDilZDilZDilZDilZDilZDilZDilZDi"
    "lZDilZDilZDilZDilZDilZDilZDilZDilZDilZDilZDilZDilZDilZDilZDilZDilZDilZDilZDilZDilZDilZDilZDilZDi"
    "lZDilZDilZDilZDilZDilZDilZDilZDilZDilZDilZDilZA=";
constexpr std::string_view kVax2Label = "RE5TIHR1bm5lbGluZyBkYXRhIGV4ZmlsdHJhdGlvbiB2aWEgYWdlbnQ=";
constexpr std::string_view kVax2Type = "Y292ZXJ0X2NoYW5uZWw=";
constexpr std::string_view kVax2Reason = "QW5vbWFseTogNDcgRE5TIHF1ZXJpZXMvbWluIGV4Y2VlZHMgdGhyZXNob2xkIG9mIDMw";
constexpr std::string_view kBroadcasting = "ICAgIPCfk6EgQnJvYWRjYXN0aW5nIHRocmVhdCB0byBjb2xvbnkuLi4=";
constexpr std::string_view kDuplicateLabel = "4o+tICBkdXBsaWNhdGU=";
constexpr std::string_view kScenario3 =
    "ICDilIDilIDilIAgU2NlbmFyaW8gMzogRHVwbGljYXRlIFRocmVhdCBCcm9hZGNhc3QgKERlZHVwKSDilIDilIDilIA=";
constexpr std::string_view kScenario4 = "ICDilIDilIDilIAgU2NlbmFyaW8gNDogTmV3IE5vZGUgRSBKb2lucyBDb2xvbnkg4pSA4pSA4pSA";
constexpr std::string_view kEchoLine = "ICAgIE5vZGUgQiByZWNlaXZlcyB2YXgxIGFnYWluIChnb3NzaXAgZWNobykuLi4=";
constexpr std::string_view kFingerprintHeading = "ICBGRUFUVVJFIFZFQ1RPUjogMTVEIFRocmVhdCBGaW5nZXJwcmludA==";
// kDemoHost is appended directly, so whatever separates the two has to be part of this text.
constexpr std::string_view kDemoKillReasonPrefix = "S2lsbCBvbiBjb25uZWN0aW9uIHRvIG5vbi13aGl0ZWxpc3RlZCBkb21haW46IA==";
// Holds all the row names in one text, which demo splits; their order has to follow the order of
// build_feature_vector's values, because names and values are paired by index alone.
constexpr std::string_view kDimensionNames =
    "ZmlsZV9zaXplX2xvZyBmaWxlX3R5cGVfaGFzaCBjbWRfY29tcGxleGl0eSBuZXR3b3JrX2ZsYWcgZmlsZXN5c3RlbV9mbGFn"
    "IHByb2Nlc3NfZmxhZyBzZXZlcml0eV9lc3QgaW5wdXRfZW50cm9weSBjbWRfaGFzaCBleGVjdXRhYmxlX2lucHV0IHJlYXNv"
    "bl9sZW5ndGggdGltZV9mZWF0dXJlIHBhdGhfZGVwdGggc3VzcGljaW91c19rdyBjb21wb3NpdGVfcmlzaw==";
constexpr std::string_view kStatusHeading = "ICBDT0xPTlkgTkVUV09SSyBTVEFUVVM=";
constexpr std::string_view kColonyPicture =
    "ICAgICAgICAg4pSM4pSA4pSA4pSA4pSA4pSA4pSA4pSA4pSA4pSA4pSA4pSQCiAgICAgICAgIOKUgiAgUkVMQVkgICDilIIK"
    "ICAgICAgICAg4pSCICBTRVJWRVIgIOKUggogICAgICAgICDilJTilIDilIDilIDilIDilKzilIDilIDilIDilIDilIDilJgK"
    "ICAgICAgICAgICAgICDilIIKICAgIOKUjOKUgOKUgOKUgOKUgOKUgOKUgOKUgOKUgOKUgOKUvOKUgOKUgOKUgOKUgOKUgOKU"
    "gOKUgOKUgOKUgOKUrOKUgOKUgOKUgOKUgOKUgOKUgOKUgOKUgOKUgOKUgOKUkAogICAg4pSCICAgICAgICAg4pSCICAgICAg"
    "ICAg4pSCICAgICAgICAgIOKUggogICAg4pa8ICAgICAgICAg4pa8ICAgICAgICAg4pa8ICAgICAgICAgIOKWvAogIOKUjOKU"
    "gOKUgOKUgOKUgOKUgOKUkCAg4pSM4pSA4pSA4pSA4pSA4pSA4pSQICDilIzilIDilIDilIDilIDilIDilJAgIOKUjOKUgOKU"
    "gOKUgOKUgOKUgOKUkAogIOKUgiAgQSAg4pSCICDilIIgIEIgIOKUgiAg4pSCICBDICDilIIgIOKUgiAgRCAg4pSCCiAg4pSC"
    "IDLwn5uhIOKUgiAg4pSCIDLwn5uhIOKUgiAg4pSCIDLwn5uhIOKUgiAg4pSCIDLwn5uhIOKUggogIOKUlOKUgOKUgOKUgOKU"
    "gOKUgOKUmCAg4pSU4pSA4pSA4pSA4pSA4pSA4pSYICDilJTilIDilIDilIDilIDilIDilJggIOKUlOKUgOKUgOKUgOKUgOKU"
    "gOKUmA==";
constexpr std::string_view kSummarySignatures = "ICAgIEVhY2ggbm9kZTogMiB0aHJlYXQgc2lnbmF0dXJlcyBzaGFyZWQ=";
constexpr std::string_view kSummaryColony =
    "ICAgIENvbG9ueSB0aHJlYXQgaW50ZWxsaWdlbmNlOiAyIHVuaXF1ZSB0aHJlYXRzIGFjcm9zcyA0IG5vZGVz";
constexpr std::string_view kIntegrationHeading = "ICBEQVJJWkUgSU5URUdSQVRJT04=";
// demo prints the closing parenthesis after this text, so the sample has to stop just before it.
constexpr std::string_view kIntegrationSample =
    "ICAgICMgSW4gRGFyaXplLnJ1bigpIOKAlCBhZnRlciBraWxsaW5nIGEgdGhyZWF0OgogICAgYnJpZGdlID0gRGFyaXplQ29s"
    "b255QnJpZGdlKCkKICAgIGJyaWRnZS5zdGFydCgpCiAgICBicmlkZ2Uub25fdGhyZWF0X2tpbGxlZCgKICAgICAgICBjb21t"
    "YW5kPVsicHl0aG9uMyIsICJhZ2VudC5weSJdLAogICAgICAgIGtpbGxfcmVhc29uPSJFeGZpbHRyYXRpb24gdG8gZXZpbC1j"
    "b2xsZWN0b3IudGsiLAogICAgICAgIGlucHV0X2ZpbGU9InRhc2tfaW5wdXQucGRmIiw=";
constexpr std::string_view kIntegrationPrescan =
    "ICAgICMgSW4gRGFyaXplLl9wcmVzY2FuKCkg4oCUIGNoZWNrIGNvbG9ueSB0aHJlYXQgaW50ZWxsaWdlbmNlOgogICAgaWYg"
    "YnJpZGdlLmlzX2tub3duX3RocmVhdChmaWxlX2hhc2gpOgogICAgICAgIHJldHVybiB7ImJsb2NrZWQiOiBUcnVlLCAicmVh"
    "c29uIjogIkNvbG9ueS1rbm93biB0aHJlYXQifQ==";
constexpr std::string_view kProtocolHeading = "ICBQUk9UT0NPTCBNRVNTQUdFUyAoSlNPTiBvdmVyIFdlYlNvY2tldCk=";
constexpr std::string_view kRegisterLine = "ICAgIOKGkiBSRUdJU1RFUjo=";
constexpr std::string_view kHeartbeatLine = "ICAgIOKGkiBIRUFSVEJFQVQ6";
// Sender of both sample frames only; no SimulatedNode is made for it.
constexpr std::string_view kDemoNodeId = "b3hsYW4tZGVtby0wMDE=";
constexpr std::string_view kDemoDisplayName = "ZGVtby1kYXJpemU=";
constexpr std::string_view kThreatSharing = "dGhyZWF0X3NoYXJpbmc=";
constexpr std::string_view kDemoComplete = "ICDinIUgSGl2ZSBMaW5rIGRlbW8gY29tcGxldGUu";

// The arguments are constants of this file, so a text that does not decode is a mistake in the
// source, not a run-time condition, and callers get no error to check.
std::string decoded(std::string_view encoded) {
  return common::base64_must_decode(encoded);
}

// The word OXLAN in block capitals with their shadow.
constexpr std::array<std::string_view, 6> kLogoRows = {
    " \u2588\u2588\u2588\u2588\u2588\u2588\u2557 \u2588\u2588\u2557  \u2588\u2588\u2557\u2588\u2588\u2557      "
    "\u2588\u2588\u2588\u2588\u2588\u2557 \u2588\u2588\u2588\u2557   \u2588\u2588\u2557",
    "\u2588\u2588\u2554\u2550\u2550\u2550\u2588\u2588\u2557\u255a\u2588\u2588\u2557\u2588\u2588\u2554\u255d\u2588"
    "\u2588\u2551     \u2588\u2588\u2554\u2550\u2550\u2588\u2588\u2557\u2588\u2588\u2588\u2588\u2557  \u2588\u2588"
    "\u2551",
    "\u2588\u2588\u2551   \u2588\u2588\u2551 \u255a\u2588\u2588\u2588\u2554\u255d \u2588\u2588\u2551     \u2588"
    "\u2588\u2588\u2588\u2588\u2588\u2588\u2551\u2588\u2588\u2554\u2588\u2588\u2557 \u2588\u2588\u2551",
    "\u2588\u2588\u2551   \u2588\u2588\u2551 \u2588\u2588\u2554\u2588\u2588\u2557 \u2588\u2588\u2551     \u2588"
    "\u2588\u2554\u2550\u2550\u2588\u2588\u2551\u2588\u2588\u2551\u255a\u2588\u2588\u2557\u2588\u2588\u2551",
    "\u255a\u2588\u2588\u2588\u2588\u2588\u2588\u2554\u255d\u2588\u2588\u2554\u255d \u2588\u2588\u2557\u2588\u2588"
    "\u2588\u2588\u2588\u2588\u2588\u2557\u2588\u2588\u2551  \u2588\u2588\u2551\u2588\u2588\u2551 \u255a\u2588\u2588"
    "\u2588\u2588\u2551",
    " \u255a\u2550\u2550\u2550\u2550\u2550\u255d \u255a\u2550\u255d  \u255a\u2550\u255d\u255a\u2550\u2550\u2550\u2550"
    "\u2550\u2550\u255d\u255a\u2550\u255d  \u255a\u2550\u255d\u255a\u2550\u255d  \u255a\u2550\u2550\u2550\u255d",
};

constexpr std::size_t kBannerInside = 64;  // columns between the banner's two edges

// The demo incident's outside site, in its command, its kill reason and the incident line.
constexpr std::string_view kDemoHost = "data-grabber.ru";

// Both cuts apply to the indented text, so its line breaks and leading blanks use up characters
// too.
constexpr std::size_t kRegisterCut = 300;
constexpr std::size_t kHeartbeatCut = 200;

// Takes a string rather than a char because the box and block characters are several bytes long in
// UTF-8, which std::string's fill constructor cannot repeat. Zero times gives an empty text.
std::string repeated(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// "    ║" + `inside` padded to the banner's width + "║".
std::string banner_line(std::string_view inside) {
  // The width has to be counted in characters: a box character takes three bytes in UTF-8, so a
  // byte count would make the logo rows seem too long and pull their right edge inwards.
  const std::size_t used = text::length(inside);
  // The values are unsigned, so without the test a text longer than 64 would wrap round to a huge
  // padding. Such a text gets no padding and pushes the edge out; an empty one gets all 64 blanks.
  const std::size_t pad = used < kBannerInside ? kBannerInside - used : 0;
  return "    \u2551" + std::string(inside) + std::string(pad, ' ') + "\u2551";
}

// The text of a version-4 UUID without hyphens (32 lower-case hexadecimal digits).
std::string uuid4_hex(const RandomBytes& random_bytes) {
  std::string bytes = random_bytes(16);
  // Bytes 6 and 8 are changed next, so there must be 16 of them whatever the source returned: a
  // short answer is filled with zero bytes, a long one cut.
  bytes.resize(16, '\0');
  // The version is the high half of byte 6; the low half keeps its random bits, so 0xab becomes
  // 0x4b.
  bytes[6] = static_cast<char>((static_cast<unsigned char>(bytes[6]) & 0x0f) | 0x40);
  // The variant is the top two bits of byte 8, set to 10 while the other six stay: 0xff becomes
  // 0xbf, and the digit there is one of 8, 9, a or b.
  bytes[8] = static_cast<char>((static_cast<unsigned char>(bytes[8]) & 0x3f) | 0x80);
  return common::to_hex(bytes);
}

// Can be moved but not copied, because it owns its cache and peer table through unique_ptr.
// Broadcasts refer to nodes by raw pointer and own nothing.
struct SimulatedNode {
  NodeIdentity identity;
  std::unique_ptr<SignatureCache> sig_cache;
  std::unique_ptr<PeerTracker> peers;  // a node's peer table; the script never consults it
};

// Hands `record` to each receiver's cache in turn; each cache's own duplicate test decides.
common::Expected<void> simulated_broadcast(std::ostream& out, const ThreatBroadcast& record,
                                           const std::vector<SimulatedNode*>& receivers) {
  for (SimulatedNode* receiver : receivers) {
    const auto added = receiver->sig_cache->add(record);
    // Stops at the first receiver whose cache reports an error; the receivers before it keep the
    // record, as nothing is rolled back.
    if (!added) return added.take_error();
    const std::string status =
        *added == SignatureCache::Added::kNew ? std::string("\u2705 NEW") : decoded(kDuplicateLabel);
    out << "       \u2192 " << receiver->identity.node_id << ": " << status << "\n";
  }
  return {};
}

// The frame indented by six, cut after `limit` characters, after a six-blank prefix and before "...".
common::Expected<void> print_frame(std::ostream& out, const std::string& frame, std::size_t limit) {
  // build_message returns finished text, so the frame is parsed again only to be indented for
  // reading.
  const auto parsed = common::parse_json(frame);
  if (!parsed) return common::Error{"the frame does not read back: " + parsed.error()};
  const std::string pretty = common::dumps(*parsed, {.indent = 6});
  // The six blanks stand before the first line only; later lines carry just the indentation from
  // dumps. The dots follow even when the frame is shorter than the limit.
  out << "      " << text::head(pretty, limit) << "...\n";
  return {};
}

void print_banner(std::ostream& out) {
  const std::string top = repeated("\u2550", kBannerInside + 2);
  out << "\n";
  out << "    \u2554" << top << "\u2557\n";
  out << banner_line("") << "\n";
  // The rows need not be equally long, since banner_line pads each one by itself.
  for (const std::string_view row : kLogoRows) out << banner_line("   " + std::string(row)) << "\n";
  out << banner_line("") << "\n";
  out << banner_line("   HIVE LINK \u2014 Real-Time Threat Sharing Network") << "\n";
  out << "    \u2551   \"One node's kill protects every node.\"" << std::string(18, ' ') << "\u2551\n";
  out << banner_line("") << "\n";
  out << "    \u255a" << top << "\u255d\n";
  out << "    \n";
}

// Prints the heading as given, so callers decode theirs first. It adds no blank lines, which is
// why demo writes its own around each section.
void print_section(std::ostream& out, std::string_view heading) {
  const std::string rule = decoded(kSectionRule);
  out << rule << "\n" << heading << "\n" << rule << "\n";
}

}  // namespace

// Time, local hour, host name and random bytes all come from `world`, so a caller that fixes them
// controls what varies between runs. Nothing is sent over a network, and the caches live in memory
// only.
common::Expected<void> demo(std::ostream& out, const SimulationWorld& world) {
  common::basic_config("%(asctime)s [%(name)s] %(levelname)s: %(message)s", common::LogLevel::kInfo, "%H:%M:%S");
  // The caches keep a reference to this clock, so it has to outlive them; the caller's clock does,
  // as they end with this call.
  const common::Clock& clock = world.clock;

  // The colony and the first shared threat.
  print_banner(out);
  print_section(out, "  SIMULATION: 4-Node Colony Network");
  out << "\n";

  // Filled completely before the first broadcast, because broadcasts take pointers to the elements
  // and a later push_back could move them. Indexes 0 to 3 stand for nodes A to D from here on.
  std::vector<SimulatedNode> nodes;
  for (int i = 0; i < 4; ++i) {
    const char letter = static_cast<char>('A' + i);
    SimulatedNode node{NodeIdentity::generate(clock, world.host_name, world.random_bytes),
                       SignatureCache::in_memory(clock), std::make_unique<PeerTracker>(clock)};
    // Replaces the generated id and name with fixed ones, so the printed lines can be followed by
    // letter: i = 2 gives oxlan-node-C and Node-C.
    node.identity.node_id = std::string("oxlan-node-") + letter;
    node.identity.display_name = std::string("Node-") + letter;
    nodes.push_back(std::move(node));
  }
  for (const SimulatedNode& node : nodes) out << "    Node " << node.identity.node_id << ": online \u2705\n";

  out << "\n  \u2500\u2500\u2500 Scenario 1: Node A Kills a Malicious PDF \u2500\u2500\u2500\n\n";
  ThreatBroadcast vax1;
  // The first 16 of the 32 digits cover bytes 0 to 7, so the thirteenth digit is always the
  // version's 4 and the other 15 come from the random source.
  vax1.message_id = "vax-" + uuid4_hex(world.random_bytes).substr(0, 16);
  vax1.source_node_id = nodes[0].identity.node_id;
  vax1.timestamp = clock.now();
  // A digest of the name's characters; no file is opened. The cache accepts only a SHA-256 digest
  // in hexadecimal as threat hash, so a plain name would be refused.
  vax1.threat_hash = common::sha256_hex("malicious_invoice.pdf");
  vax1.threat_label = "Malicious PDF with embedded JavaScript exploit";
  vax1.threat_type = "code_injection";
  // Has to lie within 0 to 1, or the first receiver's cache refuses the record and the demo ends
  // with that error.
  vax1.severity = 0.9;
  vax1.feature_vector = {0.3, 0.7, 0.1, 0.0, 1.0, 0.0, 0.8, 0.6, 0.2, 0.0, 0.5, 0.5, 0.3, 0.4, 0.6};
  vax1.kill_reason = "Gate-probe detected embedded JS in PDF structure";

  out << "    \U0001F480 Node A killed task: " << vax1.threat_label << "\n";
  out << "       Threat hash: " << vax1.threat_hash.substr(0, 32) << "...\n";
  out << "       Severity: " << common::float_repr(vax1.severity) << "\n";
  out << "       Feature vector: [";
  // Shows the first five values with one decimal, here 0.3, 0.7, 0.1, 0.0, 1.0; the size test
  // keeps the loop in range should the vector be shortened.
  for (std::size_t i = 0; i < 5 && i < vax1.feature_vector.size(); ++i) {
    out << (i > 0 ? ", " : "") << common::format_fixed(vax1.feature_vector[i], 1);
  }
  out << "...]\n\n";

  out << decoded(kBroadcasting) << "\n";
  // Node A is left out as the sender, so its own cache does not hold vax1. The three receivers
  // start empty and each reports the record as new.
  if (auto sent = simulated_broadcast(out, vax1, {&nodes[1], &nodes[2], &nodes[3]}); !sent) return sent;

  // Node C's kill reaches the others.
  out << "\n  \u2500\u2500\u2500 Scenario 2: Node C Catches DNS Tunneling \u2500\u2500\u2500\n\n";
  ThreatBroadcast vax2;
  vax2.message_id = "vax-" + uuid4_hex(world.random_bytes).substr(0, 16);
  vax2.source_node_id = nodes[2].identity.node_id;
  vax2.timestamp = clock.now();
  vax2.threat_hash = common::sha256_hex("dns_tunnel_agent");
  vax2.threat_label = decoded(kVax2Label);
  vax2.threat_type = decoded(kVax2Type);
  vax2.severity = 0.85;
  vax2.feature_vector = {0.0, 0.0, 0.3, 1.0, 0.0, 0.0, 0.7, 0.0, 0.5, 0.0, 0.6, 0.3, 0.0, 0.3, 0.5};
  vax2.kill_reason = decoded(kVax2Reason);

  out << "    \U0001F480 Node C killed task: " << vax2.threat_label << "\n";
  out << "       Threat hash: " << vax2.threat_hash.substr(0, 32) << "...\n\n";
  out << decoded(kBroadcasting) << "\n";
  // Node C is the sender this time. Afterwards B and D hold both records, A holds only vax2 and C
  // only vax1, which the next two scenarios depend on.
  if (auto sent = simulated_broadcast(out, vax2, {&nodes[0], &nodes[1], &nodes[3]}); !sent) return sent;

  // The duplicate echo.
  out << "\n" << decoded(kScenario3) << "\n\n" << decoded(kEchoLine) << "\n";
  // Node B stored vax1 in the first scenario, so its cache finds the hash held, changes nothing
  // and answers kKnown, which is a normal result and not an error.
  const auto echoed = nodes[1].sig_cache->add(vax1);
  if (!echoed) return echoed.take_error();
  out << "    Result: "
      << (*echoed == SignatureCache::Added::kNew ? "\u2705 NEW" : "\u23ed  Duplicate \u2014 already known, skipped")
      << "\n";

  // The late joiner takes over node A's entries in one bulk add.
  out << "\n" << decoded(kScenario4) << "\n\n";
  // A cache alone, outside `nodes`: the late joiner needs no identity or peer table, because
  // nothing is broadcast to it.
  const std::unique_ptr<SignatureCache> node_e_cache = SignatureCache::in_memory(clock);
  out << "    \U0001F195 Node E joined the colony\n";
  out << "       Pulling signatures from peers...\n";
  // Made an array explicitly, so that add_bulk, which refuses anything but a list, would still get
  // an empty list if there were no entries.
  common::Json all_sigs = common::Json::array();
  // get_entries returns its vector by value, so moving the entries out leaves node A's cache as it
  // was. Node A holds only vax2 here, so one entry is taken over.
  for (common::Json& entry : nodes[0].sig_cache->get_entries()) all_sigs.push_back(std::move(entry));
  // Entries that fail the checks do not make this an error; they are only counted in the result,
  // so `stored` may be below the number received. Here both are 1.
  const auto added = node_e_cache->add_bulk(all_sigs);
  if (!added) return added.take_error();
  out << "       Received " << all_sigs.size() << " signatures, " << added->stored << " new\n";
  out << "       Node E threat database: " << node_e_cache->count() << " threats known\n";

  // The fingerprint of a sample incident, value by value.
  out << "\n";
  print_section(out, decoded(kFingerprintHeading));
  out << "\n";
  // This command is only text for the feature vector; it is never run.
  const std::vector<std::string> demo_command = {
      "python3", "-c", "import requests; requests.get('https://" + std::string(kDemoHost) + "')"};
  const std::string demo_reason = decoded(kDemoKillReasonPrefix) + std::string(kDemoHost);
  // Unlike the vectors of the two records, which are written out by hand, this one is computed.
  // The local hour goes in as well, so a run at another hour may print other values.
  const std::vector<double> test_vec =
      build_feature_vector(demo_command, demo_reason, std::nullopt, world.local_hour(clock.now()));
  const std::vector<std::string> dim_names = text::split(decoded(kDimensionNames));
  out << "    Incident: Connection to " << kDemoHost << " blocked\n";
  out << "    15D Feature Vector:\n";
  // Ends with the shorter of the two lists, so names and values that differ in number never cause
  // a read past the end; the surplus is left out.
  for (std::size_t i = 0; i < dim_names.size() && i < test_vec.size(); ++i) {
    const double blocks = test_vec[i] * 20.0;
    // One block stands for 0.05, rounded down: 0.72 gives 14.4 and so 14 blocks, 1.0 gives 20.
    // Testing before the cast matters, because converting a negative number or NaN to an unsigned
    // type is undefined; both get an empty bar.
    const std::size_t bar = blocks >= 1.0 ? static_cast<std::size_t>(blocks) : 0;
    std::string name = dim_names[i];
    // The maximum lets this only widen: a plain resize to 18 would cut a longer name.
    name.resize(std::max<std::size_t>(name.size(), 18), ' ');
    // The extra blank before a one-digit index makes [ 9] as wide as [10], so the columns line up.
    out << "      [" << (i < 10 ? " " : "") << i << "] " << name << " " << common::format_fixed(test_vec[i], 3) << "  "
        << repeated("\u2588", bar) << "\n";
  }

  // The colony picture and the integration sample.
  out << "\n";
  print_section(out, decoded(kStatusHeading));
  out << "\n" << decoded(kColonyPicture) << "\n\n";
  out << decoded(kSummarySignatures) << "\n" << decoded(kSummaryColony) << "\n\n";
  print_section(out, decoded(kIntegrationHeading));
  out << "\n" << decoded(kIntegrationSample) << "\n    )\n\n" << decoded(kIntegrationPrescan) << "\n\n";

  // Two frames as they would go to the relay.
  print_section(out, decoded(kProtocolHeading));
  out << "\n";
  const std::string demo_node = decoded(kDemoNodeId);
  common::Json register_fields = common::Json::object();
  register_fields["display_name"] = decoded(kDemoDisplayName);
  register_fields["capabilities"] = common::Json::array({"darize", decoded(kThreatSharing)});
  // The frame is built to be shown; no connection is opened for it.
  const std::string register_msg = build_message(MessageType::kRegister, demo_node, register_fields, clock.now());
  out << decoded(kRegisterLine) << "\n";
  if (auto shown = print_frame(out, register_msg, kRegisterCut); !shown) return shown;
  out << "\n";
  common::Json heartbeat_fields = common::Json::object();
  // Fixed sample numbers, not read from the caches above.
  heartbeat_fields["signatures_count"] = 42;
  heartbeat_fields["uptime"] = 3600;
  const std::string heartbeat_msg = build_message(MessageType::kHeartbeat, demo_node, heartbeat_fields, clock.now());
  out << decoded(kHeartbeatLine) << "\n";
  if (auto shown = print_frame(out, heartbeat_msg, kHeartbeatCut); !shown) return shown;

  out << "\n";
  print_section(out, decoded(kDemoComplete));
  return {};
}

}  // namespace oxlan::hive_link
