/*
 * Builds the three browser presets as plain records and writes a record out as JSON. Each preset
 * function starts from a default BrowserPolicyConfig, fills in its decoded name and description
 * and then sets its own limits, so a field it leaves alone keeps the default from the header. The
 * decoded texts are constants made on first use; the returned records are independent copies that
 * a caller may change.
 */
#include "sight_pod/policy_presets.hpp"

#include <string_view>
#include <utility>

#include "common/crypto.hpp"

namespace oxlan::sight_pod {
namespace {

// Names and descriptions of the presets, held encoded like the program's other literal texts.
struct PresetTexts {
  std::string name;
  std::string description;
};

// Ends the program if either text is not valid base64, so a damaged literal cannot yield a preset
// with a wrong name.
PresetTexts decode(std::string_view name, std::string_view description) {
  return {common::base64_must_decode(name), common::base64_must_decode(description)};
}

const PresetTexts& web_browsing_texts() {
  static const PresetTexts texts =
      decode("YnJvd3Nlcl93ZWJfYnJvd3Npbmc=", "R2VuZXJhbCB3ZWIgYnJvd3Npbmcgd2l0aCBIVFRQUyBlbmZvcmNlbWVudA==");
  return texts;
}

const PresetTexts& screenshot_only_texts() {
  static const PresetTexts texts =
      decode("YnJvd3Nlcl9zY3JlZW5zaG90X29ubHk=", "U2NyZWVuc2hvdCBjYXB0dXJlIG9ubHksIG1pbmltYWwgcGVybWlzc2lvbnM=");
  return texts;
}

const PresetTexts& form_interaction_texts() {
  static const PresetTexts texts =
      decode("YnJvd3Nlcl9mb3JtX2ludGVyYWN0aW9u", "Rm1yxPTureTqnrOvrPsfqhN5kZOtBEDjndCdc0ewFEIlABplMFBj");
  return texts;
}

// Takes the optional by value so that the list can be moved out instead of copied. No list and an
// empty list give the same result.
std::vector<std::string> domains_or_empty(std::optional<std::vector<std::string>> domains) {
  return domains ? std::move(*domains) : std::vector<std::string>{};
}

}  // namespace

// Also the default initializer of BrowserPolicyConfig::user_agent, so each record not told
// otherwise copies this string. The local static makes it usable even while globals of other files
// are being initialized.
const std::string& default_user_agent() {
  static const std::string agent = common::base64_must_decode("T3hsYW4tVmVkYXphLzIuMCAoU2VjdXJlIEJyb3dzZXIgQWdlbnQp");
  return agent;
}

// Keys are written by hand: a field added to the struct appears in the dictionary only when it is
// added here too.
common::Json BrowserPolicyConfig::to_dict() const {
  return common::Json{
      {"name", name},
      {"description", description},
      {"max_cpu_percent", max_cpu_percent},
      {"max_memory_mb", max_memory_mb},
      {"timeout_seconds", timeout_seconds},
      {"allowed_domains", allowed_domains},
      {"blocked_domains", blocked_domains},
      {"allow_downloads", allow_downloads},
      {"allow_forms", allow_forms},
      {"allow_javascript", allow_javascript},
      {"max_egress_bytes", max_egress_bytes},
      {"max_tabs", max_tabs},
      {"user_agent", user_agent},
      {"cpu_grace_period_seconds", cpu_grace_period_seconds},
  };
}

// Some values equal the struct's defaults but are set all the same, so a changed default does not
// alter them here. blocked_domains, max_tabs (3), user_agent and the grace period do follow the
// defaults.
BrowserPolicyConfig BrowserPolicyTemplates::web_browsing(std::optional<std::vector<std::string>> allowed_domains) {
  const PresetTexts& texts = web_browsing_texts();
  BrowserPolicyConfig config;
  config.name = texts.name;
  config.description = texts.description;
  config.max_cpu_percent = 95.0;
  config.max_memory_mb = 512;
  config.timeout_seconds = 120;
  config.allowed_domains = domains_or_empty(std::move(allowed_domains));
  config.allow_downloads = false;
  config.allow_forms = false;
  config.allow_javascript = true;
  // 50 * 1024 * 1024 bytes.
  config.max_egress_bytes = 52428800;  // 50 MiB
  return config;
}

// Takes no domain list, so allowed_domains stays empty until the caller fills it. It has the
// smallest limits of the three and is the only preset to change max_tabs.
BrowserPolicyConfig BrowserPolicyTemplates::screenshot_only() {
  const PresetTexts& texts = screenshot_only_texts();
  BrowserPolicyConfig config;
  config.name = texts.name;
  config.description = texts.description;
  config.max_cpu_percent = 80.0;
  config.max_memory_mb = 256;
  config.timeout_seconds = 30;
  config.allow_downloads = false;
  config.allow_forms = false;
  config.allow_javascript = true;
  config.max_egress_bytes = 2097152;  // 2 MiB
  config.max_tabs = 1;
  return config;
}

// The only preset that sets allow_forms. Its CPU, memory, time and egress figures lie between
// those of the other two.
BrowserPolicyConfig BrowserPolicyTemplates::form_interaction(std::optional<std::vector<std::string>> allowed_domains) {
  const PresetTexts& texts = form_interaction_texts();
  BrowserPolicyConfig config;
  config.name = texts.name;
  config.description = texts.description;
  config.max_cpu_percent = 90.0;
  config.max_memory_mb = 384;
  config.timeout_seconds = 60;
  config.allowed_domains = domains_or_empty(std::move(allowed_domains));
  config.allow_downloads = false;
  config.allow_forms = true;
  config.allow_javascript = true;
  config.max_egress_bytes = 10485760;  // 10 MiB
  return config;
}

}  // namespace oxlan::sight_pod
