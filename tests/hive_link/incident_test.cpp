/*
 * Checks how an incident, that is a command, a reason and an optional input file, becomes a threat
 * record. The tests go from the parts to the whole: the feature vector, the threat type, the text
 * that is hashed, then the finished record and its hand-over to a callback. Features are checked
 * by position, and position 14 is recomputed from six others by incident_composite. Inputs are
 * real entries in temporary folders, among them links, FIFOs and sparse files, and record times
 * come from a manual clock.
 */
#include "hive_link/incident.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <string>
#include <vector>

#include "common/crypto.hpp"
#include "support/test_support.hpp"

namespace oxlan::hive_link {
namespace {

namespace fs = std::filesystem;

// The half second is exact in binary, so the record's timestamp can be compared for plain
// equality.
constexpr double kIncidentNow = 1700000000.5;
// The literal is split because a hex escape takes in every hex digit that follows, and E is one;
// joined, "\x7fE" would be read as a single escape.
const std::string kElfBytes(
    "\x7f"
    "ELF\x02\x01\x01",
    7);
// The length is spelled out because the bytes include NULs, where a plain C string would end.
const std::string kPeBytes("MZ\x90\x00\x03\x00", 6);

std::vector<double> fingerprint(const std::vector<std::string>& command, std::string_view reason,
                                const std::optional<fs::path>& input = std::nullopt, int hour = 12) {
  return build_feature_vector(command, reason, input, hour);
}

// The weights add up to 1, so the result stays within 0 to 1 as long as the six inputs do. They
// must match the weights in build_feature_vector; a change on one side alone fails most of the
// fingerprint tests.
double incident_composite(const std::vector<double>& v) {
  return 0.2 * v[3] + 0.2 * v[4] + 0.15 * v[5] + 0.25 * v[6] + 0.1 * v[9] + 0.1 * v[13];
}

std::string incident_repeat(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

// A file of `size` bytes that takes no room on the disk.
fs::path sparse_file(const testing::TempDir& dir, std::string_view name, off_t size) {
  const fs::path path = dir / name;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(::ftruncate(fd, size), 0);
  ::close(fd);
  return path;
}

TEST(IncidentFingerprint, KillReasonTable) {
  struct Case {
    std::vector<std::string> command;
    std::string reason;
    std::vector<std::pair<std::size_t, double>> expected;  // position, value
  };
  // Position 2 is the number of command words over 10 and position 10 the reason's characters over
  // 100: "ls -l" gives 0.2, and the 12 characters of "report ready" give 0.12. Position 12 follows
  // the slashes in the reason, also over 10, so /tmp/x/ gives 0.3. Twelve words and eleven slashes
  // both stop at 1.0.
  const std::vector<Case> cases = {
      {{"ls", "-l"},
       "report ready",
       {{2, 0.2}, {3, 1.0}, {4, 1.0}, {5, 0.0}, {6, 0.0}, {8, 0.274}, {10, 0.12}, {12, 0.0}, {14, 0.4}}},
      {{}, "exploit attempt", {{2, 0.0}, {6, 1.0 / 3}, {8, 0.393}, {13, 1.0 / 3}, {14, 0.25 / 3 + 0.1 / 3}}},
      {{"x"}, "blocked write to /etc/passwd", {{4, 1.0}, {10, 0.28}, {12, 0.2}, {14, 0.2}}},
      {{"x"}, "EXFIL via Socket", {{3, 1.0}, {6, 1.0 / 3}}},
      {{"x"}, "skill already at /tmp/x/", {{4, 1.0}, {5, 1.0}, {6, 1.0 / 3}, {12, 0.3}}},
      {{"x"}, "deep /a/b/c/d/e/f/g/h/i/j/k", {{12, 1.0}}},
      {{"x"}, "kill ransomware exfil shadow inject exploit malicious payload bomb", {{6, 1.0}, {13, 1.0}, {14, 0.9}}},
      {{"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k", "l"}, "", {{2, 1.0}, {10, 0.0}, {14, 0.0}}},
      // Characters, not bytes: 50 two-byte letters.
      {{"x"}, incident_repeat("\xc3\xa9", 50), {{10, 0.5}}},
  };
  // In the row of nine threat words, position 14 is 0.2 + 0.2 + 0.15 + 0.25 + 0.1 = 0.9. The
  // remaining 0.1 belongs to position 9, which stays 0 without an input file.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    const std::vector<double> v = fingerprint(c.command, c.reason);
    ASSERT_EQ(v.size(), kFeatureCount);
    // Position 7 is 0.5 whatever the row; positions 0, 1 and 9 describe the input file, and no row
    // of this table has one.
    EXPECT_EQ(v[7], 0.5);
    EXPECT_EQ(v[0], 0.0);
    EXPECT_EQ(v[1], 0.0);
    EXPECT_EQ(v[9], 0.0);
    for (const auto& [position, value] : c.expected) EXPECT_NEAR(v[position], value, 1e-12) << "position " << position;
    EXPECT_DOUBLE_EQ(v[14], incident_composite(v));
  }
}

TEST(IncidentFingerprint, BytesThatAreNoUtf8StillGiveAFingerprint) {
  // A bad byte must not stop the rest of the reason from being read: the process words still set
  // position 5, and the two slashes of /x/ give 0.2.
  const std::vector<double> v = fingerprint({"\xff\xfe"}, "fork \xc3 /x/\xff kill");
  ASSERT_EQ(v.size(), kFeatureCount);
  EXPECT_EQ(v[5], 1.0);
  EXPECT_NEAR(v[12], 0.2, 1e-12);
  EXPECT_DOUBLE_EQ(v[14], incident_composite(v));
  // A path with a NUL byte names nothing, not the file before the NUL.
  const testing::TempDir dir;
  const fs::path elf = dir.write("tool", kElfBytes);
  // The path keeps the NUL, but a system call would stop reading there and find the ELF file
  // "tool". Positions 0 and 9 at zero show that this did not happen, while position 1 still comes
  // from the ".pdf" ending of the name.
  const std::vector<double> nul = fingerprint({}, "", fs::path(elf.string() + std::string(1, '\0') + ".pdf"));
  EXPECT_EQ(nul[0], 0.0);
  EXPECT_EQ(nul[9], 0.0);
  EXPECT_NEAR(nul[1], 0.854, 1e-12);
}

TEST(IncidentFingerprint, HourComesFromTheCaller) {
  EXPECT_NEAR(fingerprint({}, "", std::nullopt, 23)[11], 23.0 / 24, 1e-15);
  EXPECT_EQ(fingerprint({}, "", std::nullopt, 0)[11], 0.0);
  EXPECT_EQ(fingerprint({}, "", std::nullopt, 6)[11], 0.25);
  EXPECT_EQ(fingerprint({}, "", std::nullopt, 30)[11], 0.25);  // out of range: modulo 24
  // In C++ the remainder of a negative number is negative, so a bare hour % 24 would give -1/24
  // here instead of 23/24.
  EXPECT_EQ(fingerprint({}, "", std::nullopt, -1)[11], 23.0 / 24);
}

TEST(IncidentFingerprint, InputFileNameAndContent) {
  const testing::TempDir dir;
  const fs::path elf = dir.write("tool.bin", kElfBytes);
  const fs::path pe = dir.write("setup.exe", kPeBytes);
  // Starts with MZ like the PE sample but differs from the third byte on, and must not count as
  // executable: the two letters alone are not enough.
  const fs::path not_pe = dir.write("other.exe", std::string("MZP\0\1", 5));
  // Three bytes, one short of the four-byte ELF mark, so the check has to cope with a file that
  // ends early.
  const fs::path short_elf = dir.write("short",
                                       "\x7f"
                                       "EL");
  const fs::path empty = dir.write("empty.txt", "");
  const fs::path mib = dir.write("big.dat", std::string(1 << 20, 'a'));
  fs::create_symlink(elf, dir / "link.so");
  fs::create_symlink(dir / "nowhere", dir / "dangling.pdf");
  fs::create_directory(dir / "folder.d");
  ASSERT_EQ(::mkfifo((dir / "pipe.pdf").c_str(), 0600), 0);

  struct Case {
    std::optional<fs::path> input;
    double size_log;  // position 0; < 0: log10 of the entry's own size / 10
    // Below 0: the value is not compared for this row.
    double type_hash;
    double executable;
  };
  const double pdf = 0.854;
  const double no_suffix = 0.393;
  // For a path that is missing, the name alone decides position 1. Case is ignored, a trailing "/"
  // or "/." is skipped, and a dot that begins or ends the name starts no suffix. An empty path
  // counts as no input at all and gives 0, not the value for a name without suffix.
  const std::vector<Case> cases = {
      {std::nullopt, 0.0, 0.0, 0.0},
      {fs::path(), 0.0, 0.0, 0.0},
      {dir / "missing" / "report.pdf", 0.0, pdf, 0.0},
      {dir / "A.PDF", 0.0, pdf, 0.0},
      {dir / "trailing.pdf/", 0.0, pdf, 0.0},
      {dir / "trailing.pdf/.", 0.0, pdf, 0.0},
      {dir / ".bashrc", 0.0, no_suffix, 0.0},
      {dir / "Makefile", 0.0, no_suffix, 0.0},
      {dir / "name.", 0.0, no_suffix, 0.0},
      {dir / "sub" / "..", 0.0, no_suffix, 0.0},
      {empty, 0.0, -1.0, 0.0},
      {mib, std::log10(1048576.0) / 10, -1.0, 0.0},
      {elf, -1.0, -1.0, 1.0},
      {pe, -1.0, -1.0, 1.0},
      {not_pe, -1.0, -1.0, 0.0},
      {short_elf, -1.0, no_suffix, 0.0},
      {dir / "link.so", -1.0, -1.0, 1.0},  // links are followed
      {dir / "dangling.pdf", 0.0, pdf, 0.0},
      {dir / "folder.d", -1.0, -1.0, 0.0},
      {dir / "pipe.pdf", 0.0, pdf, 0.0},  // never opened, so never blocks
      {fs::path("/dev/null"), 0.0, no_suffix, 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input ? c.input->string() : "none");
    const std::vector<double> v = fingerprint({"cat"}, "", c.input);
    if (c.size_log >= 0) {
      EXPECT_NEAR(v[0], c.size_log, 1e-12);
    } else {
      // The size is asked for rather than written down because a folder's size depends on the file
      // system. stat follows links, so link.so is compared with the size of its target.
      struct stat status {};
      ASSERT_EQ(::stat(c.input->c_str(), &status), 0);
      // The floor of 1 keeps an empty file at log10(1) = 0; log10(0) would be minus infinity.
      EXPECT_NEAR(v[0], std::log10(std::max<double>(static_cast<double>(status.st_size), 1.0)) / 10, 1e-12);
    }
    if (c.type_hash >= 0) {
      EXPECT_NEAR(v[1], c.type_hash, 1e-12);
    }
    EXPECT_EQ(v[9], c.executable);
    EXPECT_DOUBLE_EQ(v[14], incident_composite(v));
  }
  // The same suffix in either case, whether or not the file exists.
  EXPECT_EQ(fingerprint({}, "", dir / "x.BIN")[1], fingerprint({}, "", elf)[1]);
  // The reason sets position 4 and the ELF input sets position 9, so the sum is 0.2 + 0.1 = 0.3.
  EXPECT_NEAR(fingerprint({}, "blocked write to /etc/passwd", elf)[14], 0.3, 1e-12);
}

TEST(IncidentFingerprint, SizeIsNotCapped) {
  const testing::TempDir dir;
  // log10 of 10^10 is 10, and a tenth of that is exactly the 1.0 where a cap would sit; the next
  // file, ten times larger, gives 1.1.
  EXPECT_NEAR(fingerprint({}, "", sparse_file(dir, "ten", 10'000'000'000))[0], 1.0, 1e-12);
  EXPECT_GT(fingerprint({}, "", sparse_file(dir, "more", 100'000'000'000))[0], 1.0);
}

TEST(IncidentThreatType, FirstMatchingGroupDecides) {
  // The order of the groups shows in rows that could fit two: "upload then encrypt" stays
  // data_exfiltration, and "buffer overflow near memory limit" is code_injection, not
  // resource_exhaustion. Case is ignored, and a reason that fits no group, even an empty one,
  // becomes behavioral_violation.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"uploaded the archive", "data_exfiltration"},
      {"Outbound traffic", "data_exfiltration"},
      {"upload then encrypt", "data_exfiltration"},
      {"high entropy writes", "ransomware"},
      {"fork storm", "resource_abuse"},
      {"read of /etc/SHADOW", "credential_theft"},
      {"sshd config touched", "credential_theft"},
      {"SSH key read", "credential_theft"},
      {"buffer overflow near memory limit", "code_injection"},
      {"DNS queries", "covert_channel"},
      {"timeout reached", "resource_exhaustion"},
      {"CPU over limit", "resource_exhaustion"},
      {"", "behavioral_violation"},
      {"nothing to see", "behavioral_violation"},
  };
  for (const auto& [reason, type] : cases) EXPECT_EQ(classify_threat_type(reason), type) << reason;
}

class IncidentRecord : public ::testing::Test {
 protected:
  testing::TempDir dir;
  common::ManualClock clock{kIncidentNow};
};

TEST_F(IncidentRecord, TextJoinsReasonWordsAndFileDigest) {
  const fs::path empty = dir.write("empty", "");
  const fs::path content = dir.write("a/input.pdf", "same bytes");
  const fs::path copy = dir.write("b/other.txt", "same bytes");
  const std::string digest = common::sha256_hex("same bytes");
  // The reason, a colon and the colon-joined words come first; a file adds one more colon and its
  // SHA-256, while an empty or missing path adds nothing. Words are not escaped, so {"a:b", "c"}
  // and {"a", "b", "c"} share one text. The digest covers content only, so two names with the same
  // bytes match as well.
  const std::vector<std::pair<Incident, std::string>> cases = {
      {{{"python3", "a.py"}, "R", std::nullopt}, "R:python3:a.py"},
      {{{"python3", "a.py"}, "R", fs::path()}, "R:python3:a.py"},
      {{{"python3", "a.py"}, "R", dir / "missing"}, "R:python3:a.py"},
      {{{}, "R", std::nullopt}, "R:"},
      {{{"a:b", "c"}, "R", std::nullopt}, "R:a:b:c"},
      {{{"a", "b", "c"}, "R", std::nullopt}, "R:a:b:c"},
      {{{"x"}, "R", empty}, "R:x:" + common::sha256_hex("")},
      {{{"x"}, "R", content}, "R:x:" + digest},
      {{{"x"}, "R", copy}, "R:x:" + digest},
  };
  for (const auto& [incident, expected] : cases) {
    const auto text = incident_text(incident);
    ASSERT_TRUE(text.ok()) << text.error();
    EXPECT_EQ(*text, expected);
  }
  // A file larger than one block is hashed whole.
  const std::string large(20000, 'z');
  const auto text = incident_text({{"x"}, "R", dir.write("large", large)});
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, "R:x:" + common::sha256_hex(large));
  // Through a link, the file it points at.
  fs::create_symlink(content, dir / "link");
  // value_or turns an error into a failed comparison, so the test does not dereference an empty
  // result.
  EXPECT_EQ(incident_text({{"x"}, "R", dir / "link"}).value_or(""), "R:x:" + digest);
}

TEST_F(IncidentRecord, InputThatIsNoRegularFileIsAnError) {
  fs::create_directory(dir / "folder");
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  // A regular file, unlike the others, but one byte over the limit. It must be refused as an error
  // and not hashed in part.
  const fs::path huge = sparse_file(dir, "huge", static_cast<off_t>(kMaxHashedInputBytes + 1));
  for (const fs::path& input : {dir / "folder", dir / "pipe", fs::path("/dev/null"), huge}) {
    SCOPED_TRACE(input.string());
    const auto text = incident_text({{"x"}, "R", input});
    ASSERT_FALSE(text.ok());
    EXPECT_NE(text.error().find(input.string()), std::string::npos) << text.error();
    // The callback must not run when the input cannot be hashed; otherwise a record without a
    // proper threat hash would be passed on.
    bool handed_on = false;
    const auto record = broadcast_threat_from_incident({{"x"}, "R", input}, "oxlan-0123456789ab", 0, clock,
                                                       [&](ThreatBroadcast&) -> common::Expected<void> {
                                                         handed_on = true;
                                                         return {};
                                                       });
    EXPECT_FALSE(record.ok());
    EXPECT_FALSE(handed_on);
  }
}

// The feature vector tolerates such bytes, but the text to be hashed does not, whether they stand
// in the reason or in a command word.
TEST_F(IncidentRecord, TextThatIsNoUtf8IsAnError) {
  EXPECT_FALSE(incident_text({{"x"}, "bad \xff reason", std::nullopt}).ok());
  EXPECT_FALSE(incident_text({{"bad\xc3"}, "R", std::nullopt}).ok());
}

TEST_F(IncidentRecord, RecordCarriesTheIncident) {
  const fs::path input = dir.write("payload.exe", kPeBytes);
  const std::string reason = "Exfiltration over dns " + std::string(5000, 'x');  // kept whole
  Incident incident{{"python3", "agent.py"}, reason, input};
  const auto record = threat_from_incident(incident, "oxlan-0123456789ab", 23, clock);
  ASSERT_TRUE(record.ok()) << record.error();
  EXPECT_EQ(record->source_node_id, "oxlan-0123456789ab");
  EXPECT_EQ(record->threat_hash, common::sha256_hex(reason + ":python3:agent.py:" + common::sha256_hex(kPeBytes)));
  EXPECT_EQ(record->threat_label, reason);
  EXPECT_EQ(record->kill_reason, reason);
  // The reason also mentions dns, which alone would mean covert_channel; the exfiltration group is
  // tried earlier and wins.
  EXPECT_EQ(record->threat_type, "data_exfiltration");
  // The incident sets no severity, so this is the default.
  EXPECT_EQ(record->severity, 0.7);
  EXPECT_EQ(record->feature_vector, build_feature_vector(incident.command, reason, input, 23));
  // Left empty at this stage; in the broadcast test the callback fills it in.
  EXPECT_EQ(record->signature, "");
  EXPECT_EQ(record->hop_count, 0);
  EXPECT_EQ(record->max_hops, 5);
  EXPECT_EQ(record->ttl_hours, 72.0);
  // The id and the time are stamped only when HIVE_WIRE_AVAILABLE holds; otherwise they stay empty
  // and 0. The test accepts both builds.
  if (HIVE_WIRE_AVAILABLE) {
    EXPECT_EQ(record->message_id.size(), 12u);
    EXPECT_EQ(record->timestamp, kIncidentNow);
  } else {
    EXPECT_EQ(record->message_id, "");
    EXPECT_EQ(record->timestamp, 0.0);
  }

  incident.severity = 1;
  EXPECT_EQ(threat_from_incident(incident, "n", 0, clock)->severity, 1.0);
  // Severity runs from 0 to 1, and 1 itself was accepted just above. NaN needs its own care: it
  // compares false with both bounds, so a check written as "below 0 or above 1" would let it pass.
  for (const double bad : {std::nan(""), 1.5, -0.1, HUGE_VAL}) {
    incident.severity = bad;
    EXPECT_FALSE(threat_from_incident(incident, "n", 0, clock).ok()) << bad;
  }
}

TEST_F(IncidentRecord, BroadcastHandsTheRecordOnAndAnswersItAsStamped) {
  const Incident incident{{"curl", "evil"}, "connect to c2", std::nullopt};
  int calls = 0;
  // The callback receives the record by reference, and the same record is returned afterwards, so
  // the signature written inside it shows up in the answer.
  const auto record = broadcast_threat_from_incident(incident, "oxlan-0123456789ab", 5, clock,
                                                     [&](ThreatBroadcast& threat) -> common::Expected<void> {
                                                       ++calls;
                                                       EXPECT_EQ(threat.threat_label, "connect to c2");
                                                       threat.signature = std::string(64, 'a');
                                                       return {};
                                                     });
  ASSERT_TRUE(record.ok()) << record.error();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(record->signature, std::string(64, 'a'));

  // A refusal by the callback becomes the result of the whole call, with its error text unchanged
  // and no record returned.
  const auto refused = broadcast_threat_from_incident(
      incident, "oxlan-0123456789ab", 5, clock,
      [](ThreatBroadcast&) -> common::Expected<void> { return common::Error{"queue closed"}; });
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "queue closed");
}

}  // namespace
}  // namespace oxlan::hive_link
