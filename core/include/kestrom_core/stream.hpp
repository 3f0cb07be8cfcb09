// Streams at rest: large records (attachments, media, backups) sealed in
// chunks of 64 KiB, so that sealing and opening take memory of the order of
// a chunk whatever the length, any chunk can be read on its own, and the
// chunks of one stream can be sealed and opened on several threads at once.
//
// The stream (version 1, read by every later version):
//   header (17 bytes): version 0x01, then a 16-byte salt from the random
//     source;
//   chunk i, for i = 0 ... n-1: ChaCha20-Poly1305 of plaintext chunk i
//     followed by its 16-byte tag, 16 to 65,552 bytes.
// The subkey is HKDF-SHA-256 with the salt, the storage key as input keying
// material and the info "kestrom/v1/at-rest-stream/" followed by the label,
// 32 bytes. The plaintext is cut into chunks of 65,536 bytes; the last holds
// 1 to 65,536 bytes, and an empty plaintext is one empty final chunk (a
// 33-byte stream), so that every plaintext has exactly one stream and the
// stream's length alone gives the chunk count. Chunk i's nonce is i as 11
// bytes big-endian, then 0x01 for the final chunk and 0x00 for every other;
// its associated data is the label. A stream holds at most 2^32 chunks.
//
// A chunk that opens is authentic, but a stream is known complete only at
// its end: StreamReader::finish says so, StreamOpener::verify_final says so
// before any other chunk is read, and open_file makes the plaintext visible
// under its name only once every chunk has opened.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "kestrom_core/bytes.hpp"
#include "kestrom_core/export.hpp"

namespace kestrom::stream {

// kVersion is the first byte of every stream.
inline constexpr std::uint8_t kVersion = 1;
// kSaltSize is the length of the salt in the header; kHeaderSize that of the
// header: the version, then the salt.
inline constexpr std::size_t kSaltSize = 16;
inline constexpr std::size_t kHeaderSize = 1 + kSaltSize;
// kChunkSize is the plaintext length of every chunk but the final one, which
// holds 1 to kChunkSize bytes (none only when it is the only chunk).
inline constexpr std::size_t kChunkSize = 65536;
// kTagSize is what sealing adds to each chunk; kSealedChunkSize the length
// of every sealed chunk but the final one.
inline constexpr std::size_t kTagSize = 16;
inline constexpr std::size_t kSealedChunkSize = kChunkSize + kTagSize;
// kMinSealedSize is the length of the shortest stream: the header and one
// empty final chunk.
inline constexpr std::uint64_t kMinSealedSize = kHeaderSize + kTagSize;
// kMaxChunks is the most chunks a stream holds, and kMaxPlaintextSize the
// longest plaintext it seals (256 TiB).
inline constexpr std::uint64_t kMaxChunks = std::uint64_t{1} << 32;
inline constexpr std::uint64_t kMaxPlaintextSize = kMaxChunks * kChunkSize;
// kInfoPrefix comes before the label in the HKDF info of a stream's subkey.
inline constexpr std::string_view kInfoPrefix = "kestrom/v1/at-rest-stream/";
// kParallelThreshold is the plaintext length below which seal_file and
// open_file start no thread, whatever thread count they are given: under it
// starting threads costs more than it saves.
inline constexpr std::uint64_t kParallelThreshold = std::uint64_t{8} << 20;
// kMaxThreads is the most threads that seal_file and open_file use.
inline constexpr unsigned kMaxThreads = 64;

// Header is a stream's first kHeaderSize bytes.
using Header = std::array<std::uint8_t, kHeaderSize>;

// sealed_size gives the length of the stream of a plaintext of
// |plaintext_size| bytes: kHeaderSize + plaintext_size + kTagSize for every
// chunk. nullopt for a plaintext longer than kMaxPlaintextSize, which no
// stream holds.
[[nodiscard]] KESTROM_CORE_EXPORT std::optional<std::uint64_t> sealed_size(
    std::uint64_t plaintext_size) noexcept;

// plaintext_size gives the length of the plaintext that a stream of
// |sealed_size| bytes holds. nullopt for a length that no stream has: under
// kMinSealedSize, a final chunk shorter than its tag, an empty final chunk
// after other chunks, or more than kMaxChunks chunks. It reads the length
// only: whether the bytes open is for StreamOpener or StreamReader to say.
[[nodiscard]] KESTROM_CORE_EXPORT std::optional<std::uint64_t> plaintext_size(
    std::uint64_t sealed_size) noexcept;

// ChunkSpan is where one chunk lies: its sealed bytes in the stream and its
// plaintext in the plaintext, each as an offset and a length.
struct ChunkSpan {
  std::uint64_t sealed_offset = 0;
  std::size_t sealed_size = 0;
  std::uint64_t plaintext_offset = 0;
  std::size_t plaintext_size = 0;
  friend bool operator==(const ChunkSpan&, const ChunkSpan&) = default;
};

// StreamSealer seals a plaintext whose length is known beforehand (a file,
// an attachment), chunk by chunk, in any order and from several threads at
// once. It owns the stream's subkey, in a holder that wipes it when the
// sealer is released; the storage key is only borrowed by the constructor.
// seal_chunk may be called from any number of threads at once; moving the
// sealer needs it alone.
class KESTROM_CORE_EXPORT StreamSealer {
 public:
  // StreamSealer draws the salt from the random source and derives the
  // subkey from |storage_key|, the salt and |label| (which it copies: the
  // associated data of every chunk). It keeps one bit for each chunk, to
  // refuse a second seal: 2 KiB for 1 GiB of plaintext, 512 MiB at
  // kMaxPlaintextSize. Throws std::invalid_argument for a
  // |plaintext_size| over kMaxPlaintextSize, before drawing anything;
  // FatalError(kRandomSourceFailed, ...) when the random source fails, and
  // std::bad_alloc, in which cases there is no sealer.
  StreamSealer(KeyView storage_key, ByteView label, std::uint64_t plaintext_size);

