#include "darize_run/memory_reserve.hpp"

#include <cstdlib>

namespace oxlan::darize {

namespace {

std::atomic<MemoryReserve*> active{nullptr};

// operator new calls it when an allocation finds no memory, and tries again when it returns;
// without a handler it throws std::bad_alloc.
void on_no_memory() {
  MemoryReserve* const reserve = active.load();
  if (reserve != nullptr && reserve->spend()) return;
  std::set_new_handler(nullptr);
}

}  // namespace

MemoryReserve::MemoryReserve(std::size_t bytes) : block_(std::malloc(bytes)) {
  MemoryReserve* none = nullptr;
  if (active.compare_exchange_strong(none, this)) earlier_ = std::set_new_handler(on_no_memory);
}

MemoryReserve::~MemoryReserve() {
  MemoryReserve* self = this;
  if (active.compare_exchange_strong(self, nullptr)) std::set_new_handler(earlier_);
  std::free(block_.exchange(nullptr));
}

bool MemoryReserve::spend() {
  void* const block = block_.exchange(nullptr);
  if (block == nullptr) return false;
  std::free(block);
  spent_.store(true);
  return true;
}

}  // namespace oxlan::darize
