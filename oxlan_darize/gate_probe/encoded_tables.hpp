#pragma once
// The screening tables whose texts are attack patterns or describe them. They are held
// base64-encoded so that the program's own files carry no literal attack strings (which would
// trip other scanners and the signature memory itself), and decoded once on first use.

#include <string>
#include <vector>

#include "gate_probe/linear_pattern.hpp"

namespace oxlan::gate_probe::detail {

struct CommandRule {
  std::string pattern;
  std::string description;  // the finding, word for word
  bool ignore_case;
  LinearPattern matcher;
};

// The 22 dangerous-command rules, in table order, compiled.
const std::vector<CommandRule>& command_rules();

struct PhishingRule {
  std::string pattern;  // the text quoted in the finding
  LinearPattern matcher;
};

// The 19 phishing rules, in order, compiled case-insensitively.
const std::vector<PhishingRule>& phishing_rules();

// The finding texts of the eight PDF markers, in table order.
const std::vector<std::string>& pdf_findings();

}  // namespace oxlan::gate_probe::detail
