// What every function of the C interface shares: turning what C++ throws
// into a status, reading the caller's inputs and writing into the caller's
// buffers by the rules of kestrom_core.h. Private to the library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <optional>
#include <span>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "kestrom_core/bytes.hpp"
#include "kestrom_core/crypto.hpp"
#include "kestrom_core/fatal.hpp"
#include "kestrom_core/kestrom_core.h"
#include "vector_registers.hpp"

namespace kestrom::c_interface {

// keep_fatal_message keeps |text| as this thread's last fatal failure, what
// kestrom_fatal_message gives; cut to fit a fixed buffer, so that keeping it
// can never fail.
void keep_fatal_message(std::string_view text) noexcept;

// status_of runs |body|, which returns a status, and turns whatever it
// throws into one.
template <class Body>
kestrom_status status_of(Body&& body) noexcept {
  try {
    return std::forward<Body>(body)();
  } catch (const kestrom::FatalError& e) {
    keep_fatal_message(e.what());
    return e.kind() == kestrom::FatalKind::random_source_failed ? KESTROM_RANDOM_SOURCE_FAILED
                                                                : KESTROM_INTERNAL_ERROR;
  } catch (const std::bad_alloc&) {
    return KESTROM_OUT_OF_MEMORY;
  } catch (const std::invalid_argument&) {
    return KESTROM_INVALID_ARGUMENT;
  } catch (const std::length_error&) {
    return KESTROM_INVALID_ARGUMENT;
  } catch (const std::exception& e) {
    keep_fatal_message(e.what());
    return KESTROM_INTERNAL_ERROR;
  } catch (...) {
    keep_fatal_message("unknown exception");
    return KESTROM_INTERNAL_ERROR;
  }
}

// guarded runs |body|, which returns a status, as every C function that
// does work runs it: whatever it throws becomes a status, so nothing is
// thrown across the interface, and the vector registers are cleared before
// the status is given back, so that no secret the work passed through them
// leaves with the return (vector_registers.hpp).
template <class Body>
kestrom_status guarded(Body&& body) noexcept {
  const kestrom_status status = status_of(std::forward<Body>(body));
  kestrom::detail::clear_vector_registers();
  return status;
}

// bytes_in views (data, size) as an input: nullopt for a null pointer with a
// non-zero size; a null pointer with size 0 is the empty input.
inline std::optional<kestrom::ByteView> bytes_in(const std::uint8_t* data,
                                                 std::size_t size) noexcept {
  if (data == nullptr) {
    if (size != 0) return std::nullopt;
    return kestrom::ByteView();
  }
  return kestrom::ByteView(data, size);
}

inline std::optional<std::string_view> text_in(const char* data, std::size_t size) noexcept {
  if (data == nullptr) {
    if (size != 0) return std::nullopt;
    return std::string_view();
  }
  return std::string_view(data, size);
}

// Output is a caller's buffer (data, capacity) and where its length goes.
struct Output {
  std::uint8_t* data;
  std::size_t capacity;
  std::size_t* length;

  // valid tells whether the buffer and the length pointer can be used; it
  // sets the length to 0 when they can.
  [[nodiscard]] bool valid() const noexcept {
    if (length == nullptr || (data == nullptr && capacity != 0)) return false;
    *length = 0;
    return true;
  }

  // fits tells whether |needed| bytes fit; when they do not, it stores
  // |needed| as the length, for the caller to make room.
  [[nodiscard]] bool fits(std::size_t needed) const noexcept {
    if (capacity >= needed) return true;
    *length = needed;
    return false;
  }

  [[nodiscard]] std::span<std::uint8_t> first(std::size_t n) const noexcept { return {data, n}; }

  // overlaps tells whether the buffer shares a byte with the |size| bytes at
  // |input|. The addresses are compared as integers, which is defined for
  // any two pointers, as < between different objects is not.
  [[nodiscard]] bool overlaps(const void* input, std::size_t size) const noexcept {
    if (capacity == 0 || size == 0 || input == nullptr) return false;
    const auto out_start = reinterpret_cast<std::uintptr_t>(data);
    const auto in_start = reinterpret_cast<std::uintptr_t>(input);
    return in_start < out_start + capacity && out_start < in_start + size;
  }

  // clear zeroes the whole buffer: what is left after a failure.
  void clear() const noexcept { kestrom::secure_wipe(data, capacity); }
};

// key_view lends a caller's 32-byte key to the C++ operation, without a
// copy: the C++ API borrows keys as KeyView.
inline kestrom::KeyView key_view(const std::uint8_t* key) noexcept {
  return kestrom::KeyView(key, KESTROM_KEY_SIZE);
}

inline kestrom::Bytes32 array_of(const std::uint8_t* bytes) noexcept {
  kestrom::Bytes32 out;
  std::memcpy(out.data(), bytes, out.size());
  return out;
}

// cleared_on_failure runs |body| and, when it fails in any way but a wrong
// argument or a buffer too small (the two that write nothing), zeroes the
// output, so that no partial output is left.
template <class Body>
kestrom_status cleared_on_failure(const Output& out, Body&& body) noexcept {
  const kestrom_status status = guarded(std::forward<Body>(body));
  if (status != KESTROM_OK && status != KESTROM_INVALID_ARGUMENT &&
      status != KESTROM_BUFFER_TOO_SMALL) {
    out.clear();
    *out.length = 0;
  }
  return status;
}

// never_opens tells whether |size| sealed bytes, |overhead| of them not
// plaintext, are too short to open or longer than anything sealed.
inline bool never_opens(std::size_t size, std::size_t overhead) noexcept {
  return size < overhead || size - overhead >= kestrom::crypto::kMaxMessageSize;
}

// read_size is how many of |size| sealed bytes an open reads: none when
// the length is longer than anything sealed, which is answered absent
// without reading the input, as the open functions promise.
inline std::size_t read_size(std::size_t size, std::size_t overhead) noexcept {
  return size >= overhead && size - overhead >= kestrom::crypto::kMaxMessageSize ? 0 : size;
}

// size_plus is |size| + |overhead|, or 0 when the cipher cannot take |size|
// bytes (which also keeps the sum from overflowing).
inline std::size_t size_plus(std::size_t size, std::size_t overhead) noexcept {
  if (size >= kestrom::crypto::kMaxMessageSize) return 0;
  return size + overhead;
}

// size_minus is |size| - |overhead|, the plaintext that |size| sealed bytes
// open to, or 0 when they are too short or longer than anything the cipher
// seals: they never open.
inline std::size_t size_minus(std::size_t size, std::size_t overhead) noexcept {
  return never_opens(size, overhead) ? 0 : size - overhead;
}

// handle_out stores in *out the new handle that |make| gives, or NULL when
// it fails.
template <class Handle, class Make>
kestrom_status handle_out(Handle** out, Make&& make) noexcept {
  if (out == nullptr) return KESTROM_INVALID_ARGUMENT;
  *out = nullptr;
  return guarded([&] {
    *out = make();
    return KESTROM_OK;
  });
}

}  // namespace kestrom::c_interface
