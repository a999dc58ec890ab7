// The policy file loader over any file: a policy or a clear error, never a crash; a policy that
// loads writes a text that loads again to the same fingerprint.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "fuzz_support.hpp"
#include "rule_forge/loader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using oxlan::rule_forge::PolicyLoader;
  static const bool quiet = (oxlan::fuzz::quiet_logs(), true);
  (void)quiet;
  const auto loaded =
      PolicyLoader::from_json(oxlan::fuzz::scratch_file("policy.json", oxlan::fuzz::as_text(data, size)));
  if (!loaded.ok()) {
    if (loaded.error().empty()) std::abort();  // a failure always says why
    return 0;
  }
  const auto again = PolicyLoader::from_json(oxlan::fuzz::scratch_file("again.json", PolicyLoader::to_text(*loaded)));
  if (!again.ok() || again->get_policy_hash() != loaded->get_policy_hash()) std::abort();
  return 0;
}
