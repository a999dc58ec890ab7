// The JSON reader over any text, strict and lenient, with wide integers as floats or exact: a
// value or an error, never a crash; a value written back reads again to the same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/json_text.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace oxlan::common;
  const auto text = oxlan::fuzz::as_text(data, size);
  for (const JsonReading reading : {JsonReading::kStrict, JsonReading::kLenient}) {
    for (const WideIntegers wide : {WideIntegers::kAsFloat, WideIntegers::kExact}) {
      const Expected<Json> value = parse_json(text, reading, wide);
      if (!value) {
        if (value.error().empty()) std::abort();
        continue;
      }
      const std::string written = dumps(*value);
      const Expected<Json> again = parse_json(written, JsonReading::kLenient, wide);
      if (!again || dumps(*again) != written) std::abort();
    }
  }
  return 0;
}
