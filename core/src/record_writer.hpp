// RecordWriter: the mirror of RecordReader, the bounds-checked cursor that
// every stored record is written with, so that no writer indexes raw memory
// by hand.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <stdexcept>

#include "kestrom_core/bytes.hpp"

namespace kestrom::detail {

// RecordWriter writes a record into bytes the caller owns and sized for it,
// front to back. Numbers are big-endian. A write that does not fit throws
// std::logic_error and writes nothing: every caller sizes the record
// beforehand, so it means a fault in the library, never in the input.
class RecordWriter {
 public:
  explicit RecordWriter(std::span<std::uint8_t> out) noexcept : out_(out) {}

  // written is how many bytes have been written; remaining how many more fit.
  [[nodiscard]] std::size_t written() const noexcept { return at_; }
  [[nodiscard]] std::size_t remaining() const noexcept { return out_.size() - at_; }

  void write_u8(std::uint8_t value) { *take(1) = value; }
  void write_u16_be(std::uint16_t value) {
    std::uint8_t* at = take(2);
    at[0] = static_cast<std::uint8_t>(value >> 8);
    at[1] = static_cast<std::uint8_t>(value);
  }
  void write_u32_be(std::uint32_t value) {
    std::uint8_t* at = take(4);
    at[0] = static_cast<std::uint8_t>(value >> 24);
    at[1] = static_cast<std::uint8_t>(value >> 16);
    at[2] = static_cast<std::uint8_t>(value >> 8);
    at[3] = static_cast<std::uint8_t>(value);
  }
  void write_bytes(ByteView bytes) {
    if (bytes.empty()) return;
    std::memcpy(take(bytes.size()), bytes.data(), bytes.size());
  }

 private:
  std::uint8_t* take(std::size_t n) {
    if (remaining() < n) throw std::logic_error("a record is longer than the room made for it");
    std::uint8_t* const at = out_.data() + at_;
    at_ += n;
    return at;
  }

  std::span<std::uint8_t> out_;
  std::size_t at_ = 0;
};

}  // namespace kestrom::detail
