#pragma once
// Finds the web hosts that a line of an agent's output names and tells which of them a run's
// policy refuses. An address is "http:", "https:", "ws:" or "wss:" (any case; a WebSocket scheme
// as a word of its own), any run of slashes and backslashes, then its authority; its host is the authority after its
// last "@", up to a port, lower-cased, without trailing dots. An authority that holds a backslash is taken whole
// (clients disagree on where its host is), so it reads as no host and never passes; backslashes at its very end are
// left out first (JSON writes "\/" for a slash and "\"" for a quote, and every client reads the host in front of
// them, a browser as the host itself, others with the backslashes glued on). An authority longer than
// kLongestAuthority is never read for its host: it stands cut, with kCutMark after it, so no part of it can pass and no
// reader holds more of it.
//
// A host is judged as a client reaches it: read as browsers read it (percent-decoded, mapped
// through IDNA, a number in any IPv4 form read as that address), never resolved.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/regex.hpp"

namespace oxlan::panel_host {

inline constexpr std::size_t kLongestAuthority = 64 * 1024;
inline constexpr std::string_view kCutMark = "\u2026";

struct TransparentStringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
};
using HostSet = std::unordered_set<std::string, TransparentStringHash, std::equal_to<>>;

// Every host of a web address in `line`, as written there (lower-cased), in order, with
// repeats; empty hosts are left out.
//
// A blank or control character (other than a tab) ends an address as printed, yet a client
// handed the text up to a later blank keeps it in the user part: "http://good.com @evil.com/"
// and "http://good.com x@evil.com/" reach evil.com. So the words after such an address, up to
// the first slash, "?", "#", tab or line break, are read as its user part read on: each word
// that holds an "@" names the host after its last one, as the address ended there would.
//
// A mark of running text (" < > ` { } | ^) ends an address too, and a client reads on past it
// the same way: "http://good.com\"@evil.com/" reaches evil.com. So when an authority ends at such
// a mark and the text read on holds a user part ("@") after it, the host of that longer
// authority is found as well, right after the first text that ended it; a quote after such a
// host closes it (a shell or a string hands the client the text in front of it), and a host
// that holds any other mark is left out, as no client reaches one.
std::vector<std::string> hosts_in_line(std::string_view line);

// How a reading takes the tabs of a text. As printed, a tab ends an address as a blank does.
// A browser (and node's URL, and Python's urllib) removes every tab of an address wherever it
// stands, so "http://ev<TAB>il.com/", "ht<TAB>tp://evil.com/" and "http://evil.com<TAB>.x/" name
// hosts there that the printed text does not show: kRemoved reads the text with its tabs
// removed, and finds only those hosts, the hosts of addresses a tab stood in between the first
// letter of the scheme and the end of the host. A carriage return is removed the same way, and
// counts as a tab here: printed, it ends a line, yet "http://ev<CR>il.com/" reaches evil.com. A
// line feed ends an address in either reading.
enum class TabReading { kAsPrinted, kRemoved };

// Every host that `line` reads as with its tabs (and carriage returns) removed, where one changed
// it (see TabReading).
std::vector<std::string> tab_removed_hosts_in_line(std::string_view line);

// A host of tab_removed_hosts_in_line, with where in it the first tab of its address stood (see
// HostStream::tab_in_host).
struct TabRemovedHost {
  std::string host;
  std::size_t tab_in_host = 0;

  bool operator==(const TabRemovedHost&) const = default;
};
std::vector<TabRemovedHost> tab_removed_readings_in_line(std::string_view line);

// Finds the hosts of a stream of output handed over in pieces cut anywhere: the same hosts, in
// the same order, as hosts_in_line (or tab_removed_hosts_in_line) finds in each of its lines,
// whatever their length, holding no more than kLongestAuthority bytes between pieces. A line
// break ends any address, so the stream needs no word of where lines end.
class HostStream {
 public:
  explicit HostStream(TabReading tabs = TabReading::kAsPrinted) : tabs_(tabs) {}

