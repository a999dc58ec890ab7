#pragma once
// A first-in-first-out queue of fixed capacity in one array: appending to a full queue drops
// the oldest entry. No allocation after construction.

#include <algorithm>
#include <array>
#include <cstddef>
#include <span>
#include <utility>
#include <vector>

namespace oxlan::oddity_watch {

template <class T, std::size_t Capacity>
class BoundedQueue {
 public:
  static constexpr std::size_t capacity() { return Capacity; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  bool full() const { return size_ == Capacity; }

  // Entry `index` counted from the oldest.
  const T& operator[](std::size_t index) const { return items_[(head_ + index) % Capacity]; }
  T& operator[](std::size_t index) { return items_[(head_ + index) % Capacity]; }

  // The entries as two runs of the array, oldest first: a tight loop over each, no index
  // arithmetic per entry.
  std::pair<std::span<const T>, std::span<const T>> runs() const {
    const std::size_t first = std::min(size_, Capacity - head_);
    return {std::span<const T>(items_.data() + head_, first), std::span<const T>(items_.data(), size_ - first)};
  }

  // The slot the next entry goes into, after the oldest is dropped when the queue is full.
  // The caller overwrites it; its old value is left there so that buffers can be reused.
  T& push_slot() {
    if (full()) {
      head_ = (head_ + 1) % Capacity;
      --size_;
    }
    return items_[(head_ + size_++) % Capacity];
  }
  void push(T value) { push_slot() = std::move(value); }

  void clear() {
    head_ = 0;
    size_ = 0;
  }

  std::vector<T> to_vector() const {
    std::vector<T> out;
    out.reserve(size_);
    for (std::size_t i = 0; i < size_; ++i) out.push_back((*this)[i]);
    return out;
  }

 private:
  std::array<T, Capacity> items_{};
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

}  // namespace oxlan::oddity_watch
