// Streams at rest: the sizes, the subkey, the nonces, and the four objects
// that seal and open a stream in memory. The file functions and their
// threads are in stream_files.cpp.
#include "kestrom_core/stream.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <utility>

#include "crypto_internal.hpp"
#include "record_reader.hpp"

namespace kestrom::stream {

namespace detail = crypto::detail;

static_assert(kSaltSize == crypto::kSaltSize);
static_assert(kTagSize == crypto::kTagSize);
static_assert(kHeaderSize == 17 && kSealedChunkSize == 65552 && kMinSealedSize == 33);
static_assert(kMaxPlaintextSize == std::uint64_t{1} << 48);
// Every chunk is far below what the cipher takes in one message.
static_assert(kChunkSize < crypto::kMaxMessageSize);
// The largest stream's length is counted without overflow.
static_assert(kMaxPlaintextSize + kMaxChunks * kTagSize + kHeaderSize > kMaxPlaintextSize);

namespace {

// chunk_count_of gives the number of chunks of a plaintext of |size| bytes,
// at most kMaxPlaintextSize: one for an empty plaintext.
constexpr std::uint64_t chunk_count_of(std::uint64_t size) noexcept {
  return size == 0 ? 1 : (size - 1) / kChunkSize + 1;
}

// span_of tells where chunk |index| of |count| lies in a stream of a
// plaintext of |size| bytes; |index| is below |count|.
ChunkSpan span_of(std::uint64_t index, std::uint64_t count, std::uint64_t size) noexcept {
  const std::uint64_t plaintext_offset = index * kChunkSize;
  const std::size_t plaintext =
      index + 1 < count ? kChunkSize : static_cast<std::size_t>(size - plaintext_offset);
  return {kHeaderSize + index * kSealedChunkSize, plaintext + kTagSize, plaintext_offset,
          plaintext};
}

// chunk_nonce is chunk |index|'s nonce: the index as 11 bytes big-endian,
// then the final flag.
crypto::Nonce chunk_nonce(std::uint64_t index, bool final) noexcept {
  crypto::Nonce nonce{};
  for (std::size_t i = 0; i < sizeof index; ++i) {
    nonce[crypto::kNonceSize - 2 - i] = static_cast<std::uint8_t>(index >> (8 * i));
  }
  nonce[crypto::kNonceSize - 1] = final ? 1 : 0;
  return nonce;
}

// derive_subkey derives a stream's subkey into |subkey|: HKDF-SHA-256 with
// |salt|, the storage key as input keying material, and the info kInfoPrefix
// followed by |label|. The info is public; the subkey is written straight
// into its holder, with no copy on the way.
void derive_subkey(KeyView storage_key, ByteView salt, ByteView label, SecretArray<32>& subkey) {
  Bytes info(kInfoPrefix.size() + label.size());
  const ByteView prefix = as_bytes(kInfoPrefix);
  std::copy(label.begin(), label.end(), std::copy(prefix.begin(), prefix.end(), info.begin()));
  detail::hkdf_sha256(salt, storage_key, info, subkey.span());
}

// new_header is a version 1 header with a salt drawn from the random source.
Header new_header() {
  Header header{};
  header[0] = kVersion;
  detail::fill_random(std::span(header).subspan(1));
  return header;
}

// overlap tells whether two byte ranges share a byte.
bool overlap(ByteView a, ByteView b) noexcept {
  if (a.empty() || b.empty()) return false;
  const std::less<> before;
  return before(a.data(), b.data() + b.size()) && before(b.data(), a.data() + a.size());
}

void check_index(std::uint64_t index, std::uint64_t count) {
  if (index >= count) throw std::invalid_argument("the stream has no chunk of this index");
}

}  // namespace

std::optional<std::uint64_t> sealed_size(std::uint64_t plaintext_size) noexcept {
  if (plaintext_size > kMaxPlaintextSize) return std::nullopt;
  return kHeaderSize + plaintext_size + kTagSize * chunk_count_of(plaintext_size);
}

std::optional<std::uint64_t> plaintext_size(std::uint64_t sealed_size) noexcept {
  if (sealed_size < kMinSealedSize) return std::nullopt;
  const std::uint64_t body = sealed_size - kHeaderSize;
  const std::uint64_t count = (body - 1) / kSealedChunkSize + 1;
  if (count > kMaxChunks) return std::nullopt;
  // What the final chunk would hold, tag included: 1 to kSealedChunkSize.
  const std::uint64_t last = body - (count - 1) * kSealedChunkSize;
  if (last < kTagSize) return std::nullopt;
  if (count > 1 && last == kTagSize) return std::nullopt;  // an empty final chunk after data
  return body - count * kTagSize;
}

// --- StreamSealer ------------------------------------------------------------

StreamSealer::StreamSealer(KeyView storage_key, ByteView label, std::uint64_t plaintext_size)
    : label_(label.begin(), label.end()), plaintext_size_(plaintext_size) {
  if (plaintext_size > kMaxPlaintextSize) {
    throw std::invalid_argument("a stream holds at most 2^48 bytes of plaintext");
  }
  chunk_count_ = chunk_count_of(plaintext_size);
  const std::uint64_t words = (chunk_count_ + 63) / 64;
  sealed_ = std::make_unique<std::atomic<std::uint64_t>[]>(words);
  for (std::uint64_t i = 0; i < words; ++i) sealed_[i].store(0, std::memory_order_relaxed);
  header_ = new_header();
  derive_subkey(storage_key, std::span(header_).subspan(1), label, subkey_);
}

StreamSealer::StreamSealer(StreamSealer&& other) noexcept
    : subkey_(std::move(other.subkey_)),
      label_(std::move(other.label_)),
      header_(other.header_),
      plaintext_size_(std::exchange(other.plaintext_size_, 0)),
      chunk_count_(std::exchange(other.chunk_count_, 0)),
      sealed_(std::move(other.sealed_)) {}

StreamSealer& StreamSealer::operator=(StreamSealer&& other) noexcept {
  if (this != &other) {
    subkey_ = std::move(other.subkey_);
    label_ = std::move(other.label_);
    header_ = other.header_;
    plaintext_size_ = std::exchange(other.plaintext_size_, 0);
    chunk_count_ = std::exchange(other.chunk_count_, 0);
    sealed_ = std::move(other.sealed_);
  }
  return *this;
}

StreamSealer::~StreamSealer() = default;

std::uint64_t StreamSealer::sealed_size() const noexcept {
  return kHeaderSize + plaintext_size_ + kTagSize * chunk_count_;
}

ChunkSpan StreamSealer::chunk_span(std::uint64_t index) const {
  check_index(index, chunk_count_);
  return span_of(index, chunk_count_, plaintext_size_);
}

void StreamSealer::seal_chunk(std::uint64_t index, ByteView chunk, std::span<std::uint8_t> out) {
  const ChunkSpan span = chunk_span(index);
  if (chunk.size() != span.plaintext_size) {
    throw std::invalid_argument("the chunk's length is not that of its place in the stream");
  }
  if (out.size() != span.sealed_size) {
    throw std::invalid_argument("the output's length is not that of the sealed chunk");
  }
  if (out.data() != chunk.data() && overlap(chunk, out)) {
    throw std::invalid_argument("the output overlaps the chunk");
  }
  // Claimed before it is sealed, by one atomic step: of two threads sealing
  // the same index, exactly one goes on.
  const std::uint64_t bit = std::uint64_t{1} << (index % 64);
  if ((sealed_[index / 64].fetch_or(bit, std::memory_order_acq_rel) & bit) != 0) {
    throw std::invalid_argument("this chunk was sealed before: each nonce serves one chunk");
  }
  detail::seal_into(subkey_.view(), chunk_nonce(index, index + 1 == chunk_count_), label_, chunk,
                    out);
}

// --- StreamWriter ------------------------------------------------------------

StreamWriter::StreamWriter(KeyView storage_key, ByteView label)
    : label_(label.begin(), label.end()), pending_(kChunkSize) {
  header_ = new_header();
  derive_subkey(storage_key, std::span(header_).subspan(1), label, subkey_);
}

StreamWriter::StreamWriter(StreamWriter&& other) noexcept
    : subkey_(std::move(other.subkey_)),
      label_(std::move(other.label_)),
      header_(other.header_),
      pending_(std::move(other.pending_)),
      pending_size_(std::exchange(other.pending_size_, 0)),
      next_index_(std::exchange(other.next_index_, 0)),
      taken_(std::exchange(other.taken_, 0)),
      finished_(std::exchange(other.finished_, true)) {}

StreamWriter& StreamWriter::operator=(StreamWriter&& other) noexcept {
  if (this != &other) {
    subkey_ = std::move(other.subkey_);
    label_ = std::move(other.label_);
    header_ = other.header_;
    pending_ = std::move(other.pending_);
    pending_size_ = std::exchange(other.pending_size_, 0);
    next_index_ = std::exchange(other.next_index_, 0);
    taken_ = std::exchange(other.taken_, 0);
    finished_ = std::exchange(other.finished_, true);
  }
  return *this;
}

StreamWriter::~StreamWriter() = default;

std::optional<std::size_t> StreamWriter::update_size(std::size_t data_size) const noexcept {
  if (finished_) return 0;
  if (data_size > kMaxPlaintextSize - taken_) return std::nullopt;
  const std::uint64_t held = pending_size_ + std::uint64_t{data_size};
  const std::uint64_t chunks = held > kChunkSize ? (held - 1) / kChunkSize : 0;
  return static_cast<std::size_t>(chunks * kSealedChunkSize);
}

std::size_t StreamWriter::update(ByteView data, std::span<std::uint8_t> out) {
  if (finished_) throw std::invalid_argument("the stream writer has finished");
  const std::optional<std::size_t> needed = update_size(data.size());
  if (!needed) throw std::invalid_argument("a stream holds at most 2^48 bytes of plaintext");
  if (out.size() < *needed) throw std::invalid_argument("the output is shorter than update_size");
  if (overlap(data, out.first(*needed)))
    throw std::invalid_argument("the output overlaps the data");
  taken_ += data.size();

  std::size_t written = 0;
  const auto seal_next = [&](ByteView chunk) {
    detail::seal_into(subkey_.view(), chunk_nonce(next_index_, false), label_, chunk,
                      out.subspan(written, kSealedChunkSize));
    ++next_index_;
    written += kSealedChunkSize;
  };
  // A chunk begun before: filled up, and sealed once a byte follows it.
  if (pending_size_ > 0) {
    const std::size_t take = std::min(kChunkSize - pending_size_, data.size());
    std::copy_n(data.begin(), take, pending_.begin() + static_cast<std::ptrdiff_t>(pending_size_));
    pending_size_ += take;
    data = data.subspan(take);
    if (pending_size_ < kChunkSize || data.empty()) return written;
    seal_next(pending_);
    pending_size_ = 0;
  }
  // Whole chunks followed by a byte, sealed from the caller's bytes.
  while (data.size() > kChunkSize) {
    seal_next(data.first(kChunkSize));
    data = data.subspan(kChunkSize);
  }
  // The rest, which may be the final chunk, is held back.
  std::copy(data.begin(), data.end(), pending_.begin());
  pending_size_ = data.size();
  return written;
}

std::size_t StreamWriter::finish_size() const noexcept {
  return finished_ ? 0 : pending_size_ + kTagSize;
}

std::size_t StreamWriter::finish(std::span<std::uint8_t> out) {
  if (finished_) throw std::invalid_argument("the stream writer has finished");
  const std::size_t size = finish_size();
  if (out.size() < size) throw std::invalid_argument("the output is shorter than finish_size");
  detail::seal_into(subkey_.view(), chunk_nonce(next_index_, true), label_,
                    ByteView(pending_).first(pending_size_), out.first(size));
  finished_ = true;
  pending_size_ = 0;
  SecretBytes().swap(pending_);  // released, and so wiped, now
  subkey_.wipe();
  return size;
}

// --- StreamOpener ------------------------------------------------------------

std::optional<StreamOpener> StreamOpener::from_header(KeyView storage_key, ByteView label,
                                                      ByteView header, std::uint64_t sealed_size) {
  kestrom::detail::RecordReader reader(header);
  const auto version = reader.read_u8();
  const auto salt = reader.read_bytes(kSaltSize);
  if (!version || *version != kVersion || !salt || reader.remaining() != 0) return std::nullopt;
  const std::optional<std::uint64_t> size = stream::plaintext_size(sealed_size);
  if (!size) return std::nullopt;
  StreamOpener opener;
  opener.label_.assign(label.begin(), label.end());
  opener.plaintext_size_ = *size;
  opener.chunk_count_ = chunk_count_of(*size);
  derive_subkey(storage_key, *salt, label, opener.subkey_);
  return opener;
}

StreamOpener::StreamOpener(StreamOpener&& other) noexcept
    : subkey_(std::move(other.subkey_)),
      label_(std::move(other.label_)),
      plaintext_size_(std::exchange(other.plaintext_size_, 0)),
      chunk_count_(std::exchange(other.chunk_count_, 0)) {}

StreamOpener& StreamOpener::operator=(StreamOpener&& other) noexcept {
  if (this != &other) {
    subkey_ = std::move(other.subkey_);
    label_ = std::move(other.label_);
    plaintext_size_ = std::exchange(other.plaintext_size_, 0);
    chunk_count_ = std::exchange(other.chunk_count_, 0);
  }
  return *this;
}

StreamOpener::~StreamOpener() = default;

std::uint64_t StreamOpener::sealed_size() const noexcept {
  return kHeaderSize + plaintext_size_ + kTagSize * chunk_count_;
}

ChunkSpan StreamOpener::chunk_span(std::uint64_t index) const {
  check_index(index, chunk_count_);
  return span_of(index, chunk_count_, plaintext_size_);
}

std::uint64_t StreamOpener::chunk_at(std::uint64_t plaintext_offset) const noexcept {
  if (plaintext_offset >= plaintext_size_) return chunk_count_;
  return plaintext_offset / kChunkSize;
}

bool StreamOpener::open_chunk(std::uint64_t index, ByteView sealed_chunk,
                              std::span<std::uint8_t> out) const {
  const ChunkSpan span = chunk_span(index);
  if (out.size() != span.plaintext_size) {
    throw std::invalid_argument("the output's length is not that of the chunk's plaintext");
  }
  if (overlap(sealed_chunk, out)) throw std::invalid_argument("the output overlaps the chunk");
  const bool opened =
      sealed_chunk.size() == span.sealed_size &&
      detail::open_into(subkey_.view(), chunk_nonce(index, index + 1 == chunk_count_), label_,
                        sealed_chunk, out);
  if (!opened) secure_wipe(out.data(), out.size());
  return opened;
}

bool StreamOpener::verify_final(ByteView sealed_chunk) const {
  if (chunk_count_ == 0) return false;  // moved from
  const std::uint64_t index = chunk_count_ - 1;
  const ChunkSpan span = span_of(index, chunk_count_, plaintext_size_);
  if (sealed_chunk.size() != span.sealed_size) return false;
  SecretBytes plaintext(span.plaintext_size);
  return detail::open_into(subkey_.view(), chunk_nonce(index, true), label_, sealed_chunk,
                           plaintext);
}

// --- StreamReader ------------------------------------------------------------

StreamReader::StreamReader(KeyView storage_key, ByteView label)
    : label_(label.begin(), label.end()) {
  std::copy(storage_key.begin(), storage_key.end(), storage_key_.data());
  held_.reserve(kSealedChunkSize);
}

StreamReader::StreamReader(StreamReader&& other) noexcept
    : storage_key_(std::move(other.storage_key_)),
      subkey_(std::move(other.subkey_)),
      label_(std::move(other.label_)),
      header_(other.header_),
      header_size_(std::exchange(other.header_size_, 0)),
      held_(std::move(other.held_)),
      next_index_(std::exchange(other.next_index_, 0)),
      failed_(std::exchange(other.failed_, true)),
      finished_(std::exchange(other.finished_, true)) {}

StreamReader& StreamReader::operator=(StreamReader&& other) noexcept {
  if (this != &other) {
    storage_key_ = std::move(other.storage_key_);
    subkey_ = std::move(other.subkey_);
    label_ = std::move(other.label_);
    header_ = other.header_;
    header_size_ = std::exchange(other.header_size_, 0);
    held_ = std::move(other.held_);
    next_index_ = std::exchange(other.next_index_, 0);
    failed_ = std::exchange(other.failed_, true);
    finished_ = std::exchange(other.finished_, true);
  }
  return *this;
}

StreamReader::~StreamReader() = default;

std::size_t StreamReader::update_size(std::size_t data_size) const noexcept {
  if (failed_ || finished_) return 0;
  const std::size_t header_left = kHeaderSize - header_size_;
  const std::uint64_t body = data_size > header_left ? data_size - header_left : 0;
  const std::uint64_t held = held_.size() + body;
  const std::uint64_t chunks = held > kSealedChunkSize ? (held - 1) / kSealedChunkSize : 0;
  return static_cast<std::size_t>(chunks * kChunkSize);
}

void StreamReader::fail() noexcept {
  failed_ = true;
  storage_key_.wipe();
  subkey_.wipe();
  held_.clear();
}

bool StreamReader::take_header(ByteView& data) {
  if (header_size_ == kHeaderSize) return true;
  const std::size_t take = std::min(kHeaderSize - header_size_, data.size());
  std::copy_n(data.begin(), take, header_.begin() + static_cast<std::ptrdiff_t>(header_size_));
  header_size_ += take;
  data = data.subspan(take);
  if (header_size_ > 0 && header_[0] != kVersion) return false;
  if (header_size_ == kHeaderSize) {
    derive_subkey(storage_key_.view(), std::span(header_).subspan(1), label_, subkey_);
    storage_key_.wipe();
  }
  return true;
}

bool StreamReader::open_held(std::uint64_t index, bool final, ByteView sealed,
                             std::span<std::uint8_t> out) {
  // The last index a stream has must hold the final chunk.
  if (index >= kMaxChunks || (!final && index + 1 == kMaxChunks)) return false;
  return detail::open_into(subkey_.view(), chunk_nonce(index, final), label_, sealed, out);
}

std::optional<std::size_t> StreamReader::update(ByteView data, std::span<std::uint8_t> out) {
  if (finished_) throw std::invalid_argument("the stream reader has finished");
  const std::size_t needed = update_size(data.size());
  if (out.size() < needed) throw std::invalid_argument("the output is shorter than update_size");
  if (overlap(data, out.first(needed))) throw std::invalid_argument("the output overlaps the data");
  const auto refuse = [&]() -> std::optional<std::size_t> {
    fail();
    secure_wipe(out.data(), out.size());
    return std::nullopt;
  };
  if (failed_) return refuse();
  if (!take_header(data)) return refuse();
  if (data.empty()) return 0;

  std::size_t written = 0;
  const auto open_next = [&](ByteView sealed) {
    if (!open_held(next_index_, false, sealed, out.subspan(written, kChunkSize))) return false;
    ++next_index_;
    written += kChunkSize;
    return true;
  };
  // A chunk begun before: filled up, and opened once a byte follows it.
  if (!held_.empty()) {
    const std::size_t take = std::min(kSealedChunkSize - held_.size(), data.size());
    held_.insert(held_.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(take));
    data = data.subspan(take);
    if (held_.size() < kSealedChunkSize || data.empty()) return written;
    if (!open_next(held_)) return refuse();
    held_.clear();
  }
  // Whole chunks followed by a byte, opened from the caller's bytes.
  while (data.size() > kSealedChunkSize) {
    if (!open_next(data.first(kSealedChunkSize))) return refuse();
    data = data.subspan(kSealedChunkSize);
  }
  // The rest, which may be the final chunk, is held.
  held_.assign(data.begin(), data.end());
  return written;
}

std::size_t StreamReader::finish_size() const noexcept {
  if (failed_ || finished_ || held_.size() < kTagSize) return 0;
  return held_.size() - kTagSize;
}

std::optional<std::size_t> StreamReader::finish(std::span<std::uint8_t> out) {
  if (finished_) throw std::invalid_argument("the stream reader has finished");
  const std::size_t size = finish_size();
  if (out.size() < size) throw std::invalid_argument("the output is shorter than finish_size");
  finished_ = true;
  // A final chunk is whole, and empty only when it is the only one.
  const bool complete = !failed_ && header_size_ == kHeaderSize && held_.size() >= kTagSize &&
                        (next_index_ == 0 || held_.size() > kTagSize) &&
                        open_held(next_index_, true, held_, out.first(size));
  if (!complete) {
    fail();
    secure_wipe(out.data(), out.size());
    return std::nullopt;
  }
  held_.clear();
  subkey_.wipe();
  return size;
}

}  // namespace kestrom::stream
