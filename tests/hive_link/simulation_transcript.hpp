/*
 * Builds the full text expected from a simulation run by filling markers in one fixed template.
 * The time markers are replaced first, then the hour row, and the finished string is returned by
 * value. What varies with the clock or the hour comes in through the two arguments; the rest has
 * to match the program's output byte for byte, blanks at line ends included.
 */
#pragma once
// The colony simulation's transcript, shared by the in-process and the whole-program tests.
// "<timestamp>" stands for a frame's time stamp, "<hour row>" for the fingerprint's time row.

#include <string>
#include <string_view>

namespace oxlan::hive_link::simulation_testing {

// Both values arrive as finished text, so number formatting stays with the caller. The timestamp
// lands unquoted in the JSON messages, as in 1700000000.25. The hour row is a whole line without
// its newline, and its two spaces after the value stay even when the bar is empty. Being inline
// lets several test sources include this header without duplicate definitions at link time.
inline std::string transcript(std::string_view timestamp, std::string_view hour_row) {
  std::string text = R"(
    ╔══════════════════════════════════════════════════════════════════╗
    ║                                                                ║
    ║    ██████╗ ██╗  ██╗██╗      █████╗ ███╗   ██╗                  ║
    ║   ██╔═══██╗╚██╗██╔╝██║     ██╔══██╗████╗  ██║                  ║
    ║   ██║   ██║ ╚███╔╝ ██║     ███████║██╔██╗ ██║                  ║
    ║   ██║   ██║ ██╔██╗ ██║     ██╔══██║██║╚██╗██║                  ║
    ║   ╚██████╔╝██╔╝ ██╗███████╗██║  ██║██║ ╚████║                  ║
    ║    ╚═════╝ ╚═╝  ╚═╝╚══════╝╚═╝  ╚═╝╚═╝  ╚═══╝                  ║
    ║                                                                ║
    ║   HIVE LINK — Real-Time Threat Sharing Network                 ║
    ║   "One node's kill protects every node."                  ║
    ║                                                                ║
    ╚══════════════════════════════════════════════════════════════════╝
    
  ═══════════════════════════════════════════════════════════
  SIMULATION: 4-Node Colony Network
  ═══════════════════════════════════════════════════════════

    Node oxlan-node-A: online ✅
    Node oxlan-node-B: online ✅
    Node oxlan-node-C: online ✅
    Node oxlan-node-D: online ✅

  ─── Scenario 1: Node A Kills a Malicious PDF ───

    💀 Node A killed task: Malicious PDF with embedded JavaScript exploit
       Threat hash: 2501699a597f90a66071c3a243a64fe4...
       Severity: 0.9
       Feature vector: [0.3, 0.7, 0.1, 0.0, 1.0...]

    📡 Broadcasting threat to colony...
       → oxlan-node-B: ✅ NEW
       → oxlan-node-C: ✅ NEW
       → oxlan-node-D: ✅ NEW

  ─── Scenario 2: Node C Catches DNS Tunneling ───

    💀 Node C killed task: DNS tunneling data exfiltration via agent
       Threat hash: c648cb86d0577c6a1a3a38135d31b849...

    📡 Broadcasting threat to colony...
       → oxlan-node-A: ✅ NEW
       → oxlan-node-B: ✅ NEW
       → oxlan-node-D: ✅ NEW

  ─── Scenario 3: Duplicate Threat Broadcast (Dedup) ───

    Node B receives vax1 again (gossip echo)...
    Result: ⏭  Duplicate — already known, skipped

  ─── Scenario 4: New Node E Joins Colony ───

    🆕 Node E joined the colony
       Pulling signatures from peers...
       Received 1 signatures, 1 new
       Node E threat database: 1 threats known

  ═══════════════════════════════════════════════════════════
  FEATURE VECTOR: 15D Threat Fingerprint
  ═══════════════════════════════════════════════════════════

    Incident: Connection to data-grabber.ru blocked
    15D Feature Vector:
      [ 0] file_size_log      0.000  
      [ 1] file_type_hash     0.000  
      [ 2] cmd_complexity     0.300  ██████
      [ 3] network_flag       1.000  ████████████████████
      [ 4] filesystem_flag    0.000  
      [ 5] process_flag       1.000  ████████████████████
      [ 6] severity_est       0.333  ██████
      [ 7] input_entropy      0.500  ██████████
      [ 8] cmd_hash           0.517  ██████████
      [ 9] executable_input   0.000  
      [10] reason_length      0.610  ████████████
<hour row>
      [12] path_depth         0.000  
      [13] suspicious_kw      0.000  
      [14] composite_risk     0.433  ████████

  ═══════════════════════════════════════════════════════════
  COLONY NETWORK STATUS
  ═══════════════════════════════════════════════════════════

         ┌──────────┐
         │  RELAY   │
         │  SERVER  │
         └────┬─────┘
              │
    ┌─────────┼─────────┬──────────┐
    │         │         │          │
    ▼         ▼         ▼          ▼
  ┌─────┐  ┌─────┐  ┌─────┐  ┌─────┐
  │  A  │  │  B  │  │  C  │  │  D  │
  │ 2🛡 │  │ 2🛡 │  │ 2🛡 │  │ 2🛡 │
  └─────┘  └─────┘  └─────┘  └─────┘

    Each node: 2 threat signatures shared
    Colony threat intelligence: 2 unique threats across 4 nodes

  ═══════════════════════════════════════════════════════════
  DARIZE INTEGRATION
  ═══════════════════════════════════════════════════════════

    # In Darize.run() — after killing a threat:
    bridge = DarizeColonyBridge()
    bridge.start()
    bridge.on_threat_killed(
        command=["python3", "agent.py"],
        kill_reason="Exfiltration to evil-collector.tk",
        input_file="task_input.pdf",
    )

    # In Darize._prescan() — check colony threat intelligence:
    if bridge.is_known_threat(file_hash):
        return {"blocked": True, "reason": "Colony-known threat"}

  ═══════════════════════════════════════════════════════════
  PROTOCOL MESSAGES (JSON over WebSocket)
  ═══════════════════════════════════════════════════════════

    → REGISTER:
      {
      "type": "register",
      "node_id": "oxlan-demo-001",
      "timestamp": <timestamp>,
      "version": "2.1.0",
      "display_name": "demo-darize",
      "capabilities": [
            "darize",
            "threat_sharing"
      ]
}...

    → HEARTBEAT:
      {
      "type": "heartbeat",
      "node_id": "oxlan-demo-001",
      "timestamp": <timestamp>,
      "version": "2.1.0",
      "signatures_count": 42,
      "uptime": 3600
}...

  ═══════════════════════════════════════════════════════════
  ✅ Hive Link demo complete.
  ═══════════════════════════════════════════════════════════
)";
  // Each round searches from the start again until no marker is left: two rounds here, for
  // REGISTER and HEARTBEAT. A timestamp that itself contained the marker would keep the loop going
  // forever.
  for (std::size_t at = text.find("<timestamp>"); at != std::string::npos; at = text.find("<timestamp>")) {
    text.replace(at, 11, timestamp);
  }
  // The 10, like the 11 above, is the marker's length and must change with it. The marker starts
  // its line, so the row brings its own indent. If the template lost it, find would return npos
  // and replace would throw std::out_of_range.
  text.replace(text.find("<hour row>"), 10, hour_row);
  return text;
}

}  // namespace oxlan::hive_link::simulation_testing