  // on_host(std::string_view) for every host that `bytes` completes.
  template <class OnHost>
  void feed(std::string_view bytes, OnHost&& on_host) {
    if (tabs_ == TabReading::kAsPrinted) {
      feed_run(bytes, on_host);
      return;
    }
    // The text between tabs and carriage returns, read on as one; each noted where it stood.
    for (;;) {
      const std::size_t tab = bytes.find_first_of("\t\r");
      feed_run(bytes.substr(0, tab), [&](std::string_view host) {
        if (tab_changed()) on_host(host);
      });
      if (tab == std::string_view::npos) return;
      note_tab();
      bytes.remove_prefix(tab + 1);
    }
  }
  // The end of the stream, which ends an address still open.
  template <class OnHost>
  void finish(OnHost&& on_host) {
    if (end_open() && tab_changed()) on_host(std::string_view(host_));
    if (end_wide(read_) && tab_changed()) on_host(std::string_view(wide_host_));
  }
  // kRemoved: where in the host just handed over the first tab of its address stood, as the
  // number of the host's bytes in front of it; 0 when it stood before the host (or as printed).
  std::size_t tab_in_host() const;

 private:
  enum class State { kText, kSlashes, kAuthority, kPastLongest };
  template <class OnHost>
  void feed_run(std::string_view bytes, OnHost&& on_host) {
    std::size_t from = 0;
    while (const std::string* host = next(bytes, from)) on_host(std::string_view(*host));
    keep_tail(bytes);
  }
  // The next host the piece completes from `from` on; nullptr once the piece is used up.
  const std::string* next(std::string_view bytes, std::size_t& from);
  // Hands bytes [begin, end) of the piece to the longer reading, up to the first byte that ends
  // a word of it naming a host (into wide_host_): true then, with `read_to` right after that
  // byte; else `read_to` is `end`.
  bool read_on(std::string_view bytes, std::size_t begin, std::size_t end, std::size_t& read_to);
  bool end_wide(std::uint64_t at);
  bool end_word(std::uint64_t at);
  // An address begins with the scheme at `scheme_begin`, a place of the stream.
  void begin_address(std::uint64_t scheme_begin);
  bool end_open();
  void keep_tail(std::string_view bytes);
  // kRemoved: a tab stood right before the next byte of the stream.
  void note_tab();
  // Whether a tab stood in the address of the host just handed over: always as printed.
  bool tab_changed() const;
  TabReading tabs_;
  State state_ = State::kText;
  // The last bytes before the piece, enough to tell a scheme in front of a colon that opens it.
  std::string tail_;
  // kAuthority: the authority so far.
  std::string open_;
  std::string host_;
  // Bytes of the stream before the piece.
  std::uint64_t read_ = 0;
  // Where the last host of an authority was found: the byte that ended it.
  std::uint64_t host_end_ = 0;
  // The longer reading of an authority that a mark, blank or control character ended: open
  // while `wide_open_`, read word by word (a word ends at a blank or control character): the
  // word so far (the first: the authority and what follows it; up to kLongestAuthority + 1
  // bytes), and whether it holds a user part (the first: after the mark), with the text after
  // its last "@".
  bool wide_open_ = false;
  bool wide_user_ = false;
  std::string wide_;
  std::string wide_after_;
  std::string wide_host_;

  // Where the tabs stood, for kRemoved, as places of the stream without them: a tab stood right
  // before the byte at such a place. The last few, for a scheme still to be read; the first
  // inside the address being read (after the first letter of its scheme) and inside the longer
  // reading; and of the host just handed over, the first tab in its address and where its host
  // ends.
  static constexpr std::size_t kTabsKept = 5;
  std::uint64_t recent_tabs_[kTabsKept] = {};
  std::size_t recent_count_ = 0;
  std::optional<std::uint64_t> address_tab_;
  std::optional<std::uint64_t> wide_tab_;
  std::optional<std::uint64_t> handed_tab_;
  std::uint64_t handed_begin_ = 0;
  std::uint64_t handed_end_ = 0;
  // Where the authority being read, and the word of the longer reading, begin.
  std::uint64_t authority_begin_ = 0;
  std::uint64_t wide_begin_ = 0;
};

