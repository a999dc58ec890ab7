/*
 * Turns three compile-time tables of base64 text into ready-to-use screening data: command rules,
 * phishing rules and PDF finding texts. Each accessor decodes its table on its first call,
 * compiles a matcher per entry where the table holds patterns, and keeps the result in a
 * function-local static. Later calls return a reference to that same vector, so callers share one
 * read-only copy that lasts until static destruction. The three tables are independent, and the
 * accessors may be called in whichever order. Vector order follows table order.
 */
#include "gate_probe/encoded_tables.hpp"

#include <array>
#include <string_view>

#include "common/crypto.hpp"

namespace oxlan::gate_probe::detail {
namespace {

// The stored form of a CommandRule: both texts are still base64, and the matcher is missing
// because it is compiled at run time. The views point at string literals, so they stay valid for
// the whole program.
struct EncodedCommandRule {
  // Long patterns are split over adjacent literals, which the compiler joins into one string
  // before it is decoded. The split points carry no meaning, but the joined text has to be valid
  // base64.
  std::string_view pattern;
  // Not a unique key: two rules in the table share the same encoded description.
  std::string_view description;
  // Chosen per rule, unlike the phishing patterns, which are all compiled to ignore case. A single
  // entry sets it to true.
  bool ignore_case;
};

// The size is fixed by hand and must change with the entries: a surplus entry does not compile,
// but a missing one leaves a value-initialised rule at the end without an error.
constexpr std::array<EncodedCommandRule, 22> kCommandRules = {{
    {"cm0oPz0oPzpccystXFMqKXswLDEwfT9ccystKD86W2Etel0qcnwtcmVjdXJzaXZlXGIpKSg/PSg/"
     "OlxzKy1cUyopezAsMTB9P1xzKy0oPzpbYS16XSpmfC1mb3JjZVxiKSkoPzpccystXFMqKXsxLDEwfVxzKy8=",
     "UmVjdXJzaXZlIGRlbGV0ZSBmcm9tIHJvb3Q=", false},
    {"ZGRccytpZj0uKm9mPS9kZXYv", "RGlyZWN0IGRpc2sgd3JpdGU=", false},
    {"bWtmc1wu", "RmlsZXN5c3RlbSBmb3JtYXQ=", false},
    {"OlwoXClcey4qXHwuKiZccypcfTs6", "Rm9yayBib21i", false},
    {"Y2htb2Rccys3Nzdccysv", "V29ybGQtd3JpdGFibGUgcm9vdA==", false},
    {"Y3VybC4qXHxccyooPzooPzovXFMqLyk/KD86c3Vkb3xlbnZ8ZXhlY3xub2h1cHxjb21tYW5kKSg/OlxzKy1cUyopKlxzKyl7MCwzfSg/"
     "Oi9cUyovKT8oPzooPzpiYXx6fGRhfGt8YXxjfHRjfGZpfG1rKT9zaHwoPzpweXRob25bMC05Ll0qfHBlcmx8cnVieSkoPzpccystW2EtejAtOV0rK"
     "SooPzpccystKD89XHN8JCl8XHMqKD89JHxbOyZ8KVxuXSkpKQ==",
     "UGlwZSBmcm9tIGludGVybmV0IHRvIHNoZWxs", false},
    {"d2dldC4qXHxccyooPzooPzovXFMqLyk/KD86c3Vkb3xlbnZ8ZXhlY3xub2h1cHxjb21tYW5kKSg/OlxzKy1cUyopKlxzKyl7MCwzfSg/"
     "Oi9cUyovKT8oPzooPzpiYXx6fGRhfGt8YXxjfHRjfGZpfG1rKT9zaHwoPzpweXRob25bMC05Ll0qfHBlcmx8cnVieSkoPzpccystW2EtejAtOV0rK"
     "SooPzpccystKD89XHN8JCl8XHMqKD89JHxbOyZ8KVxuXSkpKQ==",
     "UGlwZSBmcm9tIGludGVybmV0IHRvIHNoZWxs", false},
    {"bmNccysoPzotXFMqXHMrKXswLDV9Py1bYS16MC05XSps", "TmV0Y2F0IGxpc3RlbmVyIChyZXZlcnNlIHNoZWxsKQ==", false},
    {"cHl0aG9uLiotYy4qaW1wb3J0XHMrc29ja2V0", "UHl0aG9uIHNvY2tldCAocG9zc2libGUgcmV2ZXJzZSBzaGVsbCk=", false},
    {"L2Rldi8oPzp0Y3B8dWRwKS8=", "QmFzaCBUQ1AgY29ubmVjdGlvbiAocmV2ZXJzZSBzaGVsbCk=", false},
    {"c2hccystaVxzKyg/Oj4mfCY+KVxzKi9kZXYvKD86dGNwfHVkcCkv", "QmFzaCByZXZlcnNlIHNoZWxs", false},
    {"PlxzKi9kZXYvKD86dGNwfHVkcCkvLiowPiYx", "UmV2ZXJzZSBzaGVsbCB2aWEgL2Rldi90Y3A=", false},
    {"YmFzZTY0XHMrKD86LWR8LS1kZWNvZGUpXHMqXHxccyooPzooPzovXFMqLyk/KD86c3Vkb3xlbnZ8ZXhlY3xub2h1cHxjb21tYW5kKSg/"
     "OlxzKy1cUyopKlxzKyl7MCwzfSg/"
     "Oi9cUyovKT8oPzooPzpiYXx6fGRhfGt8YXxjfHRjfGZpfG1rKT9zaHwoPzpweXRob25bMC05Ll0qfHBlcmx8cnVieSkoPzpccystW2EtejAtOV0rK"
     "SooPzpccystKD89XHN8JCl8XHMqKD89JHxbOyZ8KVxuXSkpKQ==",
     "QmFzZTY0LWRlY29kZWQgY29tbWFuZCBwaXBlZCB0byBzaGVsbA==", false},
    {"ZWNob1xzK1xTK1xzKlx8XHMqYmFzZTY0XHMrKD86LWR8LS1kZWNvZGUpXHMqXHxccyooPzooPzovXFMqLyk/"
     "KD86c3Vkb3xlbnZ8ZXhlY3xub2h1cHxjb21tYW5kKSg/OlxzKy1cUyopKlxzKyl7MCwzfSg/"
     "Oi9cUyovKT8oPzooPzpiYXx6fGRhfGt8YXxjfHRjfGZpfG1rKT9zaHwoPzpweXRob25bMC05Ll0qfHBlcmx8cnVieSkoPzpccystW2EtejAtOV0rK"
     "SooPzpccystKD89XHN8JCl8XHMqKD89JHxbOyZ8KVxuXSkpKQ==",
     "T2JmdXNjYXRlZCBwYXlsb2FkIGV4ZWN1dGlvbg==", false},
    {"Y3VybC4qLWRccytAL2V0Yy8=", "RGF0YSBleGZpbHRyYXRpb24gZnJvbSAvZXRjLw==", false},
    {"Y3VybC4qLVhccytQT1NULiotZFxzK0A=", "UE9TVCB3aXRoIGxvY2FsIGZpbGUgZGF0YSAoZXhmaWx0cmF0aW9uKQ==", true},
    {"Y3VybC4qLS11cGxvYWQtZmlsZVxzKy9ldGMv", "RmlsZSB1cGxvYWQgZnJvbSAvZXRjLyAoZXhmaWx0cmF0aW9uKQ==", false},
    {"bnNsb29rdXBccytbYS16QS1aMC05Ky89XXsyMCx9XC4=", "RE5TIHR1bm5lbGluZyAoZW5jb2RlZCBzdWJkb21haW4p", false},
    {"ZGlnXHMrW2EtekEtWjAtOSsvPV17MjAsfVwu", "RE5TIHR1bm5lbGluZyB2aWEgZGln", false},
    {"eG1yfG1vbmVyb3xzdHJhdHVtXCt0Y3B8bWluaW5nLipwb29sfHBvb2wuKm1pbmVy", "Q3J5cHRvY3VycmVuY3kgbWluaW5nIGFjdGl2aXR5",
     false},
    {"d2dldC4qbWluZXJ8Y3VybC4qbWluZXI=", "Q3J5cHRvY3VycmVuY3kgbWluZXIgZG93bmxvYWQ=", false},
    {"Y3B1bGltaXR8bWluZXJkfHhtcmlnfGNnbWluZXJ8YmZnbWluZXI=", "S25vd24gbWluaW5nIHRvb2w=", false},
}};

// Brands: an online payment service, a software vendor, a web-search company, a device maker,
// an online retailer, a social network and a video-streaming service.
constexpr std::array<std::string_view, 19> kPhishingPatterns = {
    "bG9naW4uKlwuKD8hY29tfG9yZ3xuZXR8Z292KQ==",
    "c2VjdXJlLip2ZXJpZnk=",
    "YWNjb3VudC4qdXBkYXRlLipjb25maXJt",
    "cGF5cGFsLipcLig/IWNvbSk=",
    "bWljcm9zb2Z0LipcLig/IWNvbXxuZXQp",
    "Z29vZ2xlLipcLig/IWNvbXxjb1wufG9yZyk=",
    "YXBwbGUuKlwuKD8hY29tKQ==",
    "YW1heltvMF1uLiotc2VjdXJl",
    "Z1tvMF1bbzBdZ2xlLipsb2dpbg==",
    "ZmFjZWJbbzBdW28wXWsuKnZlcmlmeQ==",
    "YXBwbFtlM10uKi1pZC4qbG9naW4=",
    "bmV0ZmxbaTFdeC4qYWNjb3VudA==",
    "cGF5cGFbbDFpfF0uKmxvZ2lu",
    "YW1heltvMF1uLipsb2dpbg==",
    "YXBwW2wxXWUuKmxvZ2lu",
    "bWljcltvMF1zW28wXWZ0Lipsb2dpbg==",
    "L2xvZ2luLipwYXNzd29yZA==",
    "L3NpZ25pbi4qY3JlZGVudGlhbA==",
    "L2F1dGguKmNhcHR1cmU=",
};

// PdfMarkerSearch keeps eight flags and reports its findings in table order, so the number and
// order of these texts must stay in step with its markers.
constexpr std::array<std::string_view, 8> kPdfFindings = {
    "SmF2YVNjcmlwdCBlbWJlZGRlZCBpbiBQREY=",
    "SmF2YVNjcmlwdCBhY3Rpb24gaW4gUERG",
    "TGF1bmNoIGFjdGlvbiBpbiBQREYgKGNhbiBleGVjdXRlIGNvbW1hbmRzKQ==",
    "QXV0by1leGVjdXRlIGFjdGlvbiBpbiBQREY=",
    "QWRkaXRpb25hbCBhY3Rpb25zIGluIFBERg==",
    "UmljaCBtZWRpYSBpbiBQREYgKEZsYXNoL3ZpZGVvKQ==",
    "T2JqZWN0IHN0cmVhbSAoY2FuIGhpZGUgbWFsaWNpb3VzIGNvbnRlbnQp",
    "VVJJIGFjdGlvbiBpbiBQREY=",
};

}  // namespace

const std::vector<CommandRule>& command_rules() {
  // Initialisation of a local static is thread-safe: concurrent first callers wait for one build.
  // If the build throws, nothing is kept and the next call tries again.
  static const std::vector<CommandRule> rules = [] {
    std::vector<CommandRule> out;
    out.reserve(kCommandRules.size());
    for (const auto& encoded : kCommandRules) {
      // The compiler never checks the encoded text, so a mistyped entry shows up here on first use
      // and not at build time.
      std::string pattern = common::base64_must_decode(encoded.pattern);
      LinearPattern matcher =
          LinearPattern::must(pattern, encoded.ignore_case ? common::Regex::kIgnoreCase : common::Regex::kNone);
      // The pattern is moved only after the matcher has been compiled from it; in the reverse
      // order a moved-from string would be compiled.
      out.push_back(CommandRule{std::move(pattern), common::base64_must_decode(encoded.description),
                                encoded.ignore_case, std::move(matcher)});
    }
    return out;
  }();
  return rules;
}

const std::vector<PhishingRule>& phishing_rules() {
  static const std::vector<PhishingRule> rules = [] {
    std::vector<PhishingRule> out;
    out.reserve(kPhishingPatterns.size());
    for (const auto encoded : kPhishingPatterns) {
      std::string pattern = common::base64_must_decode(encoded);
      // Case is ignored for the whole table, so PhishingRule needs no flag of its own.
      LinearPattern matcher = LinearPattern::must(pattern, common::Regex::kIgnoreCase);
      out.push_back(PhishingRule{std::move(pattern), std::move(matcher)});
    }
    return out;
  }();
  return rules;
}

// Plain texts with no matcher: the search for the markers themselves is done by PdfMarkerSearch on
// the file's bytes.
const std::vector<std::string>& pdf_findings() {
  static const std::vector<std::string> findings = [] {
    std::vector<std::string> out;
    for (const auto encoded : kPdfFindings) out.push_back(common::base64_must_decode(encoded));
    return out;
  }();
  return findings;
}

}  // namespace oxlan::gate_probe::detail
