#include "sight_pod/host_match.hpp"

#include <algorithm>

#include "common/text.hpp"
#include "common/url.hpp"

namespace oxlan::sight_pod {

std::string url_host(std::string_view url) {
  // Browsers read a backslash in a web address as a slash, so "https://evil.tk\@example.com/"
  // goes to evil.tk: the host is taken as a browser would take it, not as the text's "@" says.
  std::string browser_form(url);
  std::replace(browser_form.begin(), browser_form.end(), '\\', '/');
  common::UrlParts parts = common::split_url(browser_form);
  return parts.valid ? std::move(parts.host) : std::string();
}

bool host_in_domains(std::string_view host, const std::vector<std::string>& domains) {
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