// A host as a client reaches it.
struct ReachedHost {
  enum class Kind { kName, kIpv4, kIpv6 };
  Kind kind = Kind::kName;
  // A name in lower-case ASCII (IDNA-encoded labels as "xn--"), without trailing dots; an IPv4
  // address dotted; an IPv6 address compressed in square brackets, except one that maps an IPv4
  // address (::ffff:a.b.c.d), which is that IPv4 address.
  std::string text;
  // The IPv6 address an IPv4 address came as (without brackets); else empty.
  std::string mapped_from;

  bool operator==(const ReachedHost&) const = default;
};

// The host a client reaches for a host as hosts_in_line writes it; std::nullopt when browsers
// refuse it as a host, or it stands cut.
std::optional<ReachedHost> reached_host(std::string_view written);

// Where a reader of running text ends a link inside a host as hosts_in_line writes it: at the first
// mark that closes a sentence or the markup around a link ("good.com)" of "(see https://good.com)",
// "good.com'" of a quoted address, "good.com's", "good.com**", "good.com,"; ASCII punctuation but
// "-", "." and "%", or a closing quote, guillemet, dash, bracket or full-width mark of other
// scripts; an ellipsis only with nothing but such marks after it), and only where the rest adds
// no label to it: it holds no dot and no "%" (read as "%2e"), and beyond ASCII only such marks or
// letters that IDNA reads as no dot (the whole reads as a name of as many labels as the host in
// front of the mark), up to a blank. The host as a whole then keeps that mark in its last label: a
// name under no domain anyone holds. At the first blank of another script ("good.com\u00a0!",
// "good.com\u3000\u7136\u540e"; white space beyond ASCII) whatever follows, as no client reaches
// a host with a blank in it, and at a joiner (U+200C, U+200D) where the whole is no host a client
// reaches. The length of the host up to there; written.size() where nothing ends it, or the host
// holds a backslash or an "@" (read whole, see hosts_in_line).
std::size_t link_end(std::string_view written);

// Whether a rule's pattern says anything of hosts: a name with a dot between its ends, an
// address, "*." with a name after it, or a regular expression. Not "*", an empty pattern, a
// single label ("com.", "localhost": read as a name it would cover every host under it), nor a
// plain value that is no host ("evil.com:443", "/etc/hosts").
bool names_hosts(std::string_view pattern);

// One rule of a policy that names hosts.
struct DomainRule {
  std::string pattern;  // as the policy writes it
  bool allows = false;  // ALLOW; any other action refuses what it names

  bool operator==(const DomainRule&) const = default;
};

// Judges the hosts a run reaches as the policy's rules name them. A host allowed always (or lying
// below one) passes. Otherwise the first rule, in policy order, that speaks for the host decides:
// ALLOW lets it pass, any other action refuses it. A host that no rule speaks for is refused
// when some rule allows (the policy is an allowlist) and passes when the rules only refuse (a
// denylist). A policy whose rules name no hosts judges nothing: every host passes.
//
// A rule speaks for a host by its pattern, read around its blanks:
//   - a name (blanks and dots around it dropped in any mix, IDNA applied): the host is that name
//     or lies below it; "*.name": the host lies below it;
//   - an address, in any form a client takes ("169.254.169.254", "2852039166", "[::1]"): the
//     host is that same address, never a name ending in its digits;
//   - a regular expression (a pattern holding any of \ ^ $ | ? * + ( ) [ ] { }, matched without
//     regard to case, as the policy evaluator's engine matches it): a refusing rule speaks for
//     every host it is found in, an ALLOW only for a host it matches whole. A pattern that does
//     not compile, or a search that hits the engine's limit, refuses the host under a refusing
//     rule and allows nothing under an ALLOW.
// Where rules are kept, a host that a client would not read as one, or a name holding anything
// but letters, digits, dots and hyphens, never passes: a client may well reach it as a name the
// rules refuse.
class HostJudge {
 public:
  HostJudge() = default;
  HostJudge(const std::vector<std::string>& allowed_always, const std::vector<DomainRule>& rules);

