// The signature-store reader over any file text: records, skipped members or a damaged-file
// verdict, never a crash; every record it reads writes a dictionary form.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "common/clock.hpp"
#include "fuzz_support.hpp"
#include "kin_recall/store_reader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace oxlan::kin_recall::detail;
  static const bool quiet = (oxlan::fuzz::quiet_logs(), true);
  (void)quiet;
  static const oxlan::common::ManualClock clock;
  const StoreFile store = parse_store_text(oxlan::fuzz::as_text(data, size), clock);
  if (store.state == StoreFileState::kLoaded) {
    for (const StoreMember& member : store.members) {
      if (member.signature && !member.signature->to_dict().is_object()) std::abort();
    }
  } else if (store.error.empty()) {
    std::abort();  // a file that was not loaded says why
  }
  return 0;
}
