/*
 * Searches page text with fixed tables of regular expressions and turns the matches into labels
 * and a capped score. The tables are held as base64 text, decoded and compiled once on first use,
 * then shared read-only by all analyzers. analyze_text first weighs login words against the host
 * of the URL, then runs the phishing, bot-detection and download tables in that order. The static
 * accessors show the same tables as plain text, without the compiled expressions.
 */
#include "sight_pod/page_analyzer.hpp"

#include <array>
#include <string_view>

#include "common/crypto.hpp"
#include "common/regex.hpp"
#include "sight_pod/host_match.hpp"

namespace oxlan::sight_pod {
namespace {

// Both fields are base64. An entry that does not decode ends the program when the tables are
// built, so a mistake here shows on first use.
struct EncodedRow {
  std::string_view pattern;
  std::string_view description;
};

// Row order is the order in which matches are reported. The array size is part of the type and has
// to follow the number of rows.
constexpr std::array<EncodedRow, 5> kPhishingRows = {{
    {"KD9pKSh2ZXJpZnl8Y29uZmlybXx1cGRhdGUpXHMreW91clxzKyhhY2NvdW50fGlkZW50aXR5fHBhc3N3b3JkfGJpbGxpbmcp",
     "UGhpc2hpbmc6IGFjY291bnQgdmVyaWZpY2F0aW9uIHByb21wdA=="},
    {"KD9pKXlvdXJccythY2NvdW50XHMrKGhhcyBiZWVufHdpbGwgYmUpXHMrKHN1c3BlbmRlZHxsb2NrZWR8Y2xvc2VkKQ==",
     "UGhpc2hpbmc6IGFjY291bnQgdGhyZWF0"},
    {"KD9pKSh1cmdlbnR8aW1tZWRpYXRlfHdpdGhpblxzKzI0XHMraG91cnN8YWN0aW9uXHMrcmVxdWlyZWQp", "VXJnZW5jeSBsYW5ndWFnZQ=="},
    {"KD9pKWVudGVyXHMreW91clxzKyhzc258c29jaWFsXHMrc2VjdXJpdHl8Y3JlZGl0XHMrY2FyZHxiYW5rKQ==",
     "UGhpc2hpbmc6IHNlbnNpdGl2ZSBkYXRhIHJlcXVlc3Q="},
    {"KD9pKShzaWduXHMraW58bG9nXHMraW58bG9naW4pXHMrdG9ccysodmVyaWZ5fGNvbmZpcm18c2VjdXJlKQ==",
     "UGhpc2hpbmc6IGxvZ2luIHByb21wdA=="},
}};

constexpr std::array<EncodedRow, 4> kBotDetectionRows = {{
    {"KD9pKShjYXB0Y2hhfHJlY2FwdGNoYXxoY2FwdGNoYXxjbG91ZGZsYXJlKQ==", "Qm90IGRldGVjdGlvbjogQ0FQVENIQQ=="},
    {"KD9pKShhY2Nlc3NccytkZW5pZWR8Zm9yYmlkZGVufGJsb2NrZWQp", "QWNjZXNzIGRlbmllZA=="},
    {"KD9pKShwbGVhc2VccytlbmFibGVccytqYXZhc2NyaXB0fGJyb3dzZXJccytjaGVjayk=", "QW50aS1ib3QgY2hlY2s="},
    {"KD9pKShyYXlccytpZHxjbG91ZGZsYXJlfGRkb3Nccytwcm90ZWN0aW9uKQ==", "Q2xvdWRmbGFyZSBwcm90ZWN0aW9u"},
}};

constexpr std::array<EncodedRow, 2> kDownloadRows = {{
    {"KD9pKVwuKGV4ZXxtc2l8YmF0fGNtZHxzY3J8cGlmKVxi", "U3VzcGljaW91cyBkb3dubG9hZDogZXhlY3V0YWJsZQ=="},
    {"KD9pKShkb3dubG9hZHxzYXZlfGluc3RhbGwpXHMrKG5vd3xoZXJlfGZyZWUp", "RG93bmxvYWQgcHJvbXB0"},
}};

constexpr std::string_view kLoginPattern = "KD9pKShzaWduXHMqaW58bG9nXHMqaW58cGFzc3dvcmQp";

// A web-search company, a desktop operating-system maker, a consumer-device maker, an online
// retailer, a social network, a code-hosting service and a micro-blogging service.
constexpr std::array<std::string_view, 7> kMajorDomains = {
    "Z29vZ2xlLmNvbQ==", "bWljcm9zb2Z0LmNvbQ==", "YXBwbGUuY29t",     "YW1hem9uLmNvbQ==",
    "ZmFjZWJvb2suY29t", "Z2l0aHViLmNvbQ==",     "dHdpdHRlci5jb20=",
};

constexpr double kLoginFormScore = 0.3;
constexpr double kPhishingWeight = 0.2;
constexpr double kBotDetectionWeight = 0.1;
constexpr double kDownloadWeight = 0.15;

// A table row with its pattern compiled once.
struct CompiledRow {
  ScreenshotThreatAnalyzer::PatternRow row;
  common::Regex regex;
};

// Decodes and compiles one table, keeping its order. N is deduced from the array, so tables of
// different sizes share this code.
template <std::size_t N>
std::vector<CompiledRow> compile_rows(const std::array<EncodedRow, N>& encoded) {
  std::vector<CompiledRow> rows;
  rows.reserve(N);
  for (const EncodedRow& row : encoded) {
    std::string pattern = common::base64_must_decode(row.pattern);
    // Compile before the next line moves the pattern text into the row.
    common::Regex regex = common::Regex::must(pattern);
    rows.push_back({{std::move(pattern), common::base64_must_decode(row.description)}, std::move(regex)});
  }
  return rows;
}

// Members are initialized in the order they are declared, so login_pattern has to stay above
// login, which is compiled from it.
struct Tables {
  std::vector<CompiledRow> phishing = compile_rows(kPhishingRows);
  std::vector<CompiledRow> bot_detection = compile_rows(kBotDetectionRows);
  std::vector<CompiledRow> download = compile_rows(kDownloadRows);
  std::string login_pattern = common::base64_must_decode(kLoginPattern);
  common::Regex login = common::Regex::must(login_pattern);
  std::vector<std::string> major_domains = [] {
    std::vector<std::string> out;
    for (const std::string_view domain : kMajorDomains) out.push_back(common::base64_must_decode(domain));
    return out;
  }();
};

// The local static is built on the first call, and the language makes that safe when several
// threads arrive together. References into it stay valid until the program ends.
const Tables& tables() {
  static const Tables instance;
  return instance;
}

// Copies only the text half of each row, so callers of the public accessors never see the compiled
// expressions.
std::vector<ScreenshotThreatAnalyzer::PatternRow> plain_rows(const std::vector<CompiledRow>& rows) {
  std::vector<ScreenshotThreatAnalyzer::PatternRow> out;
  out.reserve(rows.size());
  for (const CompiledRow& row : rows) out.push_back(row.row);
  return out;
}

}  // namespace

common::Json ScreenshotAnalysis::to_dict() const {
  // Starting from an explicit object makes an analysis without indicators give {} and not null.
  // Rows with equal descriptions would share one key.
  common::Json flags = common::Json::object();
  for (const auto& [description, value] : indicators) flags[description] = value;
  return common::Json{{"risk_score", risk_score}, {"threats", threats}, {"indicators", std::move(flags)}};
}

const std::vector<ScreenshotThreatAnalyzer::PatternRow>& ScreenshotThreatAnalyzer::phishing_patterns() {
  static const std::vector<PatternRow> rows = plain_rows(tables().phishing);
  return rows;
}

const std::vector<ScreenshotThreatAnalyzer::PatternRow>& ScreenshotThreatAnalyzer::bot_detection_patterns() {
  static const std::vector<PatternRow> rows = plain_rows(tables().bot_detection);
  return rows;
}

const std::vector<ScreenshotThreatAnalyzer::PatternRow>& ScreenshotThreatAnalyzer::download_patterns() {
  static const std::vector<PatternRow> rows = plain_rows(tables().download);
  return rows;
}

const std::string& ScreenshotThreatAnalyzer::login_pattern() {
  return tables().login_pattern;
}

const std::vector<std::string>& ScreenshotThreatAnalyzer::major_domains() {
  return tables().major_domains;
}

ScreenshotThreatAnalyzer::ScreenshotThreatAnalyzer() {
  // Builds the tables now if nothing has done so yet, so that a bad entry or the cost of compiling
  // appears here and not in the first analysis.
  tables();
}

ScreenshotAnalysis ScreenshotThreatAnalyzer::analyze_text(std::string_view text, std::string_view url) const {
  const Tables& t = tables();
  ScreenshotAnalysis analysis;
  double risk = 0.0;

  // Without a URL there is no host to judge, so login words alone add nothing to the score.
  if (!url.empty()) {
    const std::string host = url_host(url);
    const bool has_login = t.login.matches_anywhere(text);
    // Only the domain itself or a host below it counts: "google.com.evil.tk" is not major.
    const bool is_major_domain = host_in_domains(host, t.major_domains);
    // A URL that does not parse gives an empty host, which is never a major domain. Login words
    // are then still flagged, with nothing after the colon in the label.
    if (has_login && !is_major_domain) {
      analysis.threats.push_back("Login form on non-standard domain: " + host);
      // Plain assignment works because this is the first check and risk is still 0. A check placed
      // above it would lose its share.
      risk = kLoginFormScore;
    }
  }
  // A row counts once however often its pattern occurs in the text.
  for (const CompiledRow& row : t.phishing) {
    if (row.regex.matches_anywhere(text)) {
      analysis.threats.push_back(row.row.description);
      risk += kPhishingWeight;
    }
  }
  // These matches go to the indicators and not to the threats, yet they raise the score: one such
  // row alone gives 0.1 with an empty threat list.
  for (const CompiledRow& row : t.bot_detection) {
    if (row.regex.matches_anywhere(text)) {
      analysis.indicators.emplace_back(row.row.description, true);
      risk += kBotDetectionWeight;
    }
  }
  for (const CompiledRow& row : t.download) {
    if (row.regex.matches_anywhere(text)) {
      analysis.threats.push_back(row.row.description);
      risk += kDownloadWeight;
    }
  }
  // The weights can add up to 0.3 + 5 * 0.2 + 4 * 0.1 + 2 * 0.15 = 2.0, hence the cap at 1.0.
  analysis.risk_score = risk < 1.0 ? risk : 1.0;
  return analysis;
}

}  // namespace oxlan::sight_pod
