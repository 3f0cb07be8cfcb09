// The C interface of streams over kestrom::stream, by the rules of
// kestrom_core.h: each function checks its arguments, calls the C++
// operation, and turns its outcome into a status; no exception leaves it.
#include <cstring>
#include <optional>
#include <stdexcept>
#include <utility>

#include "c_interface.hpp"
#include "kestrom_core/kestrom_core.h"
#include "kestrom_core/stream.hpp"

namespace stream = kestrom::stream;
using kestrom::ByteView;
using namespace kestrom::c_interface;

// The four handle structs give C an opaque type that owns one C++ stream object by value. The
// matching _new function allocates it with new, and the matching _free function deletes it, so
// each handle is released once, by its own _free.
struct kestrom_stream_sealer {
  stream::StreamSealer value;
};

// Keeps the writer's running state between update and finish calls, so one handle serves one
// stream from its header to its end.
struct kestrom_stream_writer {
  stream::StreamWriter value;
};

// Built only by kestrom_stream_opener_new after from_header has accepted the header, so every
// opener handle already has its chunk count and plaintext size.
struct kestrom_stream_opener {
  stream::StreamOpener value;
};

// Like the writer, this keeps state across update calls; update and finish are refused once
// finished() reports true.
struct kestrom_stream_reader {
  stream::StreamReader value;
};

// A disagreement between the C header's sizes and the C++ constants fails to compile here. The
// header copies below move KESTROM_STREAM_HEADER_SIZE bytes, and the size functions return the C
// macros, so both rely on this agreement.
static_assert(KESTROM_STREAM_HEADER_SIZE == stream::kHeaderSize);
static_assert(KESTROM_STREAM_CHUNK_SIZE == stream::kChunkSize);
static_assert(KESTROM_STREAM_SEALED_CHUNK_SIZE == stream::kSealedChunkSize);

namespace {

// Copies field by field because the C struct names its lengths _len while ChunkSpan names them
// _size. The out pointer is not checked here; every caller checks it first.
void span_out(const stream::ChunkSpan& span, kestrom_stream_chunk_span* out) noexcept {
  out->sealed_offset = span.sealed_offset;
  out->sealed_len = span.sealed_size;
  out->plaintext_offset = span.plaintext_offset;
  out->plaintext_len = span.plaintext_size;
}

// written writes |n| bytes that |write| puts into the caller's buffer, which
// must have room for them: KESTROM_BUFFER_TOO_SMALL, writing nothing,
// otherwise.
template <class Write>
kestrom_status written(const Output& output, std::size_t n, Write&& write) noexcept {
  // The capacity test runs before write is called, so a buffer that is too small never reaches it.
  // For example, a capacity of 10 with n of 12 returns KESTROM_BUFFER_TOO_SMALL at once.
  if (!output.fits(n)) return KESTROM_BUFFER_TOO_SMALL;
  // write sees exactly the first n bytes. The length it returns, not n, becomes the caller's
  // output length, so an update that produces fewer bytes than update_size allowed reports the
  // smaller count.
  return cleared_on_failure(output, [&] {
    *output.length = write(output.first(n));
    return KESTROM_OK;
  });
}

// opened is written for a reader's plaintext, which |open| gives as the
// length written or nullopt: KESTROM_ABSENT, with the buffer zeroed, for
// nullopt.
template <class Open>
kestrom_status opened(const Output& output, std::size_t n, Open&& open) noexcept {
  // Same capacity rule as written: n is the most the open can produce, and it is known before the
  // open runs.
  if (!output.fits(n)) return KESTROM_BUFFER_TOO_SMALL;
  return cleared_on_failure(output, [&] {
    const std::optional<std::size_t> length = open(output.first(n));
    // On nullopt the length is left unwritten here and the status is KESTROM_ABSENT. This is how a
    // chunk or stream that fails to open reaches the C caller.
    if (!length) return KESTROM_ABSENT;
    *output.length = *length;
    return KESTROM_OK;
  });
}

kestrom_status file_status(const stream::FileResult& result, int* error) noexcept {
  // The errno-style code is passed out only for io_error. The done and does_not_open results write
  // 0, so no earlier value survives.
  if (error != nullptr) *error = result.status == stream::FileStatus::io_error ? result.error : 0;
  switch (result.status) {
    case stream::FileStatus::done:
      return KESTROM_OK;
    case stream::FileStatus::does_not_open:
      return KESTROM_ABSENT;
    case stream::FileStatus::io_error:
      return KESTROM_IO_ERROR;
  }
  // Reached only for a status outside the three listed. With no default in the switch, a compiler
  // can warn when a new FileStatus enumerator is added.
  return KESTROM_INTERNAL_ERROR;
}

// file runs |run|, a seal or open of one file to another, with the caller's
// arguments checked.
template <class Run>
kestrom_status file(const std::uint8_t* storage_key, const std::uint8_t* label,
                    std::size_t label_len, const char* source, const char* destination, int* error,
                    Run&& run) noexcept {
  // Cleared before the argument checks, so a KESTROM_INVALID_ARGUMENT return also leaves *error at
  // 0.
  if (error != nullptr) *error = 0;
  const auto aad = bytes_in(label, label_len);
  // Empty path strings are refused along with null ones. As a result, run only sees a non-null
  // key, a checked label and two non-empty paths.
  if (storage_key == nullptr || !aad || source == nullptr || destination == nullptr ||
      *source == '\0' || *destination == '\0') {
    return KESTROM_INVALID_ARGUMENT;
  }
  // run returns a FileResult, and file_status turns it into the status and fills error in one
  // step.
  return guarded([&] { return file_status(run(key_view(storage_key), *aad), error); });
}

}  // namespace

