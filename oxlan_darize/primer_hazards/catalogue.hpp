#pragma once
// The built-in threat catalogue: the 232 records that prime an empty signature store.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.hpp"
#include "primer_hazards/signature_record.hpp"

namespace oxlan::primer_hazards {

// Fixed on purpose rather than counted from the tables, so a lost row shows up in tests.
inline constexpr int PRIMER_HAZARD_COUNT = 232;

// A new list of all 232 records in build order. first_seen and last_seen are one reading of
// `clock`'s wall time taken at the start of the call; every other value is the same in every
// call and run. The texts are decoded once per process; each call hands out fresh copies.
std::vector<SignatureRecord> get_primer_hazards(const common::Clock& clock);

int get_primer_hazard_count();

// "seed_" + the first 10 lower-case hex digits of SHA-256(label): the id of a built-in record.
std::string _sig_id(std::string_view label);

}  // namespace oxlan::primer_hazards
