#pragma once
// What this processor can run of the wider instruction sets that the text and look-up code
// use where it can, each asked once. Every such piece of code keeps a plain path for a processor
// without them.

namespace oxlan::common::cpu {

// SSSE3 byte shuffles, with POPCNT.
bool has_byte_shuffles();
// AVX-512 F and BW: compares, masks and shuffles of sixty-four bytes at once.
bool has_wide_bytes();
// has_wide_bytes with VL, VBMI2 and POPCNT: byte compresses.
bool has_byte_compress();
// The SHA extensions, with SSSE3 and SSE4.1: SHA-256 rounds in hardware.
bool has_sha_extensions();

}  // namespace oxlan::common::cpu
