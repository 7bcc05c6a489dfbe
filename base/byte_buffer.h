// ByteBuffer: a byte vector whose resize leaves the new bytes unset
// instead of zeroing them, for buffers that are grown and then written
// whole (frames, records): zeroing them first was one more pass over every
// byte the pipe carries. Otherwise a std::vector.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <span>
#include <utility>
#include <vector>

namespace tervane {

template <typename T>
struct DefaultInitAllocator : std::allocator<T> {
  template <typename U>
  struct rebind {
    using other = DefaultInitAllocator<U>;
  };
  DefaultInitAllocator() = default;
  template <typename U>
  DefaultInitAllocator(const DefaultInitAllocator<U>&) noexcept {}
  // Value-initialising construction (what resize asks for) default-
  // initialises instead: for bytes, nothing.
  template <typename U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <typename U, typename... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

using ByteBuffer = std::vector<uint8_t, DefaultInitAllocator<uint8_t>>;

// Append adds `b` at the end of `buf` with one memcpy. (The vector's own
// insert constructs byte by byte through the allocator.)
inline void Append(ByteBuffer& buf, std::span<const uint8_t> b) {
  if (b.empty()) return;
  const size_t at = buf.size();
  buf.resize(at + b.size());
  std::memcpy(buf.data() + at, b.data(), b.size());
}

}  // namespace tervane
