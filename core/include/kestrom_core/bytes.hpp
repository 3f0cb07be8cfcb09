// Byte types shared by every module, and the holders that wipe secrets.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "kestrom_core/export.hpp"

namespace kestrom {

// Bytes is an owned byte string of any length.
using Bytes = std::vector<std::uint8_t>;

// ByteView is a read-only view of bytes owned by someone else.
using ByteView = std::span<const std::uint8_t>;

// Bytes32 is a fixed 32-byte array: keys, seeds, public keys and roots.
using Bytes32 = std::array<std::uint8_t, 32>;

// KeyView is a 32-byte secret key borrowed for one call, read-only: a
// StorageKey or other SecretArray<32>, a Bytes32, or the caller's own bytes
// (KeyView(pointer, 32)). No operation keeps it past the call.
using KeyView = std::span<const std::uint8_t, 32>;

// as_bytes views the characters of |text| as bytes, without copying. The view
// borrows |text|'s storage.
inline ByteView as_bytes(std::string_view text) noexcept {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// secure_wipe overwrites |size| bytes at |data| with zeros by writes that the
// optimiser cannot drop.
KESTROM_CORE_EXPORT void secure_wipe(void* data, std::size_t size) noexcept;

// WipingAllocator hands out storage from |Upstream| and wipes every byte of it
// (the whole allocation, not only the part in use) before giving it back. A
// container that grows therefore leaves no unwiped copy of its old contents.
template <class T, class Upstream = std::allocator<T>>
class WipingAllocator {
 public:
  using value_type = T;
  using propagate_on_container_move_assignment = std::true_type;
  using is_always_equal = typename std::allocator_traits<Upstream>::is_always_equal;

  template <class U>
  struct rebind {
    using other =
        WipingAllocator<U, typename std::allocator_traits<Upstream>::template rebind_alloc<U>>;
  };

  WipingAllocator() = default;
  explicit WipingAllocator(const Upstream& upstream) : upstream_(upstream) {}
  template <class U, class V>
  WipingAllocator(const WipingAllocator<U, V>& other) noexcept : upstream_(other.upstream()) {}

  // allocate takes storage from the upstream allocator, as it would.
  T* allocate(std::size_t n) { return std::allocator_traits<Upstream>::allocate(upstream_, n); }

  // deallocate wipes all n elements' bytes, then returns them upstream.
  void deallocate(T* p, std::size_t n) noexcept {
    secure_wipe(p, n * sizeof(T));
    std::allocator_traits<Upstream>::deallocate(upstream_, p, n);
  }

  [[nodiscard]] const Upstream& upstream() const noexcept { return upstream_; }

  template <class U, class V>
  friend bool operator==(const WipingAllocator& a, const WipingAllocator<U, V>& b) noexcept {
    return a.upstream_ == b.upstream();
  }

 private:
  [[no_unique_address]] Upstream upstream_{};
};

// SecretBytes is a byte string for secrets: its storage is wiped whenever it
// is given up, on release, on growth and on shrinking to fit.
using SecretBytes = std::vector<std::uint8_t, WipingAllocator<std::uint8_t>>;

// SecretArray is a fixed array of N secret bytes that wipes itself when it is
// released. A copy is another SecretArray, wiped in its turn; a move copies
// the bytes and wipes the source, so neither leaves an unwiped copy behind.
template <std::size_t N>
class SecretArray {
 public:
  // SecretArray() holds N zero bytes; the other constructor copies |bytes|,
  // which stay the caller's to wipe.
  SecretArray() noexcept = default;
  explicit SecretArray(const std::array<std::uint8_t, N>& bytes) noexcept : bytes_(bytes) {}
  SecretArray(const SecretArray&) noexcept = default;
  SecretArray& operator=(const SecretArray&) noexcept = default;
  SecretArray(SecretArray&& other) noexcept : bytes_(other.bytes_) { other.wipe(); }
  SecretArray& operator=(SecretArray&& other) noexcept {
    if (this != &other) {
      bytes_ = other.bytes_;
      other.wipe();
    }
    return *this;
  }
  ~SecretArray() { wipe(); }

  // size is N.
  static constexpr std::size_t size() noexcept { return N; }
  // data, span and array give the bytes for writing; the const forms and
  // view give them for reading. None copies.
  [[nodiscard]] std::uint8_t* data() noexcept { return bytes_.data(); }
  [[nodiscard]] const std::uint8_t* data() const noexcept { return bytes_.data(); }
  [[nodiscard]] std::span<std::uint8_t, N> span() noexcept { return bytes_; }
  [[nodiscard]] std::span<const std::uint8_t, N> view() const noexcept { return bytes_; }
  // A SecretArray is lent read-only wherever its view is taken, such as a
  // KeyView, without a copy.
  // NOLINTNEXTLINE(google-explicit-constructor): lending a key is what it is for
  operator std::span<const std::uint8_t, N>() const noexcept { return bytes_; }
  [[nodiscard]] std::array<std::uint8_t, N>& array() noexcept { return bytes_; }
  [[nodiscard]] const std::array<std::uint8_t, N>& array() const noexcept { return bytes_; }

  // wipe zeroes the bytes now; the array stays usable.
  void wipe() noexcept { secure_wipe(bytes_.data(), N); }

 private:
  std::array<std::uint8_t, N> bytes_{};
};

}  // namespace kestrom
