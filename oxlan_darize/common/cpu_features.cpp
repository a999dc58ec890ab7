/*
 * Tells which wider instruction sets the processor offers. Each answer is worked out on the first
 * call and kept in a function-local static, whose initialisation is thread-safe; builds without
 * SSE2 answer false throughout.
 */
#include "common/cpu_features.hpp"

#if defined(__SSE2__)
#include <cpuid.h>
#endif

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
  // Not every compiler's feature check knows the SHA extensions: leaf 7 tells them, in EBX.
  static const bool supported = [] {
    unsigned eax = 0;
    unsigned ebx = 0;
    unsigned ecx = 0;
    unsigned edx = 0;
    // The call returns 0 when the processor has no leaf 7, so EBX counts only after that test. Bit
    // 29 of EBX is the SHA flag.
    const bool sha = __get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) != 0 && (ebx & (1U << 29)) != 0;
    return sha && __builtin_cpu_supports("ssse3") && __builtin_cpu_supports("sse4.1");
  }();
  return supported;
#else
  return false;
#endif
}

}  // namespace oxlan::common::cpu