  StreamSealer(StreamSealer&&) noexcept;
  StreamSealer& operator=(StreamSealer&&) noexcept;
  StreamSealer(const StreamSealer&) = delete;
  StreamSealer& operator=(const StreamSealer&) = delete;
  ~StreamSealer();

  // header gives the stream's first kHeaderSize bytes: the version and the
  // salt.
  [[nodiscard]] const Header& header() const noexcept { return header_; }
  // plaintext_size, chunk_count and sealed_size describe the stream that the
  // sealer makes.
  [[nodiscard]] std::uint64_t plaintext_size() const noexcept { return plaintext_size_; }
  [[nodiscard]] std::uint64_t chunk_count() const noexcept { return chunk_count_; }
  [[nodiscard]] std::uint64_t sealed_size() const noexcept;

  // chunk_span tells where chunk |index| lies. Throws std::invalid_argument
  // for an index of chunk_count() or more.
  [[nodiscard]] ChunkSpan chunk_span(std::uint64_t index) const;

  // seal_chunk seals |chunk|, the plaintext of chunk |index|, into |out|,
  // with the final flag when |index| is the last chunk's. |chunk| must be
  // chunk_span(index).plaintext_size bytes long and |out| its sealed_size;
  // |out| may begin where |chunk| begins (sealing in place) but must not
  // overlap it otherwise. Each index is sealed once only, so that no nonce
  // serves two plaintexts: throws std::invalid_argument, writing nothing,
  // for an index out of range, a |chunk| or |out| of another length, and an
  // index sealed before (or being sealed by another thread). The cipher's
  // working state is wiped; the plaintext stays the caller's.
  void seal_chunk(std::uint64_t index, ByteView chunk, std::span<std::uint8_t> out);

 private:
  SecretArray<32> subkey_;
  Bytes label_;
  Header header_{};
  std::uint64_t plaintext_size_ = 0;
  std::uint64_t chunk_count_ = 0;
  // One bit for each chunk, set when it is sealed.
  std::unique_ptr<std::atomic<std::uint64_t>[]> sealed_;
};

// StreamWriter seals a plaintext whose length is not known beforehand (a
// recording, a pipe): it takes the plaintext in pieces of any length, gives
// out every chunk as soon as it is whole and a byte follows it, and holds
// back at most one chunk, so that finish() can seal the last as the final
// one. It owns the subkey and the held-back plaintext, in holders that wipe
// them; the storage key is only borrowed by the constructor. One thread uses
// it at a time.
class KESTROM_CORE_EXPORT StreamWriter {
 public:
  // StreamWriter draws the salt from the random source and derives the
  // subkey from |storage_key|, the salt and |label| (which it copies).
  // Throws FatalError(kRandomSourceFailed, ...) when the random source
  // fails, and std::bad_alloc, in which cases there is no writer.
  StreamWriter(KeyView storage_key, ByteView label);