  // Whether the policy names any host, so that hosts are judged at all.
  bool judges() const { return judges_; }
  // `written`: a host as hosts_in_line gives it.
  bool passes(std::string_view written) const;
  bool passes(const ReachedHost& host) const;
  // Whether a run flags a host as hosts_in_line gives it, and by which host: std::nullopt when it
  // passes, or when it only closes a link (link_end) right after a host that passes ("good.com)"
  // under an allowlist of good.com); the host up to the link's end where that host is what does
  // not pass ("evil.com" for "evil.com)" where a rule refuses evil.com); else `written` itself. A
  // rule that refuses the host as a whole, or the host in front of the link's end, flags it always
  // ("evil.com\u201d" reads through IDNA as a name no rule speaks for, yet a line links evil.com).
  std::optional<std::string_view> flagged(std::string_view written) const;
  // Whether a rule that refuses decides for the host: the first rule that speaks for it refuses,
  // and it is not allowed always. A host no rule speaks for, or that no client reads as one, is
  // refused by none.
  bool refused_by_rule(std::string_view written) const;
  // Whether a run flags a host that only the reading without tabs names, given where in it the
  // first tab of its address stood (HostStream::tab_in_host), and by which host (as flagged()
  // names it). A rule that refuses it flags it; so does a policy that lets it not pass otherwise
  // (as flagged() judges it), unless
  //   - the link ends in front of the tab ("https://good.com)<TAB>200"): the host as printed is
  //     the one it names, and is judged there;
  //   - the tab only glued a word onto a host that passes ("https://good.com<TAB>200 OK" prints
  //     a column after good.com, and no browser reaches "good.com200 OK"): the host in front of
  //     the tab is not flagged, and the text after it adds no label to it (no dot, no "%",
  //     nothing beyond ASCII but the closing marks of link_end);
  //   - or browsers refuse the joined text as a host because its last label is a number while it is
  //     no address ("https://good.com<TAB>12.5 ms" joins to "good.com12.5"): no client that
  //     removes the tab reaches a host there that anyone holds.
  std::optional<std::string_view> flags_tab_removed(std::string_view written, std::size_t tab_in_host) const;

 private:
  enum class Verdict { kPasses, kRefusedByRule, kNamedByNone, kUnread };
  Verdict verdict(std::string_view written) const;
  Verdict verdict(const ReachedHost& host) const;
  bool passes(Verdict verdict) const;
  std::optional<std::string_view> flagged(std::string_view written, Verdict whole) const;
  static Verdict decided(bool allows) { return allows ? Verdict::kPasses : Verdict::kRefusedByRule; }
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  // The first rule that speaks for a name (or address) itself, and the first for names below it.
  struct Places {
    std::size_t self = kNone;
    std::size_t below = kNone;
  };
  struct PatternRule {
    std::size_t place = 0;
    bool allows = false;
    std::optional<common::Regex> regex;  // std::nullopt: the pattern does not compile
  };
  // What a host allowed always covers: itself, and (a name) the names below it.
  struct Covers {
    bool self = false;
    bool below = false;
  };
  template <class Value>
  using NameMap = std::unordered_map<std::string, Value, TransparentStringHash, std::equal_to<>>;

  Verdict name_verdict(std::string_view name, const ReachedHost* host) const;
  Verdict address_verdict(const ReachedHost& host) const;
  // The rule that decides among the regular expressions in front of place `before`.
  bool decided_by_pattern(const ReachedHost& host, std::size_t before, bool& allows) const;

  std::vector<bool> allows_;  // by place
  NameMap<Places> places_;
  std::vector<PatternRule> patterns_;  // in policy order
  NameMap<Covers> allowed_always_;
  bool judges_ = false;
  bool allowlist_ = false;
  // The longest name of either map: a longer name above a host is looked up in neither.
  std::size_t longest_ = 0;
};

}  // namespace oxlan::panel_host
