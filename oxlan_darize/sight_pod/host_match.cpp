#include "sight_pod/host_match.hpp"

#include "common/text.hpp"
#include "common/url.hpp"

namespace oxlan::sight_pod {

std::string url_host(std::string_view url) {
  common::UrlParts parts = common::split_url(url);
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
