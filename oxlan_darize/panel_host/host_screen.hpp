#pragma once
// Finds the web hosts that a line of an agent's output names and tells which of them a run's
// policy refuses. A host is read as a client would reach it: the authority after its last
// "@", up to a port, path, query or fragment, lower-cased, without trailing dots. A host that
// holds anything but letters, digits, dots and hyphens is taken whole and never passes.
// An authority longer than kLongestAuthority is never read for its host: it stands cut, with
// kCutMark after it, so no part of it can pass and no reader holds more of it.

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace oxlan::panel_host {

inline constexpr std::size_t kLongestAuthority = 64 * 1024;
inline constexpr std::string_view kCutMark = "\u2026";

struct TransparentStringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
};
using HostSet = std::unordered_set<std::string, TransparentStringHash, std::equal_to<>>;

// Every host of an http or https address in `line` (any case of the scheme), in order, with
// repeats; empty hosts are left out.
std::vector<std::string> hosts_in_line(std::string_view line);

// The next such host at or after `from` into `host` (its buffer reused); false when there is none.
// `from` moves past it.
bool next_host(std::string_view line, std::size_t& from, std::string& host);

// on_host(std::string_view) for every host of hosts_in_line, without a copy of its own.
template <class OnHost>
void for_each_host(std::string_view line, std::string& scratch, OnHost&& on_host) {
  std::size_t from = 0;
  while (next_host(line, from, scratch)) on_host(std::string_view(scratch));
}

// Finds the hosts of a stream of output handed over in pieces cut anywhere: the same hosts, in
// the same order, as hosts_in_line finds in each of its lines, whatever their length, holding no
// more than kLongestAuthority bytes between pieces. A line break ends any address, so the stream
// needs no word of where lines end.
class HostStream {
 public:
  // on_host(std::string_view) for every host that `bytes` completes.
  template <class OnHost>
  void feed(std::string_view bytes, OnHost&& on_host) {
    std::size_t from = 0;
    while (next(bytes, from)) on_host(std::string_view(host_));
  }
  // The end of the stream, which ends an address still open.
  template <class OnHost>
  void finish(OnHost&& on_host) {
    if (end_open()) on_host(std::string_view(host_));
  }

 private:
  enum class State { kText, kScheme, kAuthority, kPastLongest };
  bool next(std::string_view bytes, std::size_t& from);
  bool end_open();

  State state_ = State::kText;
  // kScheme: the start of a scheme ("htt"); kAuthority: the authority so far.
  std::string open_;
  std::string host_;
};

// A policy value as hosts are compared with it: lower-cased, without surrounding blanks and dots.
std::string normalise_domain(std::string_view value);

// The domain a rule's pattern names, as normalise_domain gives it; empty when it names none:
// "*", a list ("a.com|b.com"), or a value with no dot between its ends ("com." is a top-level
// name, not a domain: read as one it would cover every host under it).
std::string named_domain(std::string_view pattern);

// One rule of a policy that names a domain.
struct DomainRule {
  std::string pattern;  // as the policy writes it
  bool allows = false;  // ALLOW; any other action refuses what it names

  bool operator==(const DomainRule&) const = default;
};

// Judges the hosts a run reaches as the policy evaluator judges a connection. A host allowed
// always (or lying below one) passes. Otherwise the first rule whose domain the host is, or lies
// below, decides: ALLOW lets it pass, any other action refuses it. A host that no rule names is
// refused when some rule allows (the policy is an allowlist) and passes when the rules only
// refuse (a denylist). A policy whose rules name no domain judges nothing: every host passes.
// Where rules are kept, a host that holds anything but letters, digits, dots and hyphens never
// passes: a client may well read it as a name the rules refuse.
class HostJudge {
 public:
  HostJudge() = default;
  HostJudge(const std::vector<std::string>& allowed_always, const std::vector<DomainRule>& rules);

  // Whether the policy names any domain, so that hosts are judged at all.
  bool judges() const { return !first_rule_.empty(); }
  bool passes(std::string_view host) const;

 private:
  struct FirstRule {
    std::size_t place = 0;
    bool allows = false;
  };
  HostSet allowed_always_;
  // Each domain with the first rule that names it.
  std::unordered_map<std::string, FirstRule, TransparentStringHash, std::equal_to<>> first_rule_;
  bool allowlist_ = false;
  // The longest domain of either: a longer name above a host is looked up in neither.
  std::size_t longest_ = 0;
};

}  // namespace oxlan::panel_host
