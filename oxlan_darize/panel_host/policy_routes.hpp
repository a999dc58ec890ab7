#pragma once
// Policy authoring: POST /api/policy/generate, POST /api/policy/save, GET /api/policies,
// GET /api/policy/<name>/details, DELETE /api/policy/<name>. Saved policy files live in
// ~/.oxlan/policies; requests that save or delete one go one after the other.

#include <mutex>
#include <nlohmann/json.hpp>
#include <string_view>

#include "panel_host/reply.hpp"
#include "panel_host/services.hpp"

namespace oxlan::panel_host {

// The saved-policy routes: "/api/policy/<name>/details" and DELETE "/api/policy/<name>".
inline constexpr std::string_view kPolicyPrefix = "/api/policy/";
inline constexpr std::string_view kDetailsSuffix = "/details";

class PolicyRoutes {
 public:
  explicit PolicyRoutes(PanelServices services);

  Reply generate(const nlohmann::json& request);
  Reply save(const nlohmann::json& request);
  Reply list();
  // `path` is the whole request path ("/api/policy/<name>/details", "/api/policy/<name>"),
  // not percent-decoded.
  Reply details(std::string_view path);
  Reply remove(std::string_view path);

 private:
  PanelServices services_;
  std::mutex writing_;
};

}  // namespace oxlan::panel_host
