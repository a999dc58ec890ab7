#include "panel_host/url_notice.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "common/text.hpp"
#include "panel_host/host_screen.hpp"
#include "panel_host/saved_policies.hpp"

namespace oxlan::panel_host {

Reply judge_notice_url(const common::UserPaths& paths, const common::Json& request) {
  if (!request.is_object()) return error_reply(400, "The request body must be a JSON object");
  const auto url = request.find("url");
  if (url == request.end() || !url->is_string()) return error_reply(400, "'url' must be text");
  // An address when it begins with a web scheme, otherwise the host of "https://" and the text;
  // then read as a run reads a line of its output. A text with a blank or a control character
  // inside is no one address.
  const std::string_view typed = common::text::strip(url->get_ref<const std::string&>());
  const bool one_address = std::none_of(typed.begin(), typed.end(),
                                        [](char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f; });
  const std::string lower_start = common::text::ascii_lower(typed.substr(0, 6));
  const bool has_scheme = lower_start.starts_with("http:") || lower_start.starts_with("https:") ||
                          lower_start.starts_with("ws:") || lower_start.starts_with("wss:");
  const std::string address = has_scheme ? std::string(typed) : "https://" + std::string(typed);
  const std::vector<std::string> written = one_address ? hosts_in_line(address) : std::vector<std::string>();
  // The host as a run judges it: where a mark closes the link, the host in front of it.
  const std::optional<ReachedHost> host =
      written.empty() ? std::nullopt
                      : reached_host(std::string_view(written.front()).substr(0, link_end(written.front())));

  // Allowed when a run under some saved policy would flag none of the hosts it reads there
  // ("http://good.com\"@evil.com/" reaches evil.com). A policy that names no host judges
  // nothing, so it allows nothing here either.
  bool allowed = false;
  if (host) {
    for (const PolicyHosts& policy : load_every_policy_hosts(paths)) {
      const HostJudge judge(policy.allowed_always, policy.rules);
      if (judge.judges() && std::none_of(written.begin(), written.end(),
                                         [&](const std::string& each) { return judge.flagged(each).has_value(); })) {
        allowed = true;
        break;
      }
    }
  }
  common::Json body = common::Json::object();
  body["host"] = host ? common::Json(host->text) : common::Json(nullptr);
  body["allowed"] = allowed;
  return json_reply(std::move(body));
}

}  // namespace oxlan::panel_host