  StreamWriter(StreamWriter&&) noexcept;
  StreamWriter& operator=(StreamWriter&&) noexcept;
  StreamWriter(const StreamWriter&) = delete;
  StreamWriter& operator=(const StreamWriter&) = delete;
  ~StreamWriter();

  // header gives the stream's first kHeaderSize bytes, to be written before
  // anything that update and finish give.
  [[nodiscard]] const Header& header() const noexcept { return header_; }

  // update_size gives the number of bytes that update writes for
  // |data_size| more bytes of plaintext: kSealedChunkSize for every chunk
  // that becomes whole and is followed by a byte. nullopt when they would
  // take the plaintext over kMaxPlaintextSize; 0 once finished.
  [[nodiscard]] std::optional<std::size_t> update_size(std::size_t data_size) const noexcept;

  // update takes |data|, the next bytes of the plaintext, writes every chunk
  // that is now whole and followed by a byte into |out|, back to back, and
  // holds the rest; it returns the number of bytes written, which is
  // update_size(data.size()). |out| must not overlap |data|. Throws
  // std::invalid_argument, taking nothing, when |out| is shorter than that,
  // when the plaintext would grow over kMaxPlaintextSize, and after finish.
  std::size_t update(ByteView data, std::span<std::uint8_t> out);

  // finish_size gives the number of bytes that finish writes: the held-back
  // plaintext and its tag. 0 once finished.
  [[nodiscard]] std::size_t finish_size() const noexcept;

  // finish seals the held-back plaintext (none for an empty stream, or after
  // a last whole chunk) as the final chunk into |out| and returns the number
  // of bytes written, finish_size(). The held-back plaintext is wiped. After
  // it the writer takes nothing more. Throws std::invalid_argument, writing
  // nothing, when |out| is shorter than finish_size() and when called twice.
  std::size_t finish(std::span<std::uint8_t> out);

  // plaintext_size is the number of plaintext bytes taken so far; finished
  // tells whether finish has run.
  [[nodiscard]] std::uint64_t plaintext_size() const noexcept { return taken_; }
  [[nodiscard]] bool finished() const noexcept { return finished_; }

 private:
  SecretArray<32> subkey_;
  Bytes label_;
  Header header_{};
  SecretBytes pending_;  // kChunkSize bytes; the first pending_size_ are held back
  std::size_t pending_size_ = 0;
  std::uint64_t next_index_ = 0;
  std::uint64_t taken_ = 0;
  bool finished_ = false;
};

// StreamOpener opens the chunks of a stream whose length is known (a file,
// a blob in storage) in any order and from several threads at once: what a
// media player needs to read from the middle. It owns the subkey, in a
// holder that wipes it when the opener is released; the storage key is only
// borrowed. open_chunk and verify_final may be called from any number of
// threads at once; moving the opener needs it alone.
//
// A chunk that opens is authentic and in its place, but a stream cut short
// at a chunk boundary still has chunks that open: a reader that seeks calls
// verify_final first, which opens only a complete stream's final chunk.
class KESTROM_CORE_EXPORT StreamOpener {
 public:
  // from_header reads |header|, a stream's first kHeaderSize bytes, for a
  // stream of |sealed_size| bytes, and derives the subkey from
  // |storage_key|, the salt and |label| (which it copies). Returns nullopt,
  // without a reason, for a header of another length or version, and for a
  // sealed size that no stream has (plaintext_size gives nullopt). Opens
  // nothing: whether a chunk opens is told when it is opened.
  [[nodiscard]] static std::optional<StreamOpener> from_header(KeyView storage_key, ByteView label,
                                                               ByteView header,
                                                               std::uint64_t sealed_size);

  StreamOpener(StreamOpener&&) noexcept;
  StreamOpener& operator=(StreamOpener&&) noexcept;
  StreamOpener(const StreamOpener&) = delete;
  StreamOpener& operator=(const StreamOpener&) = delete;
  ~StreamOpener();

  // plaintext_size, chunk_count and sealed_size describe the stream, as its
  // length gives them.
  [[nodiscard]] std::uint64_t plaintext_size() const noexcept { return plaintext_size_; }
  [[nodiscard]] std::uint64_t chunk_count() const noexcept { return chunk_count_; }
  [[nodiscard]] std::uint64_t sealed_size() const noexcept;

