// The live watch's connection targets carry names from reverse look-ups, which the owner of an
// address chooses: any text splits into parts that lie inside it, and every admitted match
// stays within it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "rule_forge/targets.hpp"

namespace {

bool inside(std::string_view part, std::string_view whole) {
  if (part.empty()) return true;
  return part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string target(oxlan::fuzz::as_text(data, size));
  const oxlan::rule_forge::EndpointParts parts = oxlan::rule_forge::endpoint_parts(target);
  const std::string_view whole(target);
  if (!inside(parts.name, whole) || !inside(parts.address, whole) || !inside(parts.host, whole) ||
      !inside(parts.mapped_ipv4(), whole)) {
    std::abort();
  }
  for (const std::size_t at : parts.starts) {
    if (at > target.size()) std::abort();
  }
  for (const std::size_t at : parts.ends) {
    if (at > target.size()) std::abort();
  }
  for (const std::size_t begin : parts.starts) {
    for (const std::size_t end : parts.ends) {
      if (parts.admits(begin, end) && (begin >= end || end > target.size())) std::abort();
    }
  }
  return 0;
}
