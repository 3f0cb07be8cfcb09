// Helpers shared by the unit tests: hex, vector files, and storage that the
// tests control so that wiping can be observed.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "kestrom_core/bytes.hpp"

namespace kestrom::testing {

inline Bytes from_hex(std::string_view hex) {
  if (hex.size() % 2 != 0) throw std::invalid_argument("odd hex length");
  Bytes out;
  out.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

template <std::size_t N>
std::array<std::uint8_t, N> array_from_hex(std::string_view hex) {
  const Bytes bytes = from_hex(hex);
  if (bytes.size() != N) throw std::invalid_argument("wrong hex length");
  std::array<std::uint8_t, N> out{};
  std::copy(bytes.begin(), bytes.end(), out.begin());
  return out;
}

inline Bytes32 filled(std::uint8_t value) {
  Bytes32 out;
  out.fill(value);
  return out;
}

// load_vectors reads a JSON file below the test vector folder.
inline nlohmann::json load_vectors(const std::string& relative) {
  std::ifstream in(std::string(KESTROM_TEST_VECTORS_DIR) + "/" + relative);
  if (!in) throw std::runtime_error("cannot open test vectors " + relative);
  return nlohmann::json::parse(in);
}

// Arena is storage the test owns: an object is built in it, released, and its
// bytes are then read from storage that is still the test's, never from freed
// memory.
template <class T>
class Arena {
 public:
  Arena() { std::fill(std::begin(storage_), std::end(storage_), std::byte{0xEE}); }
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;
  ~Arena() { release(); }

  template <class... Args>
  T& emplace(Args&&... args) {
    object_ = ::new (static_cast<void*>(storage_)) T(std::forward<Args>(args)...);
    return *object_;
  }
  void release() {
    if (object_ != nullptr) std::destroy_at(object_);
    object_ = nullptr;
  }
  ByteView bytes() const { return {reinterpret_cast<const std::uint8_t*>(storage_), sizeof(T)}; }

 private:
  alignas(T) std::byte storage_[sizeof(T)];
  T* object_ = nullptr;
};

// fewest_values_per_position is, over |samples| of equal length, the smallest
// number of distinct values that any one byte position takes. A source that
// fills every byte gives about 44 for 48 samples; a byte it never fills
// gives 1.
inline std::size_t fewest_values_per_position(const std::vector<Bytes>& samples) {
  std::size_t fewest = 256;
  for (std::size_t at = 0; at < samples.front().size(); ++at) {
    std::array<bool, 256> seen{};
    std::size_t distinct = 0;
    for (const Bytes& sample : samples) {
      if (!seen[sample.at(at)]) ++distinct;
      seen[sample[at]] = true;
    }
    fewest = std::min(fewest, distinct);
  }
  return fewest;
}

// kDrawSamples and kFewestValues: every byte position of 48 draws must take
// at least 16 values. A uniform source falls short with a probability below
// 2^-100 per position.
inline constexpr std::size_t kDrawSamples = 48;
inline constexpr std::size_t kFewestValues = 16;

inline bool all_zero(ByteView bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

}  // namespace kestrom::testing
