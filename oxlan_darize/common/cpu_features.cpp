#include "common/cpu_features.hpp"

namespace oxlan::common::cpu {

bool has_byte_shuffles() {
#if defined(__SSE2__)
  static const bool supported = __builtin_cpu_supports("ssse3") && __builtin_cpu_supports("popcnt");
  return supported;
#else
  return false;
#endif
}

bool has_wide_bytes() {
#if defined(__SSE2__)
  static const bool supported = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
  return supported;
#else
  return false;
#endif
}

bool has_byte_compress() {
#if defined(__SSE2__)
  static const bool supported = has_wide_bytes() && __builtin_cpu_supports("avx512vl") &&
                                __builtin_cpu_supports("avx512vbmi2") && __builtin_cpu_supports("popcnt");
  return supported;
#else
  return false;
#endif
}

bool has_sha_extensions() {
#if defined(__SSE2__)
  static const bool supported =
      __builtin_cpu_supports("sha") && __builtin_cpu_supports("ssse3") && __builtin_cpu_supports("sse4.1");
  return supported;
#else
  return false;
#endif
}

}  // namespace oxlan::common::cpu
