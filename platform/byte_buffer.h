// ByteBuffer: file contents in memory.
#ifndef SPOOLPACER_PLATFORM_BYTE_BUFFER_H_
#define SPOOLPACER_PLATFORM_BYTE_BUFFER_H_

#include <memory>
#include <new>
#include <utility>
#include <vector>

namespace spoolpacer {

// An allocator that leaves new elements uninitialised. A buffer is sized to a
// file and then filled by reading the file, so zeroing it first would only
// touch every page one more time: for a large body that doubles the cost of
// the read.
template <class T>
struct UninitializedAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = UninitializedAllocator<U>;
  };
  UninitializedAllocator() = default;
  template <class U>
  UninitializedAllocator(const UninitializedAllocator<U>&) noexcept {}

  template <class U>
  void construct(U* place) noexcept {
    ::new (static_cast<void*>(place)) U;
  }
  template <class U, class... Args>
  void construct(U* place, Args&&... args) {
    ::new (static_cast<void*>(place)) U(std::forward<Args>(args)...);
  }
};

// A resize() leaves the new bytes indeterminate; everything else behaves as
// std::vector<char>.
using ByteBuffer = std::vector<char, UninitializedAllocator<char>>;

}  // namespace spoolpacer

#endif  // SPOOLPACER_PLATFORM_BYTE_BUFFER_H_
