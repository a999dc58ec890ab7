#pragma once
// Memory a run sets aside before the agent starts, for the stop and the summary. An agent may
// lower this program's address-space limit below what it already uses (prlimit needs no more
// than the same user), and from then on every allocation that needs more fails: while a reserve
// is held, the first such allocation (operator new's, on any thread) frees the reserve and goes
// on with it, and the reserve says it was spent, which the watch takes as blind: the run stops
// the agent and prints its summary from what was set aside. A reserve that is spent throws as
// usual from then on. Of use where freed heap memory stays with the program (the program's own
// allocator settings, main.cpp).

#include <atomic>
#include <cstddef>
#include <new>

namespace oxlan::darize {

// Enough for the stop's tables, the agent's captured output and the summary.
inline constexpr std::size_t kMemoryReserveBytes = std::size_t{16} << 20;

class MemoryReserve {
 public:
  // Sets the memory aside (taken, never touched, so it costs no resident memory) and becomes the
  // program's new-handler. One reserve at a time.
  explicit MemoryReserve(std::size_t bytes = kMemoryReserveBytes);
  // Puts the earlier new-handler back and gives back what is left.
  ~MemoryReserve();
  MemoryReserve(const MemoryReserve&) = delete;
  MemoryReserve& operator=(const MemoryReserve&) = delete;

  // Whether the program has run short of memory and drew on the reserve.
  bool spent() const { return spent_.load(); }
  // Frees the reserve for what follows, as an allocation that finds no memory does; false when
  // there was none left to free.
  bool spend();

 private:
  std::atomic<void*> block_{nullptr};
  std::atomic<bool> spent_{false};
  std::new_handler earlier_ = nullptr;
};

}  // namespace oxlan::darize