  // chunk_span tells where chunk |index| lies. Throws std::invalid_argument
  // for an index of chunk_count() or more.
  [[nodiscard]] ChunkSpan chunk_span(std::uint64_t index) const;

  // chunk_at gives the index of the chunk that holds plaintext byte
  // |plaintext_offset|; chunk_count() for an offset of plaintext_size() or
  // more, which no chunk holds.
  [[nodiscard]] std::uint64_t chunk_at(std::uint64_t plaintext_offset) const noexcept;

  // open_chunk verifies |sealed_chunk| as chunk |index| of this stream and,
  // only if it opens, writes its plaintext into |out|, which must be
  // chunk_span(index).plaintext_size bytes long. Returns false, with |out|
  // zeroed, when it does not: a chunk of another length, from another place
  // or stream, under another key or label, or with any byte changed.
  // Throws std::invalid_argument, writing nothing, for an index out of range
  // and an |out| of another length. |out| must not overlap |sealed_chunk|.
  // The plaintext is the caller's to keep and to wipe.
  [[nodiscard]] bool open_chunk(std::uint64_t index, ByteView sealed_chunk,
                                std::span<std::uint8_t> out) const;

  // verify_final tells whether |sealed_chunk| opens as the final chunk of
  // this stream, its last chunk_span: what shows that the stream is not cut
  // short before any other chunk is read. Its plaintext goes into a buffer
  // of the library's, wiped before it returns.
  [[nodiscard]] bool verify_final(ByteView sealed_chunk) const;

 private:
  StreamOpener() = default;

  SecretArray<32> subkey_;
  Bytes label_;
  std::uint64_t plaintext_size_ = 0;
  std::uint64_t chunk_count_ = 0;
};

// StreamReader opens a stream that comes as a sequence (a pipe, a download),
// its header included, in pieces of any length. It gives out a chunk's
// plaintext only once that chunk's tag has verified, and a chunk only once
// a byte follows it, so that the final chunk is known; finish says whether
// the stream was complete. Until the header is in, it keeps a copy of the
// storage key, from which it then derives the subkey; both are in holders
// that wipe them (the copy as soon as the subkey is derived). One thread uses
// it at a time.
//
// Each chunk given out is authentic and in its place, but the stream is
// known complete only when finish says so: an application that must not act
// on part of a stream waits for it.
class KESTROM_CORE_EXPORT StreamReader {
 public:
  // StreamReader makes a reader of streams sealed under |storage_key| and
  // |label| (which it copies). Draws nothing.
  StreamReader(KeyView storage_key, ByteView label);

  StreamReader(StreamReader&&) noexcept;
  StreamReader& operator=(StreamReader&&) noexcept;
  StreamReader(const StreamReader&) = delete;
  StreamReader& operator=(const StreamReader&) = delete;
  ~StreamReader();

  // update_size gives the number of plaintext bytes that update gives out
  // for |data_size| more sealed bytes, if every chunk opens: kChunkSize for
  // every chunk that becomes whole and is followed by a byte. 0 once the
  // stream has failed or finished.
  [[nodiscard]] std::size_t update_size(std::size_t data_size) const noexcept;

  // update takes |data|, the next bytes of the stream, writes the plaintext
  // of every chunk that is now whole, followed by a byte, and opens into
  // |out|, and returns its length, update_size(data.size()). Returns nullopt,
  // with |out| zeroed, when the stream does not open: a version other than
  // 1, a chunk that does not open at its place, more than kMaxChunks chunks.
  // After that the reader has failed, and every later update and finish
  // give nullopt. Throws std::invalid_argument, taking nothing, when |out|
  // is shorter than update_size(data.size()), and after finish. |out| must
  // not overlap |data|. The plaintext is the caller's to keep and to wipe.
  [[nodiscard]] std::optional<std::size_t> update(ByteView data, std::span<std::uint8_t> out);

  // finish_size gives the number of plaintext bytes that finish gives out,
  // if the final chunk opens. 0 once failed or finished.
  [[nodiscard]] std::size_t finish_size() const noexcept;

