#pragma once
// The host of an http or https address read as browsers read it (the WHATWG URL standard's host
// parser): percent-decoded, mapped through IDNA to its ASCII form, and a name that ends in a
// number read as an IPv4 address in any of the forms clients take ("2852039166", "0xa9fea9fe",
// "169.254.43518", "0251.0376.0251.0376"). Nothing is resolved or looked up.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace oxlan::common {

struct WebHost {
  enum class Kind { kDomain, kIpv4, kIpv6 };
  Kind kind = Kind::kDomain;
  // As the standard writes it: the domain in lower-case ASCII (Punycode for other scripts), the
  // IPv4 address dotted, the IPv6 address compressed in square brackets.
  std::string text;
  std::uint32_t ipv4 = 0;               // kIpv4
  std::array<std::uint16_t, 8> ipv6{};  // kIpv6, in network order of the groups

  // The IPv4 address an IPv6 address maps (::ffff:a.b.c.d), which a dual-stack client reaches
  // as that IPv4 address.
  std::optional<std::uint32_t> mapped_ipv4() const;
};

// `written` is the host of an authority as it stands: after any user part, before any port,
// still percent-encoded, an IPv6 address in its brackets. std::nullopt when a browser refuses
// it (an empty host, a forbidden character, a label IDNA refuses, a number out of range, a
// malformed IPv6 address).
std::optional<WebHost> read_web_host(std::string_view written);

// Whether read_web_host answers `name` unchanged, as a domain: a quick test for the usual host,
// which holds only lower-case ASCII letters, digits, hyphens and dots, no label IDNA encoded
// ("xn--") and no number at its end.
bool reads_as_itself(std::string_view name);

// Dotted decimal ("169.254.169.254").
std::string ipv4_text(std::uint32_t address);

// The Unicode form of an ASCII domain whose labels IDNA encoded ("xn--bcher-kva.de" ->
// "bücher.de"); std::nullopt when it has none or one does not decode.
std::optional<std::string> web_domain_unicode(std::string_view ascii_domain);

}  // namespace oxlan::common
