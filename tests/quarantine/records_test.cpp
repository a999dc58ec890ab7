/*
 * Pins the stored form of forensic snapshots and quarantine entries: which keys are written, in
 * what order, and how the text is laid out. Each record is built in memory with a few fields set,
 * turned into a dictionary with to_dict or into text with to_json or stored_text, and compared
 * with literal expectations. The last test sends state and decision names to text and back. The
 * tests share no state, so their order does not matter.
 */
#include "quarantine/records.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace oxlan::quarantine {
namespace {

// Two ordered lists are compared, so a key that is added, dropped, renamed or moved fails here.
// The JSON type must also keep insertion order: one that sorted its keys would begin with
// active_connections.
TEST(QuarantineRecords, AnUntouchedSnapshotWritesAllTwentySixKeysInFieldOrder) {
  const ForensicSnapshot snapshot;
  const common::Json dict = snapshot.to_dict();
  std::vector<std::string> keys;
  for (const auto& [key, value] : dict.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"snapshot_id",
                                            "container_id",
                                            "timestamp",
                                            "pid",
                                            "process_name",
                                            "command_line",
                                            "user",
                                            "cpu_percent",
                                            "memory_mb",
                                            "uptime_seconds",
                                            "open_files",
                                            "modified_files",
                                            "temp_files",
                                            "active_connections",
                                            "dns_queries",
                                            "bytes_sent",
                                            "bytes_received",
                                            "recent_syscalls",
                                            "suspicious_syscalls",
                                            "total_syscall_count",
                                            "trigger_reason",
                                            "trigger_rule",
                                            "trigger_confidence",
                                            "risk_score",
                                            "risk_factors",
                                            "inspection_effective"}));
  const std::string text = snapshot.to_json();
  // These fragments fix the layout: a two-space indent, an empty list kept on one line, and a zero
  // that keeps its ".0". The last one has no comma before the brace, so inspection_effective must
  // close the object.
  EXPECT_NE(text.find("  \"open_files\": [],\n"), std::string::npos) << text;
  EXPECT_NE(text.find("  \"cpu_percent\": 0.0,\n"), std::string::npos);
  EXPECT_NE(text.find("  \"inspection_effective\": true\n}"), std::string::npos);
  EXPECT_EQ(text.back(), '}') << "no line break after the closing brace";
}

TEST(QuarantineRecords, SnapshotTextHasTriplesEscapesAndWholeFloats) {
  ForensicSnapshot snapshot;
  // A connection is written as a bare array of address, port and state, without keys, so the
  // position of each value carries its meaning. The port stays an unquoted number.
  snapshot.active_connections = {{"203.0.113.9", 4444, "ESTABLISHED"}};
  snapshot.command_line = "run \xe2\x80\x94 now";  // an em dash
  // Set from an integer but expected as 300.0: the literal used must not decide how the number is
  // written.
  snapshot.uptime_seconds = 300;
  const std::string text = snapshot.to_json();
  EXPECT_NE(text.find("\"active_connections\": [\n    [\n      \"203.0.113.9\",\n      4444,\n      \"ESTABLISHED\"\n"
                      "    ]\n  ]"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\"command_line\": \"run \\u2014 now\""), std::string::npos);
  EXPECT_NE(text.find("\"uptime_seconds\": 300.0"), std::string::npos);
}

TEST(QuarantineRecords, EntryDictionaryFormHasElevenKeysAndNamesForStateAndDecision) {
  QuarantineEntry entry;
  entry.quarantine_id = "0123456789ab";
  entry.container_id = "box";
  const common::Json fresh = entry.to_dict();
  // Before a decision, decision and decided_at are null while decided_by is an empty string, and
  // an absent snapshot is null instead of an empty object.
  EXPECT_EQ(stored_text(fresh),
            "{\n  \"quarantine_id\": \"0123456789ab\",\n  \"container_id\": \"box\",\n  \"state\": \"FROZEN\",\n"
            "  \"decision\": null,\n  \"snapshot\": null,\n  \"created_at\": 0.0,\n  \"decided_at\": null,\n"
            "  \"decided_by\": \"\",\n  \"hold_timeout_seconds\": 300.0,\n  \"containment_effective\": true,\n"
            "  \"pid\": 0\n}");

  // A dictionary form is a copy taken at that moment.
  entry.snapshot = ForensicSnapshot{};
  entry.state = QuarantineState::KILLED;
  entry.decision = QuarantineDecision::AUTO_KILL;
  entry.decided_by = "auto";
  entry.decided_at = 12.5;
  // Set so that the count of 11 below fails if to_dict ever starts to write this field.
  entry.failure = "kept out of the stored form";
  const common::Json killed = entry.to_dict();
  // Changed after killed was taken, so a dictionary that shared the list with the entry would show
  // the new path below.
  entry.snapshot->open_files.push_back("/etc/shadow");
  EXPECT_EQ(fresh["state"], "FROZEN");
  EXPECT_EQ(killed["state"], "KILLED");
  EXPECT_EQ(killed["decision"], "AUTO_KILL");
  EXPECT_EQ(killed["decided_at"], 12.5);
  EXPECT_TRUE(killed["snapshot"]["open_files"].empty());
  EXPECT_EQ(killed.size(), 11u);
}

TEST(QuarantineRecords, MemberNamesReadBack) {
  // Both enums are walked by number, so their members must hold the values 1 to 6; renumbering
  // either one breaks this loop.
  for (int n = 1; n <= 6; ++n) {
    const auto state = static_cast<QuarantineState>(n);
    const auto decision = static_cast<QuarantineDecision>(n);
    EXPECT_EQ(quarantine_state_from_string(to_string(state)), state);
    EXPECT_EQ(quarantine_decision_from_string(to_string(decision)), decision);
  }
  // The round trip would still pass if both directions used the same wrong spelling, so one name
  // is checked literally.
  EXPECT_EQ(to_string(QuarantineDecision::HOLD_FOR_REVIEW), "HOLD_FOR_REVIEW");
  // Reading is case-sensitive, and an unknown name gives an empty result instead of a default
  // state.
  EXPECT_FALSE(quarantine_state_from_string("frozen"));
}

}  // namespace
}  // namespace oxlan::quarantine