  // finish ends the stream: it opens the held chunk as the final one and
  // writes its plaintext into |out|, returning its length. Returns nullopt,
  // with |out| zeroed, when the stream was not complete: no whole header,
  // a stream that ended before its final chunk, an empty final chunk after
  // others, any byte after the final chunk, or a stream that had failed
  // before. After it the reader takes nothing more. Throws
  // std::invalid_argument, writing nothing, when |out| is shorter than
  // finish_size() and when called twice.
  [[nodiscard]] std::optional<std::size_t> finish(std::span<std::uint8_t> out);

  // failed tells whether the stream has been refused; finished whether
  // finish has run.
  [[nodiscard]] bool failed() const noexcept { return failed_; }
  [[nodiscard]] bool finished() const noexcept { return finished_; }

 private:
  void fail() noexcept;
  [[nodiscard]] bool take_header(ByteView& data);
  [[nodiscard]] bool open_held(std::uint64_t index, bool final, ByteView sealed,
                               std::span<std::uint8_t> out);

  SecretArray<32> storage_key_;  // until the header is in; then wiped
  SecretArray<32> subkey_;       // once the header is in
  Bytes label_;
  Header header_{};
  std::size_t header_size_ = 0;
  Bytes held_;  // sealed bytes of the chunk not yet given out
  std::uint64_t next_index_ = 0;
  bool failed_ = false;
  bool finished_ = false;
};

// FileStatus is the outcome of seal_file and open_file.
enum class FileStatus : std::uint8_t {
  // The destination holds the stream, or its plaintext.
  done = 0,
  // open_file only: the source is not a complete stream under this key and
  // label, for any of the reasons StreamReader refuses one.
  does_not_open = 1,
  // Reading the source or writing the destination failed; FileResult::error
  // gives the errno: ENOENT or EACCES for a source that cannot be opened,
  // ENOSPC for a full disk, EFBIG for a source over kMaxPlaintextSize, EIO
  // for a source that changed length while seal_file read it, and whatever
  // the system gave otherwise.
  io_error = 2,
};

// FileResult is what seal_file and open_file tell: the status and, for an
// I/O error, the errno.
struct FileResult {
  FileStatus status = FileStatus::done;
  int error = 0;
  [[nodiscard]] bool ok() const noexcept { return status == FileStatus::done; }
  friend bool operator==(const FileResult&, const FileResult&) = default;
};

// seal_file seals the file at |source| into a stream at |destination|,
// under |storage_key| and |label|, on up to |threads| threads (0: one for
// each core the machine has; at most kMaxThreads; the calling thread is one
// of them, and no other is started for one, or for a plaintext under
// kParallelThreshold), each holding one chunk at a time. A
// source that is not a regular file (a pipe) is read in order, on the
// calling thread. The stream is written to a new temporary file beside the
// destination (its name begins with "." and the destination's name, made
// with O_EXCL and a random suffix, mode 0600), flushed to disk and renamed
// to |destination| only once it is whole, replacing what was there. On any
// failure nothing is at |destination| that was not there before and no
// temporary file is left. Returns done, or io_error with the errno.
// Throws FatalError(kRandomSourceFailed, ...) when the random source fails
// (for the salt or the temporary file's name), before anything is written,
// and std::bad_alloc. Every buffer of plaintext is wiped.
[[nodiscard]] KESTROM_CORE_EXPORT FileResult seal_file(KeyView storage_key, ByteView label,
                                                       const std::filesystem::path& source,
                                                       const std::filesystem::path& destination,
                                                       unsigned threads = 0);

// open_file opens the stream at |source| into its plaintext at
// |destination|, as seal_file seals, threads and files alike. The plaintext
// is visible under |destination| only once every chunk, the final one
// included, has opened; until then it is in the temporary file (mode 0600),
// which any failure removes. Returns done; does_not_open, with nothing left
// at |destination| that was not there before, when the source is not a
// complete stream under |storage_key| and |label|; io_error with the errno.
// Throws FatalError(kRandomSourceFailed, ...) when the random source fails
// (for the temporary file's name), before anything is written, and
// std::bad_alloc. Every buffer of plaintext is wiped.
[[nodiscard]] KESTROM_CORE_EXPORT FileResult open_file(KeyView storage_key, ByteView label,
                                                       const std::filesystem::path& source,
                                                       const std::filesystem::path& destination,
                                                       unsigned threads = 0);

}  // namespace kestrom::stream
