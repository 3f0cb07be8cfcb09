// Fuzzes the stream readers, StreamOpener and StreamReader, and the sizes.
//
// The first input byte chooses what the rest is and how it is read. Bit 0
// set: the rest is an arbitrary stream. Clear: the rest is a list of edits
// of five bytes each (change a byte, cut, append, insert or remove a byte,
// swap two chunks, put another stream's chunk in, repeat a chunk) applied to
// a valid reference stream of three chunks. Bits 1-3 choose the length of
// the pieces the reader is given; bit 4 reads under another storage key.
//
// Properties: nothing is thrown; the opener takes exactly the lengths and
// headers that an independent walk of the format takes, with the walk's
// chunk count and spans, and plaintext_size and sealed_size agree with it;
// a chunk opens, to the reference's plaintext, exactly when it is the
// reference's chunk at the same index, with the same final flag, behind the
// reference's header, under the reference's key (any other would be a
// forged tag); verify_final says so of the last chunk; the reader gives out
// exactly the reference's leading chunks that such chunks followed by a
// byte give, and says the stream is complete exactly when it is the
// reference intact.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "crypto_internal.hpp"
#include "fuzz_check.hpp"
#include "kestrom_core/stream.hpp"

namespace {

using kestrom::Bytes;
using kestrom::ByteView;
namespace stream = kestrom::stream;
namespace crypto = kestrom::crypto;

const kestrom::Bytes32 kKey = {0x66, 0x75, 0x7A, 0x7A};
const kestrom::Bytes32 kOtherKey = {0x6F, 0x74, 0x68, 0x65, 0x72};

ByteView label() {
  return kestrom::as_bytes("app/video-at-rest/v1");
}

// The reference: three chunks, the last of five bytes; and a donor, another
// stream of the same key, label and length under another salt. Both are
// made from the format's definition with the library's primitives, not with
// the stream module, and with fixed salts, so that every run and every
// replay sees the same bytes.
struct Reference {
  Bytes plaintext;
  Bytes stream;
  Bytes donor;

  static Bytes seal(ByteView plaintext, std::uint8_t salt_byte) {
    Bytes out = {1};
    out.insert(out.end(), 16, salt_byte);
    Bytes info(stream::kInfoPrefix.begin(), stream::kInfoPrefix.end());
    info.insert(info.end(), label().begin(), label().end());
    kestrom::SecretArray<32> subkey;
    crypto::detail::hkdf_sha256(ByteView(out).subspan(1), kKey, info, subkey.span());
    const std::size_t chunks = (plaintext.size() + stream::kChunkSize - 1) / stream::kChunkSize;
    for (std::size_t i = 0; i < chunks; ++i) {
      crypto::Nonce nonce{};
      nonce[10] = static_cast<std::uint8_t>(i);
      nonce[11] = i + 1 == chunks ? 1 : 0;
      const std::size_t from = i * stream::kChunkSize;
      const Bytes sealed = crypto::seal(
          subkey.view(), nonce, label(),
          ByteView(plaintext).subspan(from, std::min(stream::kChunkSize, plaintext.size() - from)));
      out.insert(out.end(), sealed.begin(), sealed.end());
    }
    return out;
  }

