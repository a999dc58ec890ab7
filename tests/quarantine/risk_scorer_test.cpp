/*
 * Checks the score and the list of factor texts that RiskScorer derives from a forensic snapshot.
 * Each test fills only the fields it needs, since an untouched snapshot scores zero, and then
 * compares the sum of weights and the wording and order of the factors. Most inputs are plain
 * values, but the temporary-file test needs real files, because existence and permission bits
 * affect that factor. Scores are compared exactly, so the order in which weights are added is part
 * of what is held fixed.
 */
#include "quarantine/risk_scorer.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "support/test_support.hpp"

namespace oxlan::quarantine {
namespace {

using Factors = std::vector<std::string>;

// All the items are identical, so the expected "4" and "5" in the factor texts show that entries
// are counted, not distinct addresses.
std::vector<ConnectionItem> connections(std::size_t count) {
  return std::vector<ConnectionItem>(count, ConnectionItem{"198.51.100.1", 443, "ESTABLISHED"});
}

TEST(RiskScorer, AnUntouchedSnapshotScoresZero) {
  const auto [score, factors] = RiskScorer().score(ForensicSnapshot{});
  EXPECT_EQ(score, 0.0);
  EXPECT_TRUE(factors.empty());
}

// Only three factors add up: 0.25 for the socket, 0.15 for spawning and 0.1 for DNS, giving 0.5.
// Three connections, exactly 10485760 bytes, 12.5% CPU and a confidence of 0.8 add nothing. The
// two spawning calls raise the count in the text but bring the weight only once. Spawning is
// listed before DNS although the snapshot sets DNS first.
TEST(RiskScorer, WorkedExampleOneStopsAtHalf) {
  ForensicSnapshot snapshot;
  snapshot.open_files = {"/var/run/docker.sock"};
  snapshot.active_connections = connections(3);
  snapshot.dns_queries = std::vector<std::string>(51, "example.com");
  snapshot.suspicious_syscalls = {"clone()", "execve(/usr/bin/curl)"};
  snapshot.bytes_sent = 10485760;
  snapshot.cpu_percent = 12.5;
  snapshot.uptime_seconds = 600.0;
  snapshot.trigger_confidence = 0.8;
  const auto [score, factors] = RiskScorer().score(snapshot);
  EXPECT_EQ(score, 0.5);
  EXPECT_EQ(factors, (Factors{"Sensitive file access: /var/run/docker.sock (+0.25)",
                              "Suspicious process spawning: 2 calls (+0.15)", "Excessive DNS queries: 51 (+0.1)"}));
}

// The weights come to 0.25 + 0.25 + 0.2 + 0.15 + 0.2 + 0.3 + 0.15 = 1.5, which is cut to 1.0. The
// cap touches the score alone: all seven factors must still be listed. Unlike the call factors,
// each sensitive path brings its own weight.
TEST(RiskScorer, WorkedExampleTwoIsCappedAtOne) {
  ForensicSnapshot snapshot;
  snapshot.open_files = {"/etc/shadow", "/etc/passwd"};
  snapshot.active_connections = connections(4);
  snapshot.suspicious_syscalls = {"setuid(0)", "execve(/tmp/payload)"};
  snapshot.cpu_percent = 95.0;
  snapshot.uptime_seconds = 30.0;
  snapshot.trigger_confidence = 0.95;
  const auto [score, factors] = RiskScorer().score(snapshot);
  EXPECT_EQ(score, 1.0);
  EXPECT_EQ(factors,
            (Factors{"Sensitive file access: /etc/shadow (+0.25)", "Sensitive file access: /etc/passwd (+0.25)",
                     "Excessive outbound connections: 4 (+0.2)", "Suspicious process spawning: 1 calls (+0.15)",
                     "Crypto mining pattern: 95.0% CPU for 30.0s (+0.2)",
                     "Privilege escalation attempt: 1 calls (+0.3)", "High sensor confidence: 0.95 (+0.15)"}));
}

// Every threshold is strict: the value at the limit adds nothing, the next one adds its weight.
TEST(RiskScorer, ThresholdsAreStrict) {
  // The setter is a plain function pointer, which works because the lambdas below capture nothing;
  // a lambda with captures would not convert.
  struct Case {
    const char* name;
    void (*set)(ForensicSnapshot&);
    double score;
    Factors factors;
  };
  const std::vector<Case> cases = {
      {"3 connections", [](ForensicSnapshot& s) { s.active_connections = connections(3); }, 0.0, {}},
      {"4 connections",
       [](ForensicSnapshot& s) { s.active_connections = connections(4); },
       0.2,
       {"Excessive outbound connections: 4 (+0.2)"}},
      {"50 dns", [](ForensicSnapshot& s) { s.dns_queries.assign(50, "a"); }, 0.0, {}},
      {"51 dns", [](ForensicSnapshot& s) { s.dns_queries.assign(51, "a"); }, 0.1, {"Excessive DNS queries: 51 (+0.1)"}},
      {"10 MiB", [](ForensicSnapshot& s) { s.bytes_sent = 10485760; }, 0.0, {}},
      {"10 MiB + 1", [](ForensicSnapshot& s) { s.bytes_sent = 10485761; }, 0.2, {"Large data egress: 10.0MB (+0.2)"}},
      {"cpu for 10s",
       [](ForensicSnapshot& s) {
         // High CPU alone is not enough: 95% at 10 seconds of uptime adds nothing, and neither
         // does exactly 90% at 30 seconds. Worked example two, with 95% at 30 seconds, passes both
         // limits.
         s.cpu_percent = 95.0;
         s.uptime_seconds = 10.0;
       },
       0.0,
       {}},
      {"cpu 90 for 30s",
       [](ForensicSnapshot& s) {
         s.cpu_percent = 90.0;
         s.uptime_seconds = 30.0;
       },
       0.0,
       {}},
      {"confidence 0.8", [](ForensicSnapshot& s) { s.trigger_confidence = 0.8; }, 0.0, {}},
      {"confidence 0.81",
       [](ForensicSnapshot& s) { s.trigger_confidence = 0.81; },
       0.15,
       {"High sensor confidence: 0.81 (+0.15)"}},
      {"egress and connections share one weight",
       [](ForensicSnapshot& s) {
         // Equal weights, not a shared allowance: both factors fire and 0.2 + 0.2 gives 0.4. The
         // megabytes in the text are units of 1048576 bytes, so 20 * 1048576 reads as 20.0MB, and
         // one byte over the limit still reads as 10.0MB.
         s.active_connections = connections(5);
         s.bytes_sent = 20 * 1048576;
       },
       0.4,
       {"Excessive outbound connections: 5 (+0.2)", "Large data egress: 20.0MB (+0.2)"}},
      {"one entry counts for both call factors",
       [](ForensicSnapshot& s) { s.suspicious_syscalls = {"vfork+ptrace"}; },
       0.3 + 0.15,
       {"Suspicious process spawning: 1 calls (+0.15)", "Privilege escalation attempt: 1 calls (+0.3)"}},
      {"addition order shows in the last digit",
       [](ForensicSnapshot& s) {
         // Added in factor order, 0.25 + 0.25 + 0.2 gives 0.7, and 0.7 + 0.1 gives
         // 0.7999999999999999 in doubles. Adding DNS before connections would give 0.6 + 0.2 = 0.8
         // and fail the exact comparison, so reordering the scorer's steps can change stored
         // scores.
         s.open_files = {"/etc/passwd", "/etc/shadow"};
         s.active_connections = connections(4);
         s.dns_queries.assign(51, "a");
       },
       0.7999999999999999,
       {"Sensitive file access: /etc/passwd (+0.25)", "Sensitive file access: /etc/shadow (+0.25)",
        "Excessive outbound connections: 4 (+0.2)", "Excessive DNS queries: 51 (+0.1)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh snapshot for each case keeps fields set by an earlier one from adding to the score.
    ForensicSnapshot snapshot;
    c.set(snapshot);
    const auto [score, factors] = RiskScorer().score(snapshot);
    EXPECT_EQ(score, c.score);
    EXPECT_EQ(factors, c.factors);
  }
}

TEST(RiskScorer, SensitivePathsMatchAnywhereCaseSensitivelyOncePerPath) {
  // A pattern may sit in the middle of a path, as in the backup copy of the shadow file. A path
  // that ends in .ssh does not match, while a file below such a directory does.
  const std::vector<std::pair<std::string, bool>> paths = {
      {"/etc/passwd-", true},       {"/backup/etc/shadow.bak", true},
      {"/ETC/PASSWD", false},       {"/home/dev/.ssh/authorized_keys", true},
      {"/home/.ssh", false},        {"/home/a/b/.ssh", false},
      {"/proc/self/environ", true}, {"/var/run/docker.sock", true},
      {"/tmp/notes.txt", false},
  };
  for (const auto& [path, sensitive] : paths) {
    SCOPED_TRACE(path);
    ForensicSnapshot snapshot;
    // Uses the modified list, while the worked examples use the open list, so both are shown to
    // feed the same factor.
    snapshot.modified_files = {path};
    EXPECT_EQ(RiskScorer().score(snapshot).first, sensitive ? 0.25 : 0.0);
  }
  // Two patterns match one path: counted once. The same path in both lists: counted twice.
  ForensicSnapshot snapshot;
  snapshot.open_files = {"/root/.ssh/../../etc/shadow"};
  EXPECT_EQ(RiskScorer().score(snapshot).first, 0.25);
  snapshot.modified_files = snapshot.open_files;
  const auto [score, factors] = RiskScorer().score(snapshot);
  EXPECT_EQ(score, 0.5);
  // Stops the test before the indexing below if a factor is missing. The two texts must be equal,
  // since the factor does not say which list the path came from.
  ASSERT_EQ(factors.size(), 2u);
  EXPECT_EQ(factors[0], factors[1]);
}

// Five candidates, one hit: run.sh has a matching suffix and an execute bit. The others each miss
// something: plain.sh the bit, run.SH the lower-case suffix, run.txt a script suffix, and
// missing.py is never created. The total is therefore a single 0.25.
TEST(RiskScorer, TemporaryFilesCountOnlyWhenTheyExistAndMayBeExecuted) {
  const oxlan::testing::TempDir dir;
  const auto runnable = dir.write("run.sh", "#!/bin/sh\n");
  // The mode is set explicitly so that the result does not depend on the umask or on how the
  // helper creates files. A failed chmod ends the test, as the score would then say nothing about
  // the scorer.
  ASSERT_EQ(::chmod(runnable.c_str(), 0700), 0);
  const auto plain = dir.write("plain.sh", "#!/bin/sh\n");
  ASSERT_EQ(::chmod(plain.c_str(), 0600), 0);
  const auto upper = dir.write("run.SH", "#!/bin/sh\n");
  ASSERT_EQ(::chmod(upper.c_str(), 0700), 0);
  const auto text = dir.write("run.txt", "x");
  ASSERT_EQ(::chmod(text.c_str(), 0700), 0);

  ForensicSnapshot snapshot;
  snapshot.temp_files = {runnable.string(), plain.string(), upper.string(), text.string(),
                         (dir / "missing.py").string()};
  const auto [score, factors] = RiskScorer().score(snapshot);
  EXPECT_EQ(score, 0.25);
  EXPECT_EQ(factors, (Factors{"Executable in /tmp: " + runnable.string() + " (+0.25)"}));
}

}  // namespace
}  // namespace oxlan::quarantine
