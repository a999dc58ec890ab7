#pragma once
// The URL notice of the page's Activity tab: POST /api/host_screen, {"url": text}, answers
// whether a run under some saved policy that printed the address would let every host it
// reads there pass, judged as the run judges them: {"host": the address's host as a client
// reaches it, "allowed": true or false}. "host" is null, and "allowed" false, when the text
// names no host a client would reach.

#include <string_view>

#include "common/context.hpp"
#include "common/json_text.hpp"
#include "panel_host/reply.hpp"

namespace oxlan::panel_host {

inline constexpr std::string_view kUrlNoticePath = "/api/host_screen";

Reply judge_notice_url(const common::UserPaths& paths, const common::Json& request);

}  // namespace oxlan::panel_host
