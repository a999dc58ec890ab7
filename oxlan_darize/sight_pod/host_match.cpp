#include "sight_pod/host_match.hpp"

#include <algorithm>
#include <optional>

#include "common/text.hpp"
#include "common/url.hpp"
#include "common/web_host.hpp"

namespace oxlan::sight_pod {

std::string url_host(std::string_view url) {
  // Browsers read a backslash in a web address as a slash, so "https://evil.tk\@example.com/"
  // goes to evil.tk: the host is taken as a browser would take it, not as the text's "@" says.
  std::string browser_form(url);
  std::replace(browser_form.begin(), browser_form.end(), '\\', '/');
  const common::UrlParts parts = common::split_url(browser_form);
  if (!parts.valid || parts.host.empty()) return {};
  // The host as the authority writes it, then read as the browser reads it: "2130706433" is
  // 127.0.0.1, "%65xample.com" and "ｅxample.com" are example.com.
  std::string_view written = parts.netloc;
  if (const std::size_t at = written.rfind('@'); at != std::string_view::npos) written = written.substr(at + 1);
  if (written.starts_with('[')) {
    written = written.substr(0, written.find(']') + 1);
  } else {
    written = written.substr(0, written.find(':'));
  }
  const std::optional<common::WebHost> host = common::read_web_host(written);
  if (!host) return {};
  if (host->kind == common::WebHost::Kind::kIpv6) return host->text.substr(1, host->text.size() - 2);
  return host->text;
}

namespace {

// An address as url_host writes it (IPv6 without brackets), read from an entry or a host in any
// form the browser takes; std::nullopt for a name.
std::optional<std::string> address_text(std::string_view written) {
  const std::string_view trimmed = common::text::strip(written);
  const bool ipv6 = trimmed.find(':') != std::string_view::npos && !trimmed.starts_with('[');
  const std::optional<common::WebHost> host =
      common::read_web_host(ipv6 ? "[" + std::string(trimmed) + "]" : std::string(trimmed));
  if (!host || host->kind == common::WebHost::Kind::kDomain) return std::nullopt;
  if (host->kind == common::WebHost::Kind::kIpv6) return host->text.substr(1, host->text.size() - 2);
  return host->text;
}

}  // namespace

bool host_in_domains(std::string_view host, const std::vector<std::string>& domains) {
  // An address is only itself, never the end of a name: "0.0.1" does not admit 127.0.0.1.
  if (const std::optional<std::string> address = address_text(host)) {
    return std::any_of(domains.begin(), domains.end(),
                       [&](const std::string& entry) { return address_text(entry) == address; });
  }
  for (const std::string& entry : domains) {
    if (entry.empty()) continue;
    const std::string domain = common::text::lower(entry);
    if (host == domain) return true;
    if (host.size() > domain.size() && common::text::ends_with(host, domain) &&
        host[host.size() - domain.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

}  // namespace oxlan::sight_pod