extern "C" {

// These three return the C macros, which equal the C++ constants by the assertions above, for
// callers that cannot read the macros.
size_t kestrom_stream_header_size(void) {
  return KESTROM_STREAM_HEADER_SIZE;
}
size_t kestrom_stream_chunk_size(void) {
  return KESTROM_STREAM_CHUNK_SIZE;
}
size_t kestrom_stream_sealed_chunk_size(void) {
  return KESTROM_STREAM_SEALED_CHUNK_SIZE;
}

uint64_t kestrom_stream_sealed_size(uint64_t plaintext_len) {
  // stream::sealed_size gives no value for a plaintext length it cannot seal, and that case comes
  // out as 0.
  return stream::sealed_size(plaintext_len).value_or(0);
}

kestrom_status kestrom_stream_plaintext_size(uint64_t sealed_len, uint64_t* plaintext_len) {
  if (plaintext_len == nullptr) return KESTROM_INVALID_ARGUMENT;
  // Both outcomes write *plaintext_len: the size with KESTROM_OK for a length a stream can have,
  // or 0 with KESTROM_ABSENT otherwise.
  const std::optional<std::uint64_t> size = stream::plaintext_size(sealed_len);
  *plaintext_len = size.value_or(0);
  return size ? KESTROM_OK : KESTROM_ABSENT;
}

// --- the sealer ------------------------------------------------------------------------

kestrom_status kestrom_stream_sealer_new(const uint8_t storage_key[KESTROM_KEY_SIZE],
                                         const uint8_t* label, size_t label_len,
                                         uint64_t plaintext_len, kestrom_stream_sealer** out) {
  const auto aad = bytes_in(label, label_len);
  // *out is cleared before the checks, so every failing return leaves the caller a null handle.
  if (out != nullptr) *out = nullptr;
  if (storage_key == nullptr || !aad) return KESTROM_INVALID_ARGUMENT;
  return handle_out(out, [&] {
    // NOLINTNEXTLINE(bugprone-unhandled-exception-at-new): handle_out gives KESTROM_OUT_OF_MEMORY
    return new kestrom_stream_sealer{
        stream::StreamSealer(key_view(storage_key), *aad, plaintext_len)};
  });
}

kestrom_status kestrom_stream_sealer_header(const kestrom_stream_sealer* sealer,
                                            uint8_t out[KESTROM_STREAM_HEADER_SIZE]) {
  if (sealer == nullptr || out == nullptr) return KESTROM_INVALID_ARGUMENT;
  // Copies without changing the sealer, so the header can be fetched at any point and written
  // before or after the chunks.
  std::memcpy(out, sealer->value.header().data(), KESTROM_STREAM_HEADER_SIZE);
  return KESTROM_OK;
}

kestrom_status kestrom_stream_sealer_chunk_count(const kestrom_stream_sealer* sealer,
                                                 uint64_t* count) {
  if (sealer == nullptr || count == nullptr) return KESTROM_INVALID_ARGUMENT;
  *count = sealer->value.chunk_count();
  return KESTROM_OK;
}

kestrom_status kestrom_stream_sealer_chunk_span(const kestrom_stream_sealer* sealer, uint64_t index,
                                                kestrom_stream_chunk_span* out) {
  // The index is checked against chunk_count here, before chunk_span is asked for it.
  if (sealer == nullptr || out == nullptr || index >= sealer->value.chunk_count()) {
    return KESTROM_INVALID_ARGUMENT;
  }
  span_out(sealer->value.chunk_span(index), out);
  return KESTROM_OK;
}

// Each call names its chunk by index, so chunks need not be sealed in order. The caller places
// each result at its span's sealed offset.
kestrom_status kestrom_stream_sealer_seal_chunk(kestrom_stream_sealer* sealer, uint64_t index,
                                                const uint8_t* chunk, size_t chunk_len,
                                                uint8_t* out, size_t out_capacity,
                                                size_t* out_len) {
  const Output output{out, out_capacity, out_len};
  const auto plaintext = bytes_in(chunk, chunk_len);
  if (!output.valid() || sealer == nullptr || !plaintext || index >= sealer->value.chunk_count()) {
    return KESTROM_INVALID_ARGUMENT;
  }
  const stream::ChunkSpan span = sealer->value.chunk_span(index);
  // A chunk of any length other than its span's plaintext size is refused before anything is
  // written to the output.
  if (chunk_len != span.plaintext_size) return KESTROM_INVALID_ARGUMENT;
  // The output must hold span.sealed_size bytes. The reported length is that same size, since
  // seal_chunk is given the whole room.
  return written(output, span.sealed_size, [&](std::span<std::uint8_t> room) {
    sealer->value.seal_chunk(index, *plaintext, room);
    return room.size();
  });
}

void kestrom_stream_sealer_free(kestrom_stream_sealer* sealer) {
  // Deleting a null pointer does nothing, so freeing a null handle has no effect.
  delete sealer;
}

// --- the writer ------------------------------------------------------------------------

kestrom_status kestrom_stream_writer_new(const uint8_t storage_key[KESTROM_KEY_SIZE],
                                         const uint8_t* label, size_t label_len,
                                         kestrom_stream_writer** out) {
  const auto aad = bytes_in(label, label_len);
  if (out != nullptr) *out = nullptr;
  if (storage_key == nullptr || !aad) return KESTROM_INVALID_ARGUMENT;
  return handle_out(out, [&] {
    // NOLINTNEXTLINE(bugprone-unhandled-exception-at-new): handle_out gives KESTROM_OUT_OF_MEMORY
    return new kestrom_stream_writer{stream::StreamWriter(key_view(storage_key), *aad)};
  });
}

kestrom_status kestrom_stream_writer_header(const kestrom_stream_writer* writer,
                                            uint8_t out[KESTROM_STREAM_HEADER_SIZE]) {
  if (writer == nullptr || out == nullptr) return KESTROM_INVALID_ARGUMENT;
  std::memcpy(out, writer->value.header().data(), KESTROM_STREAM_HEADER_SIZE);
  return KESTROM_OK;
}

kestrom_status kestrom_stream_writer_update_size(const kestrom_stream_writer* writer,
                                                 size_t data_len, size_t* size) {
  if (writer == nullptr || size == nullptr) return KESTROM_INVALID_ARGUMENT;
  *size = 0;
  const std::optional<std::size_t> needed = writer->value.update_size(data_len);
  // A length that update_size refuses is reported as an argument error. The sequential file sealer
  // treats the same refusal as EFBIG.
  if (!needed) return KESTROM_INVALID_ARGUMENT;
  *size = *needed;
  return KESTROM_OK;
}

kestrom_status kestrom_stream_writer_update(kestrom_stream_writer* writer, const uint8_t* data,
                                            size_t data_len, uint8_t* out, size_t out_capacity,
                                            size_t* out_len) {
  const Output output{out, out_capacity, out_len};
  const auto plaintext = bytes_in(data, data_len);
  // A finished writer refuses further input, so all updates must come before finish.
  if (!output.valid() || writer == nullptr || !plaintext || writer->value.finished()) {
    return KESTROM_INVALID_ARGUMENT;
  }
  // The same update_size query gives the output room needed. The caller can ask
  // kestrom_stream_writer_update_size first to size its buffer.
  const std::optional<std::size_t> needed = writer->value.update_size(data_len);
  if (!needed) return KESTROM_INVALID_ARGUMENT;
  return written(output, *needed, [&](std::span<std::uint8_t> room) {
    // update returns how many sealed bytes it produced, which can be fewer than needed; that count
    // is what the caller receives.
    return writer->value.update(*plaintext, room);
  });
}

kestrom_status kestrom_stream_writer_finish_size(const kestrom_stream_writer* writer,
                                                 size_t* size) {
  if (writer == nullptr || size == nullptr) return KESTROM_INVALID_ARGUMENT;
  *size = writer->value.finish_size();
  return KESTROM_OK;
}

kestrom_status kestrom_stream_writer_finish(kestrom_stream_writer* writer, uint8_t* out,
                                            size_t out_capacity, size_t* out_len) {
  const Output output{out, out_capacity, out_len};
  if (!output.valid() || writer == nullptr || writer->value.finished()) {
    return KESTROM_INVALID_ARGUMENT;
  }
  return written(output, writer->value.finish_size(),
                 [&](std::span<std::uint8_t> room) { return writer->value.finish(room); });
}

void kestrom_stream_writer_free(kestrom_stream_writer* writer) {
  delete writer;
}

// --- the opener ------------------------------------------------------------------------

kestrom_status kestrom_stream_opener_new(const uint8_t storage_key[KESTROM_KEY_SIZE],
                                         const uint8_t* label, size_t label_len,
                                         const uint8_t* header, size_t header_len,
                                         uint64_t sealed_len, kestrom_stream_opener** out) {
  const auto aad = bytes_in(label, label_len);
  const auto head = bytes_in(header, header_len);
  // Unlike the other constructors, this one rejects a null out before anything else. *out is then
  // cleared, so later failures return a null handle.
  if (out == nullptr) return KESTROM_INVALID_ARGUMENT;
  *out = nullptr;
  // The header length is not checked here; from_header judges the header bytes together with
  // sealed_len.
  if (storage_key == nullptr || !aad || !head) return KESTROM_INVALID_ARGUMENT;
  return guarded([&] {
    auto opener = stream::StreamOpener::from_header(key_view(storage_key), *aad, *head, sealed_len);
    // A header and length that from_header refuses, for this key and label, yield KESTROM_ABSENT
    // and no handle.
    if (!opener) return KESTROM_ABSENT;
    // NOLINTNEXTLINE(bugprone-unhandled-exception-at-new): guarded gives KESTROM_OUT_OF_MEMORY
    *out = new kestrom_stream_opener{std::move(*opener)};
    return KESTROM_OK;
  });
}

kestrom_status kestrom_stream_opener_chunk_count(const kestrom_stream_opener* opener,
                                                 uint64_t* count) {
  if (opener == nullptr || count == nullptr) return KESTROM_INVALID_ARGUMENT;
  *count = opener->value.chunk_count();
  return KESTROM_OK;
}

kestrom_status kestrom_stream_opener_plaintext_size(const kestrom_stream_opener* opener,
                                                    uint64_t* size) {
  if (opener == nullptr || size == nullptr) return KESTROM_INVALID_ARGUMENT;
  *size = opener->value.plaintext_size();
  return KESTROM_OK;
}

kestrom_status kestrom_stream_opener_chunk_span(const kestrom_stream_opener* opener, uint64_t index,
                                                kestrom_stream_chunk_span* out) {
  if (opener == nullptr || out == nullptr || index >= opener->value.chunk_count()) {
    return KESTROM_INVALID_ARGUMENT;
  }
  span_out(opener->value.chunk_span(index), out);
  return KESTROM_OK;
}

kestrom_status kestrom_stream_opener_chunk_at(const kestrom_stream_opener* opener,
                                              uint64_t plaintext_offset, uint64_t* index) {
  // plaintext_offset is passed to chunk_at as given, and its index is returned. Paired with
  // chunk_span, this finds the sealed bytes to read for one position.
  if (opener == nullptr || index == nullptr) return KESTROM_INVALID_ARGUMENT;
  *index = opener->value.chunk_at(plaintext_offset);
  return KESTROM_OK;
}

kestrom_status kestrom_stream_opener_open_chunk(const kestrom_stream_opener* opener, uint64_t index,
                                                const uint8_t* sealed_chunk,
                                                size_t sealed_chunk_len, uint8_t* out,
                                                size_t out_capacity, size_t* out_len) {
  const Output output{out, out_capacity, out_len};
  const auto sealed = bytes_in(sealed_chunk, sealed_chunk_len);
  if (!output.valid() || opener == nullptr || !sealed || index >= opener->value.chunk_count()) {
    return KESTROM_INVALID_ARGUMENT;
  }
  // The output must hold the span's plaintext size. The sealed chunk's length is not checked here;
  // open_chunk judges it.
  const std::size_t n = opener->value.chunk_span(index).plaintext_size;
  return opened(output, n, [&](std::span<std::uint8_t> room) -> std::optional<std::size_t> {
    // A chunk that does not open gives KESTROM_ABSENT. Otherwise the whole room, the span's
    // plaintext size, is reported.
    if (!opener->value.open_chunk(index, *sealed, room)) return std::nullopt;
    return room.size();
  });
}

kestrom_status kestrom_stream_opener_verify_final(const kestrom_stream_opener* opener,
                                                  const uint8_t* sealed_chunk,
                                                  size_t sealed_chunk_len) {
  const auto sealed = bytes_in(sealed_chunk, sealed_chunk_len);
  if (opener == nullptr || !sealed) return KESTROM_INVALID_ARGUMENT;
  // open_regular uses verify_final on the last sealed chunk before writing anything, to refuse a
  // stream cut short or extended. A failed check comes out as KESTROM_ABSENT.
  return guarded([&] { return opener->value.verify_final(*sealed) ? KESTROM_OK : KESTROM_ABSENT; });
}

void kestrom_stream_opener_free(kestrom_stream_opener* opener) {
  delete opener;
}

// --- the reader ------------------------------------------------------------------------

kestrom_status kestrom_stream_reader_new(const uint8_t storage_key[KESTROM_KEY_SIZE],
                                         const uint8_t* label, size_t label_len,
                                         kestrom_stream_reader** out) {
  const auto aad = bytes_in(label, label_len);
  if (out != nullptr) *out = nullptr;
  if (storage_key == nullptr || !aad) return KESTROM_INVALID_ARGUMENT;
  return handle_out(out, [&] {
    // NOLINTNEXTLINE(bugprone-unhandled-exception-at-new): handle_out gives KESTROM_OUT_OF_MEMORY
    return new kestrom_stream_reader{stream::StreamReader(key_view(storage_key), *aad)};
  });
}

kestrom_status kestrom_stream_reader_update_size(const kestrom_stream_reader* reader,
                                                 size_t data_len, size_t* size) {
  if (reader == nullptr || size == nullptr) return KESTROM_INVALID_ARGUMENT;
  *size = reader->value.update_size(data_len);
  return KESTROM_OK;
}

kestrom_status kestrom_stream_reader_update(kestrom_stream_reader* reader, const uint8_t* data,
                                            size_t data_len, uint8_t* out, size_t out_capacity,
                                            size_t* out_len) {
  const Output output{out, out_capacity, out_len};
  const auto sealed = bytes_in(data, data_len);
  if (!output.valid() || reader == nullptr || !sealed || reader->value.finished()) {
    return KESTROM_INVALID_ARGUMENT;
  }
  // The room needed is update_size(data_len). update gives the plaintext length or nullopt, and
  // opened turns nullopt into KESTROM_ABSENT.
  return opened(output, reader->value.update_size(data_len),
                [&](std::span<std::uint8_t> room) { return reader->value.update(*sealed, room); });
}

kestrom_status kestrom_stream_reader_finish_size(const kestrom_stream_reader* reader,
                                                 size_t* size) {
  if (reader == nullptr || size == nullptr) return KESTROM_INVALID_ARGUMENT;
  *size = reader->value.finish_size();
  return KESTROM_OK;
}

kestrom_status kestrom_stream_reader_finish(kestrom_stream_reader* reader, uint8_t* out,
                                            size_t out_capacity, size_t* out_len) {
  const Output output{out, out_capacity, out_len};
  if (!output.valid() || reader == nullptr || reader->value.finished()) {
    return KESTROM_INVALID_ARGUMENT;
  }
  // finish gives the last plaintext or nullopt. A stream that does not end as it should therefore
  // comes out as KESTROM_ABSENT.
  return opened(output, reader->value.finish_size(),
                [&](std::span<std::uint8_t> room) { return reader->value.finish(room); });
}

void kestrom_stream_reader_free(kestrom_stream_reader* reader) {
  delete reader;
}

// --- files -----------------------------------------------------------------------------

kestrom_status kestrom_stream_seal_file(const uint8_t storage_key[KESTROM_KEY_SIZE],
                                        const uint8_t* label, size_t label_len, const char* source,
                                        const char* destination, unsigned threads, int* error) {
  // threads passes through to seal_file, where 0 asks for the hardware's count and sources below
  // kParallelThreshold run on one thread. A source that is not a regular file is sealed
  // sequentially instead.
  return file(storage_key, label, label_len, source, destination, error,
              [&](kestrom::KeyView key, ByteView aad) {
                return stream::seal_file(key, aad, source, destination, threads);
              });
}

kestrom_status kestrom_stream_open_file(const uint8_t storage_key[KESTROM_KEY_SIZE],
                                        const uint8_t* label, size_t label_len, const char* source,
                                        const char* destination, unsigned threads, int* error) {
  return file(storage_key, label, label_len, source, destination, error,
              [&](kestrom::KeyView key, ByteView aad) {
                // open_file writes into a temporary file and renames it into place only when the
                // whole stream has opened. A KESTROM_ABSENT result therefore leaves no destination
                // behind.
                return stream::open_file(key, aad, source, destination, threads);
              });
}

}  // extern "C"