  Reference() : plaintext(2 * stream::kChunkSize + 5) {
    for (std::size_t i = 0; i < plaintext.size(); ++i) {
      plaintext[i] = static_cast<std::uint8_t>(i * 7 + (i >> 16));
    }
    stream = seal(plaintext, 0x5A);
    donor = seal(plaintext, 0xD0);
  }
};

const Reference& reference() {
  static const Reference r;
  return r;
}

struct Span {
  std::size_t offset;
  std::size_t size;
  friend bool operator==(const Span&, const Span&) = default;
};

// walk_length cuts a stream of |length| bytes into its chunks by the
// format's definition, chunk after chunk, without the library: nullopt when
// no stream has that length.
std::optional<std::vector<Span>> walk_length(std::size_t length) {
  if (length < 17) return std::nullopt;
  std::vector<Span> chunks;
  for (std::size_t at = 17; at < length; at += 65552) {
    chunks.push_back({at, std::min<std::size_t>(65552, length - at)});
  }
  if (chunks.empty() || chunks.back().size < 16) return std::nullopt;
  if (chunks.size() > 1 && chunks.back().size == 16) return std::nullopt;
  return chunks;
}

// walk is walk_length for a stream's bytes, whose first must be version 1.
std::optional<std::vector<Span>> walk(ByteView s) {
  if (s.empty() || s[0] != 1) return std::nullopt;
  return walk_length(s.size());
}

// reference_chunk gives the reference's chunk |index|, or an empty view.
ByteView reference_chunk(const Bytes& s, std::size_t index) {
  const std::size_t at = 17 + index * 65552;
  if (at >= s.size()) return {};
  return ByteView(s).subspan(at, std::min<std::size_t>(65552, s.size() - at));
}

constexpr std::size_t kReferenceChunks = 3;

// is_reference_chunk tells whether |chunk| at |index| of a stream of
// |count| chunks, behind |header|, is the reference's own, as the reference
// has it: the only chunks that can open under kKey.
bool is_reference_chunk(ByteView header, ByteView chunk, std::size_t index, std::size_t count) {
  const Bytes& r = reference().stream;
  if (!std::equal(header.begin(), header.end(), r.begin(), r.begin() + 17)) return false;
  if (index >= kReferenceChunks || (index + 1 == count) != (index + 1 == kReferenceChunks)) {
    return false;
  }
  const ByteView mine = reference_chunk(r, index);
  return std::equal(chunk.begin(), chunk.end(), mine.begin(), mine.end());
}

Bytes edited(ByteView edits) {
  const Reference& ref = reference();
  Bytes s = ref.stream;
  for (std::size_t i = 0; i + 4 < edits.size(); i += 5) {
    const std::uint8_t what = edits[i] % 8;
    const std::size_t where =
        (std::size_t{edits[i + 1]} << 16) | (std::size_t{edits[i + 2]} << 8) | edits[i + 3];
    const std::uint8_t value = edits[i + 4];
    const std::size_t a = edits[i + 1] % 4;
    const std::size_t b = edits[i + 2] % 4;
    switch (what) {
      case 0:
        if (!s.empty()) s[where % s.size()] ^= value | 1;
        break;
      case 1:
        s.resize(std::min(s.size(), where % (ref.stream.size() + 2)));
        break;
      case 2:
        s.push_back(value);
        break;
      case 3:
        s.insert(s.begin() + static_cast<std::ptrdiff_t>(where % (s.size() + 1)), value);
        break;
      case 4:
        if (!s.empty()) s.erase(s.begin() + static_cast<std::ptrdiff_t>(where % s.size()));
        break;
      case 5: {  // swap two chunks of the same length, as they lie now
        const ByteView x = reference_chunk(s, a);
        const ByteView y = reference_chunk(s, b);
        if (a != b && x.size() == y.size() && !x.empty()) {
          const Bytes copy(x.begin(), x.end());
          std::copy(y.begin(), y.end(), s.begin() + static_cast<std::ptrdiff_t>(17 + a * 65552));
          std::copy(copy.begin(), copy.end(),
                    s.begin() + static_cast<std::ptrdiff_t>(17 + b * 65552));
        }
        break;
      }
      case 6: {  // the donor's chunk b in place of chunk a, where it fits
        const ByteView mine = reference_chunk(s, a);
        const ByteView theirs = reference_chunk(ref.donor, b % kReferenceChunks);
        if (!mine.empty() && mine.size() == theirs.size()) {
          std::copy(theirs.begin(), theirs.end(),
                    s.begin() + static_cast<std::ptrdiff_t>(17 + a * 65552));
        }
        break;
      }
      default: {  // a chunk repeated at the end
        const ByteView chunk = reference_chunk(s, a);
        const Bytes copy(chunk.begin(), chunk.end());
        s.insert(s.end(), copy.begin(), copy.end());
        break;
      }
    }
  }
  return s;
}

void check_opener(const kestrom::Bytes32& key, ByteView s, bool right_key) {
  const auto walked = walk(s);
  const auto size = stream::plaintext_size(s.size());
  const auto by_length = walk_length(s.size());
  FUZZ_CHECK(size.has_value() == by_length.has_value());
  if (size) {
    std::size_t plaintext = 0;
    for (const Span& chunk : *by_length) plaintext += chunk.size - 16;
    FUZZ_CHECK(*size == plaintext);
    FUZZ_CHECK(stream::sealed_size(*size) == s.size());
  }
  const auto opener = stream::StreamOpener::from_header(
      key, label(), s.first(std::min<std::size_t>(17, s.size())), s.size());
  FUZZ_CHECK(opener.has_value() == walked.has_value());
  if (!opener) return;
  FUZZ_CHECK(opener->chunk_count() == walked->size());
  FUZZ_CHECK(opener->sealed_size() == s.size());
  FUZZ_CHECK(opener->plaintext_size() == *size);
  const std::size_t count = walked->size();
  const ByteView header = s.first(17);
  const Reference& ref = reference();
  Bytes out(stream::kChunkSize);
  for (std::size_t i = 0; i < count; ++i) {
    const stream::ChunkSpan span = opener->chunk_span(i);
    FUZZ_CHECK((Span{span.sealed_offset, span.sealed_size} == (*walked)[i]));
    FUZZ_CHECK(span.plaintext_size + 16 == span.sealed_size);
    FUZZ_CHECK(span.plaintext_offset == i * stream::kChunkSize);
    const ByteView chunk = s.subspan(span.sealed_offset, span.sealed_size);
    const auto opened = std::span(out).first(span.plaintext_size);
    const bool expected = right_key && is_reference_chunk(header, chunk, i, count);
    FUZZ_CHECK(opener->open_chunk(i, chunk, opened) == expected);
    if (expected) {
      FUZZ_CHECK(
          std::equal(opened.begin(), opened.end(),
                     ref.plaintext.begin() + static_cast<std::ptrdiff_t>(i * stream::kChunkSize)));
    } else {
      FUZZ_CHECK(std::all_of(opened.begin(), opened.end(), [](std::uint8_t b) { return b == 0; }));
    }
    if (i + 1 == count) FUZZ_CHECK(opener->verify_final(chunk) == expected);
  }
}

constexpr std::size_t kPieces[] = {1, 7, 17, 4096, 65551, 65552, 65553, 1 << 20};

void check_reader(const kestrom::Bytes32& key, ByteView s, bool right_key, std::size_t piece) {
  const Reference& ref = reference();
  // What the reader must give out: each leading chunk, whole and followed by
  // a byte, that is the reference's at its place, unless the update that
  // completes it is the one that fails (a failed update gives nothing);
  // then, for the reference intact, the final chunk too. A chunk is opened
  // by the update that brings the first byte after it; the stream fails in
  // the update that brings a version other than 1, or the byte after the
  // first chunk that is not the reference's.
  std::size_t matching = 0;
  const bool intact =
      right_key && std::equal(s.begin(), s.end(), ref.stream.begin(), ref.stream.end());
  if (right_key && s.size() >= 17 && std::equal(s.begin(), s.begin() + 17, ref.stream.begin())) {
    for (std::size_t at = 17; s.size() > at + 65552; at += 65552, ++matching) {
      const ByteView chunk = s.subspan(at, 65552);
      if (!is_reference_chunk(s.first(17), chunk, matching, matching + 2)) break;
    }
  }
  std::optional<std::size_t> failing_byte;
  if (!s.empty() && s[0] != 1) {
    failing_byte = 0;
  } else if (const std::size_t after = 17 + (matching + 1) * 65552; s.size() > after) {
    failing_byte = after;
  }
  std::size_t expected_chunks = 0;
  for (std::size_t i = 0; i < matching; ++i) {
    const std::size_t opening_byte = 17 + (i + 1) * 65552;
    if (!failing_byte || opening_byte / piece < *failing_byte / piece) ++expected_chunks;
  }
  stream::StreamReader reader(key, label());
  Bytes released;
  bool failed = false;
  for (std::size_t at = 0; at < s.size() && !failed; at += piece) {
    const ByteView data = s.subspan(at, std::min(piece, s.size() - at));
    Bytes out(reader.update_size(data.size()));
    const auto given = reader.update(data, out);
    failed = !given.has_value();
    if (given) {
      FUZZ_CHECK(*given == out.size());
      released.insert(released.end(), out.begin(), out.end());
    }
  }
  Bytes last(reader.finish_size());
  const auto given = reader.finish(last);
  FUZZ_CHECK(given.has_value() == intact);
  if (given)
    released.insert(released.end(), last.begin(),
                    last.begin() + static_cast<std::ptrdiff_t>(*given));
  const std::size_t expected_size =
      intact ? ref.plaintext.size() : expected_chunks * stream::kChunkSize;
  FUZZ_CHECK(released.size() == expected_size);
  FUZZ_CHECK(std::equal(released.begin(), released.end(), ref.plaintext.begin()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t mode = data[0];
  const ByteView rest(data + 1, size - 1);
  const Bytes s = (mode & 1) != 0 ? Bytes(rest.begin(), rest.end()) : edited(rest);
  const bool right_key = (mode & 0x10) == 0;
  const kestrom::Bytes32& key = right_key ? kKey : kOtherKey;
  try {
    check_opener(key, s, right_key);
    check_reader(key, s, right_key, kPieces[(mode >> 1) & 7]);
  } catch (...) {
    const bool thrown = true;
    FUZZ_CHECK(!thrown);
  }
  return 0;
}
