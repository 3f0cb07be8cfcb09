// Streams at rest: the committed known-answer streams (vectors/streams.json
// and vectors/streams/, made without the library) open with every reader
// and are written byte for byte from the same draws; every refusal, by the
// opener, the reader and open_file; random access; threads; the file
// functions' temporary file and failures, the random source's among them.
// The draws are scripted, so this program defines getrandom(2) itself.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "definition.hpp"
#include "kestrom_core/kestrom_core.h"
#include "kestrom_core/kestrom_core.hpp"
#include "scripted_random.hpp"
#include "test_support.hpp"

namespace kestrom::stream {
namespace {

namespace fs = std::filesystem;
using testing::from_hex;

// --- the known answers -------------------------------------------------------

Bytes hex(const nlohmann::json& value) {
  return from_hex(value.get<std::string>());
}

std::string text(const nlohmann::json& value) {
  return value.get<std::string>();
}

const nlohmann::json& vectors() {
  // Loaded on the first call only, then shared by every test in this program.
  static const nlohmann::json v = testing::load_vectors("streams.json");
  return v;
}

Bytes read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  // Failing to open throws instead of returning empty bytes, so a missing vector file cannot pass
  // for an empty stream.
  if (!in) throw std::runtime_error("cannot read " + path.string());
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write_file(const fs::path& path, ByteView bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  // Checked after the write: a stream in a failed state means some bytes may be missing, and the
  // test stops rather than compare against a partial file.
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

// plaintext_of is the known answers' plaintext of |size| bytes, by the rule
// the generator states.
Bytes plaintext_of(std::size_t size) {
  Bytes out(size);
  for (std::size_t i = 0; i < size; ++i) {
    // The byte is the low eight bits of the sum, so the pattern shifts every 256 positions: i = 0
    // gives 0, i = 255 gives 255, and i = 256 gives 256 + 3 = 259, stored as 3.
    out[i] = static_cast<std::uint8_t>(i + 3 * (i >> 8) + 7 * (i >> 16));
  }
  return out;
}

std::string sha256_hex(ByteView data) {
  std::uint8_t digest[32];
  unsigned int length = 0;
  // OpenSSL's one-shot digest over the whole buffer; the reported length goes unchecked, as
  // SHA-256 gives 32 bytes.
  EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
  std::string out;
  // Each byte becomes two lowercase hex digits, high nibble first, so the result compares as text
  // with the digests in the vectors.
  for (const std::uint8_t b : digest) {
    out += "0123456789abcdef"[b >> 4];
    out += "0123456789abcdef"[b & 15];
  }
  return out;
}

// Known is one known-answer stream: its entry, its bytes and plaintext.
struct Known {
  // The stream's whole entry from streams.json, kept so tests can read fields such as subkey,
  // chunk_count and sealed_size from it.
  nlohmann::json entry;
  Bytes label;
  Bytes salt;
  // The committed stream's bytes, read from their own file under the vectors directory rather than
  // held in the JSON.
  Bytes stream;
  // Rebuilt by plaintext_of from plaintext_size rather than stored, so the vectors need only hold
  // its digest.
  Bytes plaintext;

  [[nodiscard]] std::string name() const { return text(entry["name"]); }
};

const std::vector<Known>& known_streams() {
  // Built once on first use by an immediately invoked lambda, so every test shares one copy of the
  // files' bytes.
  static const std::vector<Known> all = [] {
    std::vector<Known> out;
    for (const auto& e : vectors()["streams"]) {
      // KESTROM_TEST_VECTORS_DIR is a macro set outside this file; the entry's file name is
      // relative to it.
      out.push_back({e, hex(e["label"]), hex(e["salt"]),
                     read_file(fs::path(KESTROM_TEST_VECTORS_DIR) / text(e["file"])),
                     plaintext_of(e["plaintext_size"].get<std::size_t>())});
    }
    return out;
  }();
  return all;
}

// known_of gives the known answer of |plaintext_size| bytes.
const Known& known_of(std::size_t plaintext_size) {
  // A linear search by plaintext length where the first match wins, so each length a test asks for
  // must name the stream it means.
  for (const Known& k : known_streams()) {
    if (k.plaintext.size() == plaintext_size) return k;
  }
  // Throws rather than returning a default, so a test asking for a length the vectors lack fails
  // loudly instead of reading the wrong stream.
  throw std::runtime_error("no known stream of that length");
}

// The stream of three whole chunks and five bytes, the one most tests cut.
const Known& four_chunks() {
  // Three whole chunks plus a 5-byte final chunk make four chunks: indices 0 to 2 are middle
  // chunks and index 3 is final.
  return known_of(3 * kChunkSize + 5);
}

Bytes32 storage_key() {
  return testing::array_from_hex<32>(text(vectors()["storage_key"]));
}

Bytes32 other_storage_key() {
  return testing::array_from_hex<32>(text(vectors()["other_storage_key"]));
}

Bytes concat(std::initializer_list<ByteView> parts) {
  Bytes out;
  for (const ByteView part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// sealed_chunk is chunk |index| of |stream|, whole streams' layout assumed.
ByteView sealed_chunk(const Bytes& stream, std::size_t index) {
  // Chunks follow the header back to back, each kSealedChunkSize long except the last; |index|
  // must lie within the stream.
  const std::size_t at = kHeaderSize + index * kSealedChunkSize;
  // The min keeps a short final chunk to its real length: in the four-chunk stream, index 3 gives
  // 5 + kTagSize bytes.
  return ByteView(stream).subspan(at, std::min(kSealedChunkSize, stream.size() - at));
}

// --- the readers, whole ------------------------------------------------------------

// open_with_opener opens every chunk of |stream| through a StreamOpener, the
// final one first, as a reader that seeks does: the plaintext, or nullopt
// when the opener refuses any part.
std::optional<Bytes> open_with_opener(KeyView key, ByteView label, ByteView stream) {
  // The header slice is capped at the stream's length, so a stream shorter than a header still
  // reaches from_header, which refuses it.
  const auto opener = StreamOpener::from_header(
      key, label, stream.first(std::min(stream.size(), kHeaderSize)), stream.size());
  if (!opener) return std::nullopt;
  // Even the empty plaintext has one chunk (its sealed size is 33, a header and one tag), so
  // chunk_count() - 1 is a real index here.
  const ChunkSpan last = opener->chunk_span(opener->chunk_count() - 1);
  // The final chunk is verified before any chunk is opened, as a seeking reader does, so a cut or
  // lengthened stream is refused before any plaintext is made.
  if (!opener->verify_final(stream.subspan(last.sealed_offset, last.sealed_size))) {
    return std::nullopt;
  }
  // Each chunk's span writes into its own disjoint slice of this buffer.
  Bytes plaintext(opener->plaintext_size());
  for (std::uint64_t i = 0; i < opener->chunk_count(); ++i) {
    const ChunkSpan span = opener->chunk_span(i);
    // open_chunk gets the sealed chunk and a slice exactly plaintext_size long; any refused chunk
    // turns the whole result into nullopt.
    if (!opener->open_chunk(
            i, stream.subspan(span.sealed_offset, span.sealed_size),
            std::span(plaintext).subspan(span.plaintext_offset, span.plaintext_size))) {
      return std::nullopt;
    }
  }
  return plaintext;
}

// ReadOutcome is what a StreamReader made of a whole stream: the plaintext
// it gave out, and whether it said the stream was complete.
struct ReadOutcome {
  // Only what update and finish returned before any refusal; a refused stream may still have
  // released its leading whole chunks.
  Bytes released;
  // True only when finish succeeded, which means the final chunk was reached and authenticated.
  bool complete = false;
};

// read_in_pieces feeds |stream| to a StreamReader in pieces of |piece|
// bytes, checking that each update gives exactly update_size bytes.
ReadOutcome read_in_pieces(KeyView key, ByteView label, ByteView stream, std::size_t piece) {
  // A fresh reader on each call, so runs with different piece sizes never share state.
  StreamReader reader(key, label);
  ReadOutcome outcome;
  // The last piece may be shorter; a piece larger than the stream makes one update that carries
  // everything.
  for (std::size_t at = 0; at < stream.size(); at += piece) {
    const ByteView data = stream.subspan(at, std::min(piece, stream.size() - at));
    // The output is exactly update_size long, so an update that gives more or fewer bytes than it
    // announced is caught below.
    Bytes out(reader.update_size(data.size()));
    const auto given = reader.update(data, out);
    // On refusal the output must be zeroed and the reader must say failed; finish is never called,
    // so complete stays false.
    if (!given) {
      EXPECT_TRUE(testing::all_zero(out)) << "a refused update left bytes in its output";
      EXPECT_TRUE(reader.failed());
      return outcome;
    }
    EXPECT_EQ(*given, out.size()) << "update gave other than update_size";
    outcome.released.insert(outcome.released.end(), out.begin(), out.end());
  }
  // finish gives out what was held back to the end, usually the final chunk's plaintext; a stream
  // that ends early gives nullopt and a zeroed output.
  Bytes out(reader.finish_size());
  const auto given = reader.finish(out);
  if (given) {
    EXPECT_EQ(*given, out.size());
    outcome.released.insert(outcome.released.end(), out.begin(), out.end());
    outcome.complete = true;
  } else {
    EXPECT_TRUE(testing::all_zero(out));
  }
  return outcome;
}

// The stream tests' fixture: each test gets the storage key from the vectors and ends with the
// scripted draws cleared.
class StreamTest : public ::testing::Test {
 protected:
  // Clearing the script after each test keeps a draw that a test left untaken from reaching a
  // later test's getrandom call.
  void TearDown() override { testing::script_draws({}); }

  const Bytes32 key = storage_key();
};

// --- sizes --------------------------------------------------------------------------

TEST_F(StreamTest, SealedSizeAndPlaintextSizeFollowTheChunks) {
  // Each row pairs a plaintext length with its sealed length: a 17-byte header, the plaintext, and
  // one 16-byte tag for each chunk.
  struct Row {
    std::uint64_t plaintext;
    std::uint64_t sealed;
  };
  // Worked cases: 0 bytes is one empty final chunk, 17 + 16 = 33; kChunkSize + 1 bytes is two
  // chunks and so two tags, 32 bytes; the four-chunk plaintext adds 64.
  const Row rows[] = {
      {0, 33},
      {1, 34},
      {kChunkSize - 1, 17 + kChunkSize - 1 + 16},
      {kChunkSize, 17 + kChunkSize + 16},
      {kChunkSize + 1, 17 + kChunkSize + 1 + 32},
      {3 * kChunkSize + 5, 17 + 3 * kChunkSize + 5 + 64},
      {kMaxPlaintextSize, 17 + kMaxPlaintextSize + 16 * kMaxChunks},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.plaintext);
    EXPECT_EQ(sealed_size(row.plaintext), row.sealed);
    // plaintext_size must invert sealed_size on every row.
    EXPECT_EQ(plaintext_size(row.sealed), row.plaintext);
  }
  // One byte past the largest plaintext, and the largest uint64, must give nullopt rather than a
  // wrapped length.
  EXPECT_EQ(sealed_size(kMaxPlaintextSize + 1), std::nullopt);
  EXPECT_EQ(sealed_size(std::numeric_limits<std::uint64_t>::max()), std::nullopt);
}

TEST_F(StreamTest, PlaintextSizeRefusesEveryLengthNoStreamHas) {
  // The length of a stream holding exactly one whole chunk, the base for the lengths just past it.
  const std::uint64_t one_chunk = kHeaderSize + kSealedChunkSize;
  // Each length lies between the lengths of real streams, or past the largest, and plaintext_size
  // must refuse every one.
  const std::uint64_t impossible[] = {
      0,
      kMinSealedSize - 1,
      one_chunk + 1,                        // a final chunk of one byte: shorter than its tag
      one_chunk + kTagSize - 1,             // ... of 15 bytes
      one_chunk + kTagSize,                 // an empty final chunk after a whole one
      *sealed_size(kMaxPlaintextSize) + 1,  // a chunk past the last there may be
      std::numeric_limits<std::uint64_t>::max(),
  };
  for (const std::uint64_t length : impossible) {
    EXPECT_EQ(plaintext_size(length), std::nullopt) << length;
  }
  // Every other length near the chunk boundaries is a stream's, and only
  // one plaintext's.
  for (std::uint64_t length = 0; length < 3 * kSealedChunkSize + 64; ++length) {
    // Scans every length up to three sealed chunks and a little more; wherever plaintext_size
    // answers, sealed_size of that answer must give the same length back.
    if (const auto size = plaintext_size(length)) {
      ASSERT_EQ(sealed_size(*size), length);
    }
  }
}

// --- the known answers ------------------------------------------------------------

TEST_F(StreamTest, KnownStreamsAreWhatTheDefinitionGives) {
  // streams.json holds exactly eight streams, so an entry cannot be dropped without this failing.
  EXPECT_EQ(known_streams().size(), 8u);
  for (const Known& k : known_streams()) {
    SCOPED_TRACE(k.name());
    // The digests tie the committed file and the rebuilt plaintext to the values recorded beside
    // them.
    EXPECT_EQ(sha256_hex(k.stream), text(k.entry["stream_sha256"]));
    EXPECT_EQ(sha256_hex(k.plaintext), text(k.entry["plaintext_sha256"]));
    EXPECT_EQ(k.stream.size(), k.entry["sealed_size"].get<std::uint64_t>());
    // The subkey and the first chunk, computed here with OpenSSL.
    const Bytes subkey =
        definition::hkdf(EVP_KDF_HKDF_MODE_EXTRACT_AND_EXPAND, k.salt,
                         Bytes(key.begin(), key.end()), concat({as_bytes(kInfoPrefix), k.label}));
    // The subkey is HKDF with the stream's salt, the storage key as input, and kInfoPrefix
    // followed by the label as info.
    EXPECT_EQ(subkey, hex(k.entry["subkey"]));
    // A 12-byte nonce for chunk 0: zero bytes for the index, with the last byte serving as the
    // final flag.
    Bytes nonce(12, 0);
    // The final flag is set only when the stream has one chunk, since only then is chunk 0 also
    // the last.
    nonce[11] = k.entry["chunk_count"].get<int>() == 1 ? 1 : 0;
    // The first chunk's plaintext, at most kChunkSize bytes; a shorter plaintext makes a single,
    // shorter chunk.
    const Bytes first(k.plaintext.begin(),
                      k.plaintext.begin() +
                          static_cast<std::ptrdiff_t>(std::min(k.plaintext.size(), kChunkSize)));
    // The label is the associated data, so chunk 0 as sealed must equal ChaCha20-Poly1305 over
    // exactly these inputs.
    EXPECT_EQ(definition::chacha20_poly1305(subkey, nonce, k.label, first),
              Bytes(sealed_chunk(k.stream, 0).begin(), sealed_chunk(k.stream, 0).end()));
  }
}

TEST_F(StreamTest, EveryKnownStreamOpensWithEveryReader) {
  for (const Known& k : known_streams()) {
    SCOPED_TRACE(k.name());
    EXPECT_EQ(open_with_opener(key, k.label, k.stream), k.plaintext);
    // The piece sizes straddle every boundary: single bytes, a tag's length, the header, one
    // below, at and one above a sealed chunk, and the whole stream at once.
    for (const std::size_t piece :
         {std::size_t{1}, std::size_t{16}, kHeaderSize, kSealedChunkSize - 1, kSealedChunkSize,
          kSealedChunkSize + 1, k.stream.size()}) {
      SCOPED_TRACE("pieces of " + std::to_string(piece));
      const ReadOutcome read = read_in_pieces(key, k.label, k.stream, piece);
      EXPECT_TRUE(read.complete);
      EXPECT_EQ(read.released, k.plaintext);
    }
  }
}

TEST_F(StreamTest, SealerWritesEveryKnownStreamByteForByte) {
  for (const Known& k : known_streams()) {
    SCOPED_TRACE(k.name());
    // The sealer draws its salt in its constructor, so the known salt is scripted first and
    // draws_left then shows that exactly one draw was taken.
    testing::script_draws({k.salt});
    StreamSealer sealer(key, k.label, k.plaintext.size());
    EXPECT_EQ(testing::draws_left(), 0u);
    EXPECT_EQ(sealer.sealed_size(), k.stream.size());
    EXPECT_EQ(sealer.chunk_count(), k.entry["chunk_count"].get<std::uint64_t>());
    // A buffer of the whole sealed length; the header comes from the sealer, and each chunk is
    // written into its own span.
    Bytes stream(sealer.sealed_size());
    std::copy(sealer.header().begin(), sealer.header().end(), stream.begin());
    // Last chunk first: the order does not matter, and the final flag is
    // the sealer's to set.
    for (std::uint64_t i = sealer.chunk_count(); i-- > 0;) {
      const ChunkSpan span = sealer.chunk_span(i);
      sealer.seal_chunk(i,
                        ByteView(k.plaintext).subspan(span.plaintext_offset, span.plaintext_size),
                        std::span(stream).subspan(span.sealed_offset, span.sealed_size));
    }
    EXPECT_EQ(stream, k.stream);
  }
}

TEST_F(StreamTest, WriterWritesEveryKnownStreamByteForByteInAnyPieces) {
  for (const Known& k : known_streams()) {
    // The sizes cross the chunk boundary; the max keeps the last size at least one byte, so the
    // empty plaintext never gets a zero step.
    for (const std::size_t piece : {std::size_t{1000}, kChunkSize - 1, kChunkSize, kChunkSize + 1,
                                    std::max<std::size_t>(k.plaintext.size(), 1)}) {
      SCOPED_TRACE(k.name() + ", pieces of " + std::to_string(piece));
      testing::script_draws({k.salt});
      // The writer draws its salt in its constructor and has the header ready before any plaintext
      // arrives.
      StreamWriter writer(key, k.label);
      Bytes stream(writer.header().begin(), writer.header().end());
      for (std::size_t at = 0; at < k.plaintext.size(); at += piece) {
        const ByteView data =
            ByteView(k.plaintext).subspan(at, std::min(piece, k.plaintext.size() - at));
        // update_size returns an optional that is empty when the output size would overflow;
        // value() expects a size here.
        Bytes out(writer.update_size(data.size()).value());
        EXPECT_EQ(writer.update(data, out), out.size());
        stream.insert(stream.end(), out.begin(), out.end());
      }
      // plaintext_size counts every byte taken so far, including those the writer still holds
      // back.
      EXPECT_EQ(writer.plaintext_size(), k.plaintext.size());
      // finish sends out what was held, sealed as the final chunk.
      Bytes out(writer.finish_size());
      EXPECT_EQ(writer.finish(out), out.size());
      stream.insert(stream.end(), out.begin(), out.end());
      EXPECT_EQ(stream, k.stream);
      EXPECT_TRUE(writer.finished());
    }
  }
}

TEST_F(StreamTest, WriterWithholdsAWholeChunkUntilAByteFollowsIt) {
  // The one-chunk stream: exactly kChunkSize bytes, so its only chunk is both whole and final.
  const Known& k = known_of(kChunkSize);
  testing::script_draws({k.salt});
  StreamWriter writer(key, k.label);
  // With a whole chunk buffered, the writer cannot yet tell whether it is final, so it gives out
  // nothing.
  EXPECT_EQ(writer.update_size(kChunkSize), 0u);
  EXPECT_EQ(writer.update(k.plaintext, {}), 0u);
  // Finishing now would seal the held chunk as final: one sealed chunk's length.
  EXPECT_EQ(writer.finish_size(), kSealedChunkSize);
  EXPECT_EQ(writer.update_size(1), kSealedChunkSize) << "a byte after it makes it a middle chunk";
  Bytes out(writer.finish_size());
  EXPECT_EQ(writer.finish(out), kSealedChunkSize);
  // The stream after its header, which shows the single chunk came out sealed as final.
  EXPECT_EQ(out, Bytes(k.stream.begin() + kHeaderSize, k.stream.end()));
}

// --- refusals --------------------------------------------------------------------------

// A Refusal is a stream that must not open; |final_refused| tells whether
// verify_final (or the header and size check before it) already says so.
struct Refusal {
  std::string name;
  Bytes stream;
  Bytes label;
  // Each refusal carries its own key and label, so wrong-key and wrong-label cases share the list
  // with the altered streams.
  Bytes32 key;
  bool final_refused;
};

// non_canonical_empty_final is the stream of one whole chunk sealed as a
// middle chunk and then an empty final chunk: every tag right, but a
// plaintext has one stream only, and this is not it.
Bytes non_canonical_empty_final() {
  // Built from the one-chunk stream's header, subkey and plaintext, so every tag is right and only
  // the layout is wrong.
  const Known& k = known_of(kChunkSize);
  const Bytes subkey = hex(k.entry["subkey"]);
  // An all-zero nonce: index 0 without the final flag, as for a middle chunk.
  Bytes middle(12, 0);
  Bytes final_nonce(12, 0);
  final_nonce[10] = 1;  // index 1
  // The final flag, in the last byte.
  final_nonce[11] = 1;
  // Its length is a header, a whole sealed chunk and a lone tag, one of the lengths plaintext_size
  // refuses.
  return concat({ByteView(k.stream).first(kHeaderSize),
                 definition::chacha20_poly1305(subkey, middle, k.label, k.plaintext),
                 definition::chacha20_poly1305(subkey, final_nonce, k.label, {})});
}

std::vector<Refusal> refusals() {
  // Every altered stream below starts from the four-chunk stream, whose plaintext the reader
  // checks compare against.
  const Known& k = four_chunks();
  const Bytes& s = k.stream;
  const Bytes32 key = storage_key();
  std::vector<Refusal> out;
  // add uses the four-chunk stream's label and the storage key; the cases that change those are
  // pushed directly at the end.
  const auto add = [&](std::string name, Bytes stream, bool final_refused) {
    out.push_back({std::move(name), std::move(stream), k.label, key, final_refused});
  };
  // head(n) is the stream's first n bytes, used for cuts.
  const auto head = [&](std::size_t n) {
    return Bytes(s.begin(), s.begin() + static_cast<std::ptrdiff_t>(n));
  };
  add("nothing", {}, true);
  add("the header alone", head(kHeaderSize), true);
  add("the header and a tag's length but a byte", head(kHeaderSize + kTagSize - 1), true);
  // Cuts at the boundaries after one, two and three chunks: each is a length some stream has, but
  // its last chunk was sealed as a middle one, so verify_final refuses it.
  for (std::size_t chunks = 1; chunks < 4; ++chunks) {
    add("cut after chunk " + std::to_string(chunks), head(kHeaderSize + chunks * kSealedChunkSize),
        true);
  }
  add("cut inside the final chunk", head(s.size() - 1), true);
  add("cut inside the final chunk's ciphertext", head(s.size() - kTagSize - 2), true);
  // A trailing byte lengthens the final chunk by one, so its tag no longer checks.
  add("one trailing byte", concat({s, Bytes{0}}), true);
  // Appending a copy of the final chunk changes the length, so the last chunk by the new layout is
  // no longer the authentic final chunk and is refused.
  add("the final chunk repeated", concat({s, sealed_chunk(s, 3)}), true);
  // Moving middle chunks leaves the final chunk intact, so verify_final passes; the chunk index in
  // each nonce is what makes a moved chunk fail where it now stands.
  add("the first two chunks swapped",
      concat({head(kHeaderSize), sealed_chunk(s, 1), sealed_chunk(s, 0), sealed_chunk(s, 2),
              sealed_chunk(s, 3)}),
      false);
  add("chunk 1 in chunk 2's place",
      concat({head(kHeaderSize), sealed_chunk(s, 0), sealed_chunk(s, 1), sealed_chunk(s, 1),
              sealed_chunk(s, 3)}),
      false);
  // A chunk with a right tag under another stream's header, placed at its own index; only the
  // subkey this stream's header gives tells it apart.
  add("a chunk from another stream at its own index",
      concat({head(kHeaderSize), sealed_chunk(known_of(kChunkSize + 1).stream, 0),
              sealed_chunk(s, 1), sealed_chunk(s, 2), sealed_chunk(s, 3)}),
      false);
  // The version is the stream's first byte; a 2 there is refused at the header.
  add("version 2", concat({Bytes{2}, ByteView(s).subspan(1)}), true);
  Bytes salt_changed = s;
  // The salt occupies bytes 1 to kSaltSize; flipping its last byte's low bit changes the subkey,
  // so every chunk fails, the final one included.
  salt_changed[1 + kSaltSize - 1] ^= 1;
  add("a salt byte changed", salt_changed, true);
  Bytes middle_changed = s;
  // Offset 100 inside chunk 1, a middle chunk, so only opening that chunk finds the change.
  middle_changed[kHeaderSize + kSealedChunkSize + 100] ^= 0x40;
  add("a byte of a middle chunk changed", middle_changed, false);
  Bytes tag_changed = s;
  // The final tag's last byte.
  tag_changed.back() ^= 0x80;
  add("a byte of the final tag changed", tag_changed, true);
  // Uses the one-chunk stream's label, because the non-canonical stream is built from that stream.
  out.push_back({"an empty final chunk after a whole one", non_canonical_empty_final(),
                 known_of(kChunkSize).label, key, true});
  // A changed label or key changes the subkey, so even the untouched stream fails at its final
  // chunk.
  out.push_back({"another label", s, concat({k.label, as_bytes("!")}), key, true});
  out.push_back({"another storage key", s, k.label, other_storage_key(), true});
  out.push_back({"the empty label for a labelled stream", s, {}, key, true});
  return out;
}

TEST_F(StreamTest, EveryRefusalIsRefusedByTheOpenerAndTheReader) {
  const Known& k = four_chunks();
  for (const Refusal& r : refusals()) {
    SCOPED_TRACE(r.name);
    // open_with_opener must refuse every case, whether it fails at the header, at the final chunk
    // or at a middle one.
    EXPECT_EQ(open_with_opener(r.key, r.label, r.stream), std::nullopt);
    const auto opener = StreamOpener::from_header(
        r.key, r.label, ByteView(r.stream).first(std::min(r.stream.size(), kHeaderSize)),
        r.stream.size());
    // When the header and length pass, verify_final's answer must match final_refused: it passes
    // only for cases whose damage lies before the final chunk.
    if (opener) {
      const ChunkSpan last = opener->chunk_span(opener->chunk_count() - 1);
      EXPECT_EQ(
          opener->verify_final(ByteView(r.stream).subspan(last.sealed_offset, last.sealed_size)),
          !r.final_refused);
    }
    // Pieces of 7 bytes, of one sealed chunk, and of more than the whole stream, so refusal comes
    // at different points within updates.
    for (const std::size_t piece : {std::size_t{7}, kSealedChunkSize, r.stream.size() + 1}) {
      const ReadOutcome read = read_in_pieces(r.key, r.label, r.stream, piece);
      EXPECT_FALSE(read.complete) << "pieces of " << piece;
      // What the reader gave out before it refused is authentic: the
      // plaintext's own first chunks, whole.
      EXPECT_EQ(read.released.size() % kChunkSize, 0u);
      // The non-canonical case is built from the one-chunk plaintext; every other case comes from
      // the four-chunk stream.
      const Bytes& plaintext =
          r.name.starts_with("an empty final") ? known_of(kChunkSize).plaintext : k.plaintext;
      // The released bytes must be a prefix of the true plaintext.
      EXPECT_TRUE(std::equal(read.released.begin(), read.released.end(), plaintext.begin()))
          << "pieces of " << piece;
    }
  }
}

TEST_F(StreamTest, ReaderTellsFailureOnceAndKeepsToIt) {
  const Known& k = four_chunks();
  Bytes stream = k.stream;
  // Byte 5 of sealed chunk 0, inside its ciphertext.
  stream[kHeaderSize + 5] ^= 1;  // in the first chunk
  StreamReader reader(key, k.label);
  // The output is filled with 0xEE first, so the test can see that the failed update zeroes it.
  Bytes out(reader.update_size(stream.size()));
  std::fill(out.begin(), out.end(), std::uint8_t{0xEE});
  EXPECT_EQ(reader.update(stream, out), std::nullopt);
  EXPECT_TRUE(testing::all_zero(out));
  EXPECT_TRUE(reader.failed());
  // After failure the reader asks for no more output and refuses even the genuine stream.
  EXPECT_EQ(reader.update_size(k.stream.size()), 0u);
  EXPECT_EQ(reader.update(k.stream, {}), std::nullopt) << "not even the right bytes, now";
  EXPECT_EQ(reader.finish_size(), 0u);
  // finish reports the failure once with nullopt; after that, both finish and update throw as
  // misuse.
  EXPECT_EQ(reader.finish({}), std::nullopt);
  EXPECT_THROW((void)reader.finish({}), std::invalid_argument);
  EXPECT_THROW((void)reader.update({}, {}), std::invalid_argument);
}

TEST_F(StreamTest, ReaderRefusesAnotherVersionAtItsFirstByte) {
  StreamReader reader(key, four_chunks().label);
  const Bytes version_two = {2};
  // Only the version byte is given, and the reader refuses at once without waiting for the rest of
  // the header.
  EXPECT_EQ(reader.update(version_two, {}), std::nullopt);
  EXPECT_TRUE(reader.failed());
}

TEST_F(StreamTest, ReaderGivesOutAChunkOnlyOnceAByteFollowsIt) {
  const Known& k = four_chunks();
  StreamReader reader(key, k.label);
  const ByteView stream = k.stream;
  // The header and a whole sealed chunk give nothing yet, since chunk 0 could still be the final
  // chunk until another byte arrives.
  EXPECT_EQ(reader.update(stream.first(kHeaderSize + kSealedChunkSize), {}), 0u);
  // One more byte proves chunk 0 is a middle chunk, so it is released.
  EXPECT_EQ(reader.update_size(1), kChunkSize);
  Bytes out(kChunkSize);
  EXPECT_EQ(reader.update(stream.subspan(kHeaderSize + kSealedChunkSize, 1), out), kChunkSize);
  EXPECT_EQ(out, Bytes(k.plaintext.begin(), k.plaintext.begin() + kChunkSize));
  // Too short an output: refused, nothing taken, and the right call then
  // goes on where the stream is.
  const ByteView rest = stream.subspan(kHeaderSize + kSealedChunkSize + 1);
  // One byte short of what update_size asks for: the update throws and takes none of rest.
  Bytes small(reader.update_size(rest.size()) - 1);
  EXPECT_THROW((void)reader.update(rest, small), std::invalid_argument);
  Bytes all(reader.update_size(rest.size()));
  // Chunks 1 and 2 come out; the 5-byte final chunk waits for finish.
  EXPECT_EQ(reader.update(rest, all), 2 * kChunkSize);
  Bytes last(reader.finish_size());
  EXPECT_EQ(reader.finish(last), 5u);
  // The three outputs rebuild the plaintext in order.
  EXPECT_EQ(concat({out, all, last}), k.plaintext);
}

TEST_F(StreamTest, ReaderCutShortOfItsHeaderIsIncomplete) {
  // For every cut shorter than a header, update takes the bytes but finish reports the stream
  // incomplete.
  for (std::size_t cut = 0; cut < kHeaderSize; ++cut) {
    StreamReader reader(key, four_chunks().label);
    EXPECT_EQ(reader.update(ByteView(four_chunks().stream).first(cut), {}), 0u);
    EXPECT_EQ(reader.finish({}), std::nullopt) << cut;
  }
}

// --- random access -------------------------------------------------------------------

TEST_F(StreamTest, OpenerReadsAnyChunkAlone) {
  const Known& k = four_chunks();
  // The opener needs only the header and the total sealed length to lay out every chunk.
  const auto opener = StreamOpener::from_header(key, k.label, ByteView(k.stream).first(kHeaderSize),
                                                k.stream.size());
  ASSERT_TRUE(opener.has_value());
  EXPECT_EQ(opener->plaintext_size(), k.plaintext.size());
  EXPECT_EQ(opener->chunk_count(), 4u);
  EXPECT_EQ(opener->sealed_size(), k.stream.size());
  // ChunkSpan's fields are sealed offset, sealed size, plaintext offset and plaintext size; the
  // final chunk is 5 plaintext bytes plus a tag.
  EXPECT_EQ(opener->chunk_span(3),
            (ChunkSpan{kHeaderSize + 3 * kSealedChunkSize, 5 + kTagSize, 3 * kChunkSize, 5}));
  // The final chunk, then the first and a middle one, each alone.
  for (const std::uint64_t index : {std::uint64_t{3}, std::uint64_t{0}, std::uint64_t{2}}) {
    SCOPED_TRACE(index);
    const ChunkSpan span = opener->chunk_span(index);
    Bytes out(span.plaintext_size);
    ASSERT_TRUE(opener->open_chunk(
        index, ByteView(k.stream).subspan(span.sealed_offset, span.sealed_size), out));
    EXPECT_TRUE(
        std::equal(out.begin(), out.end(),
                   k.plaintext.begin() + static_cast<std::ptrdiff_t>(span.plaintext_offset)));
  }
  // The final chunk verifies on its own, apart from being opened.
  EXPECT_TRUE(opener->verify_final(sealed_chunk(k.stream, 3)));
  // Where a plaintext byte lies.
  EXPECT_EQ(opener->chunk_at(0), 0u);
  EXPECT_EQ(opener->chunk_at(kChunkSize - 1), 0u);
  EXPECT_EQ(opener->chunk_at(kChunkSize), 1u);
  EXPECT_EQ(opener->chunk_at(k.plaintext.size() - 1), 3u);
  EXPECT_EQ(opener->chunk_at(k.plaintext.size()), 4u) << "past the end: no chunk";
}

TEST_F(StreamTest, OpenerRefusesAChunkAtAnotherPlaceAndZeroesItsOutput) {
  const Known& k = four_chunks();
  const auto opener = StreamOpener::from_header(key, k.label, ByteView(k.stream).first(kHeaderSize),
                                                k.stream.size());
  ASSERT_TRUE(opener.has_value());
  struct Row {
    const char* what;
    std::uint64_t index;
    ByteView sealed;
  };
  // Each row gives open_chunk bytes that are real but belong elsewhere, or are cut or empty; the
  // index in the nonce, the final flag or the length makes each one fail.
  const Row rows[] = {
      {"chunk 1 as chunk 0", 0, sealed_chunk(k.stream, 1)},
      {"chunk 2 as chunk 1", 1, sealed_chunk(k.stream, 2)},
      {"chunk 0 cut by a byte", 0, sealed_chunk(k.stream, 0).first(kSealedChunkSize - 1)},
      {"the final chunk as chunk 2, its length aside", 2, sealed_chunk(k.stream, 3)},
      {"nothing", 1, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // Each output is sized to its index's span and filled with 0xEE, so the zeroing check catches
    // anything left over.
    Bytes out(opener->chunk_span(row.index).plaintext_size, 0xEE);
    EXPECT_FALSE(opener->open_chunk(row.index, row.sealed, out));
    EXPECT_TRUE(testing::all_zero(out));
  }
  // The final chunk of a stream cut after chunk 2, read as if whole.
  EXPECT_FALSE(opener->verify_final(sealed_chunk(k.stream, 2)));
}

TEST_F(StreamTest, OpenerRefusesMisuseAndImpossibleStreams) {
  const Known& k = four_chunks();
  const ByteView header = ByteView(k.stream).first(kHeaderSize);
  // A length shorter than any stream is refused before the header is looked at.
  EXPECT_EQ(StreamOpener::from_header(key, k.label, header, kMinSealedSize - 1), std::nullopt);
  // A header one byte short here and one byte long below: from_header takes exactly kHeaderSize
  // bytes.
  EXPECT_EQ(StreamOpener::from_header(key, k.label, header.first(16), k.stream.size()),
            std::nullopt);
  EXPECT_EQ(StreamOpener::from_header(key, k.label, ByteView(k.stream).first(18), k.stream.size()),
            std::nullopt);
  const auto opener = StreamOpener::from_header(key, k.label, header, k.stream.size());
  ASSERT_TRUE(opener.has_value());
  Bytes out(kChunkSize);
  // Index 4 lies past the last chunk, and misuse throws rather than returning false.
  EXPECT_THROW((void)opener->chunk_span(4), std::invalid_argument);
  EXPECT_THROW((void)opener->open_chunk(4, sealed_chunk(k.stream, 0), out), std::invalid_argument);
  // An output one byte smaller than the chunk's plaintext throws too.
  Bytes short_out(kChunkSize - 1);
  EXPECT_THROW((void)opener->open_chunk(0, sealed_chunk(k.stream, 0), short_out),
               std::invalid_argument);
}

// --- sealing once --------------------------------------------------------------------

TEST_F(StreamTest, SealerSealsEachIndexOnceAndChecksLengths) {
  const Known& k = four_chunks();
  testing::script_draws({k.salt});
  // A sealer for the four-chunk plaintext; chunk 0 must be exactly kChunkSize bytes in and
  // kSealedChunkSize bytes out.
  StreamSealer sealer(key, k.label, k.plaintext.size());
  const ByteView first = ByteView(k.plaintext).first(kChunkSize);
  Bytes out(kSealedChunkSize, 0xEE);
  // Refused lengths take nothing: the index is still free afterwards.
  EXPECT_THROW(sealer.seal_chunk(0, first.first(kChunkSize - 1), out), std::invalid_argument);
  // A sealed output one byte short.
  EXPECT_THROW(sealer.seal_chunk(0, first, std::span(out).first(kSealedChunkSize - 1)),
               std::invalid_argument);
  EXPECT_THROW(sealer.seal_chunk(3, first, out), std::invalid_argument)
      << "the final chunk is 5 bytes";
  // A four-chunk stream has no index 4.
  EXPECT_THROW(sealer.seal_chunk(4, first, out), std::invalid_argument);
  EXPECT_THROW(sealer.seal_chunk(0, first, std::span(out).first(kSealedChunkSize - 1)),
               std::invalid_argument);
  // None of the refused calls wrote into out.
  EXPECT_EQ(out, Bytes(kSealedChunkSize, 0xEE));
  sealer.seal_chunk(0, first, out);
  EXPECT_EQ(out, Bytes(sealed_chunk(k.stream, 0).begin(), sealed_chunk(k.stream, 0).end()));
  Bytes again(kSealedChunkSize, 0xEE);
  // Each index can be sealed once only; a repeat throws.
  EXPECT_THROW(sealer.seal_chunk(0, first, again), std::invalid_argument);
  EXPECT_EQ(again, Bytes(kSealedChunkSize, 0xEE)) << "a second seal writes nothing";
  // In place.
  Bytes in_place(kSealedChunkSize);
  // Copies chunk 1's plaintext to the start of a buffer large enough for its sealed form.
  std::copy(k.plaintext.begin() + kChunkSize, k.plaintext.begin() + 2 * kChunkSize,
            in_place.begin());
  // Input and output share their start; sealing in place must give the same bytes as sealing into
  // a separate buffer.
  sealer.seal_chunk(1, ByteView(in_place).first(kChunkSize), in_place);
  EXPECT_EQ(in_place, Bytes(sealed_chunk(k.stream, 1).begin(), sealed_chunk(k.stream, 1).end()));
}

TEST_F(StreamTest, SealerRefusesAPlaintextNoStreamHoldsBeforeDrawing) {
  // A salt is scripted so that the check below can show it was never taken.
  testing::script_draws({Bytes(kSaltSize, 1)});
  EXPECT_THROW(StreamSealer(key, {}, kMaxPlaintextSize + 1), std::invalid_argument);
  // The draw is still there, so the size was checked before any salt was drawn.
  EXPECT_EQ(testing::draws_left(), 1u);
  testing::script_draws({});
  // The script is empty, so this writer's salt comes from the operating system.
  StreamWriter writer(key, {});
  // An output size for SIZE_MAX plaintext bytes would overflow, so update_size says nullopt.
  EXPECT_EQ(writer.update_size(std::numeric_limits<std::size_t>::max()), std::nullopt);
}

TEST_F(StreamTest, WriterRefusesMisuseTakingNothing) {
  // The kChunkSize + 1 stream: one whole middle chunk and a one-byte final chunk.
  const Known& k = known_of(kChunkSize + 1);
  testing::script_draws({k.salt});
  StreamWriter writer(key, k.label);
  Bytes small(kSealedChunkSize - 1);
  // The plaintext runs a byte past chunk 0, so this update must give out chunk 0 and needs
  // kSealedChunkSize bytes of output; one byte less throws.
  EXPECT_THROW((void)writer.update(k.plaintext, small), std::invalid_argument);
  // The throw left the writer as it was, with no plaintext taken.
  EXPECT_EQ(writer.plaintext_size(), 0u);
  Bytes out(kSealedChunkSize);
  EXPECT_EQ(writer.update(k.plaintext, out), kSealedChunkSize);
  Bytes last(writer.finish_size());
  EXPECT_THROW((void)writer.finish(std::span(last).first(last.size() - 1)), std::invalid_argument);
  // The final chunk: one plaintext byte and its tag.
  EXPECT_EQ(writer.finish(last), kTagSize + 1);
  EXPECT_EQ(concat({writer.header(), out, last}), k.stream);
  // After finish, any further finish or update throws, and nothing is left to finish.
  EXPECT_THROW((void)writer.finish(last), std::invalid_argument);
  EXPECT_THROW((void)writer.update(Bytes{1}, out), std::invalid_argument);
  EXPECT_EQ(writer.finish_size(), 0u);
}

TEST_F(StreamTest, MovedFromObjectsRefuseRatherThanUseWhatTheyGaveAway) {
  const Known& k = four_chunks();
  // A 10-byte plaintext: one final chunk of 10 bytes, sealed to 10 bytes plus a tag.
  StreamSealer sealer(key, k.label, 10);
  StreamSealer sealer2 = std::move(sealer);
  Bytes out(10 + kTagSize);
  // The moved-from sealer refuses; the one it moved into seals.
  EXPECT_THROW(sealer.seal_chunk(0, Bytes(10), out),
               std::invalid_argument);  // NOLINT(bugprone-use-after-move)
  sealer2.seal_chunk(0, Bytes(10), out);

  StreamWriter writer(key, k.label);
  StreamWriter writer2 = std::move(writer);
  EXPECT_THROW((void)writer.update(Bytes{1}, {}),
               std::invalid_argument);  // NOLINT(bugprone-use-after-move)

  auto opener = StreamOpener::from_header(key, k.label, ByteView(k.stream).first(kHeaderSize),
                                          k.stream.size());
  ASSERT_TRUE(opener.has_value());
  StreamOpener opener2 = std::move(*opener);
  // The moved-from opener verifies nothing and throws when asked for a span.
  EXPECT_FALSE(opener->verify_final(sealed_chunk(k.stream, 3)));  // NOLINT(bugprone-use-after-move)
  EXPECT_THROW((void)opener->chunk_span(0), std::invalid_argument);
  EXPECT_TRUE(opener2.verify_final(sealed_chunk(k.stream, 3)));

  StreamReader reader(key, k.label);
  StreamReader reader2 = std::move(reader);
  EXPECT_THROW((void)reader.update(k.stream, {}),
               std::invalid_argument);  // NOLINT(bugprone-use-after-move)
  Bytes all(reader2.update_size(k.stream.size()));
  // The reader that took over gives out the three middle chunks; the final one waits for finish.
  EXPECT_EQ(reader2.update(k.stream, all), 3 * kChunkSize);
}

// --- threads -------------------------------------------------------------------------

// A plaintext long enough for the file functions to start threads: past
// kParallelThreshold, with a short final chunk.
constexpr std::size_t kLargeSize = kParallelThreshold + 3 * kChunkSize + 5;

// Built once and shared by the thread and file tests.
const Bytes& large_plaintext() {
  static const Bytes plaintext = plaintext_of(kLargeSize);
  return plaintext;
}

// seal_on_threads seals |plaintext| through one StreamSealer on |threads|
// threads, which take the chunks in turn as they come.
Bytes seal_on_threads(KeyView key, ByteView label, ByteView plaintext, unsigned threads) {
  // One sealer shared by every thread, with seal_chunk called on different indices at the same
  // time.
  StreamSealer sealer(key, label, plaintext.size());
  Bytes stream(sealer.sealed_size());
  std::copy(sealer.header().begin(), sealer.header().end(), stream.begin());
  // The shared next index: each thread takes the next unclaimed chunk, so the order is not fixed
  // but each chunk is sealed once.
  std::atomic<std::uint64_t> next{0};
  const auto work = [&] {
    // next++ hands each index to one thread only; once it passes chunk_count, every thread leaves
    // the loop.
    for (std::uint64_t i = next++; i < sealer.chunk_count(); i = next++) {
      const ChunkSpan span = sealer.chunk_span(i);
      sealer.seal_chunk(i, plaintext.subspan(span.plaintext_offset, span.plaintext_size),
                        std::span(stream).subspan(span.sealed_offset, span.sealed_size));
    }
  };
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < threads; ++t) pool.emplace_back(work);
  // Joining before returning keeps the stream and the sealer alive while the threads use them.
  for (std::thread& t : pool) t.join();
  return stream;
}

TEST_F(StreamTest, StreamsSealedOnOneTwoOrFourThreadsOpenWithEveryReader) {
  const ByteView label = as_bytes("app/video-at-rest/v1");
  for (const unsigned threads : {1U, 2U, 4U}) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    // The salt comes from the operating system here, so the streams differ between runs and are
    // checked by opening them, not by their bytes.
    const Bytes stream = seal_on_threads(key, label, large_plaintext(), threads);
    EXPECT_EQ(open_with_opener(key, label, stream), large_plaintext());
    const ReadOutcome read = read_in_pieces(key, label, stream, 100'000);
    EXPECT_TRUE(read.complete);
    EXPECT_EQ(read.released, large_plaintext());
  }
}

TEST_F(StreamTest, OfManyThreadsSealingOneIndexExactlyOneDoes) {
  // A sealer for three whole chunks; every thread races to seal index 1 with the same plaintext.
  StreamSealer sealer(key, {}, 3 * kChunkSize);
  const Bytes chunk(kChunkSize, 0x42);
  std::atomic<int> sealed{0};
  std::atomic<int> refused{0};
  // The go flag holds the threads back until all exist, so their seal calls overlap as much as
  // they can.
  std::atomic<bool> go{false};
  std::vector<std::thread> pool;
  for (int t = 0; t < 8; ++t) {
    pool.emplace_back([&] {
      Bytes out(kSealedChunkSize);
      while (!go) std::this_thread::yield();
      try {
        sealer.seal_chunk(1, chunk, out);
        ++sealed;
      } catch (const std::invalid_argument&) {
        ++refused;
      }
    });
  }
  go = true;
  for (std::thread& t : pool) t.join();
  // Exactly one seal succeeds; the other seven get invalid_argument, as a repeated seal would.
  EXPECT_EQ(sealed, 1);
  EXPECT_EQ(refused, 7);
}

TEST_F(StreamTest, ManyThreadsOpenChunksOfOneOpenerAtOnce) {
  const ByteView label = as_bytes("app/video-at-rest/v1");
  // Sealed on a single thread, so the opener reads a stream made without concurrency.
  const Bytes stream = seal_on_threads(key, label, large_plaintext(), 1);
  const auto opener =
      StreamOpener::from_header(key, label, ByteView(stream).first(kHeaderSize), stream.size());
  ASSERT_TRUE(opener.has_value());
  std::atomic<int> wrong{0};
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < 8; ++t) {
    // t is captured by value, so each thread keeps its own number.
    pool.emplace_back([&, t] {
      Bytes out(kChunkSize);
      // Each thread its own order: some from the end, all through every chunk.
      const std::uint64_t n = opener->chunk_count();
      for (std::uint64_t step = 0; step < n; ++step) {
        // Even threads start at 17 * t modulo n and wrap around (thread 2 starts at chunk 34 mod
        // n); odd threads run from the last chunk to the first. Each thread visits every index
        // once.
        const std::uint64_t i = (t % 2 == 0) ? (step + 17 * t) % n : n - 1 - step;
        const ChunkSpan span = opener->chunk_span(i);
        const auto opened = std::span(out).first(span.plaintext_size);
        if (!opener->open_chunk(i, ByteView(stream).subspan(span.sealed_offset, span.sealed_size),
                                opened) ||
            !std::equal(
                opened.begin(), opened.end(),
                large_plaintext().begin() + static_cast<std::ptrdiff_t>(span.plaintext_offset))) {
          ++wrong;
        }
        // At the last index, the bytes from sealed_offset to the end are exactly the final chunk,
        // so each thread also verifies it as final.
        if (i == n - 1 && !opener->verify_final(ByteView(stream).subspan(span.sealed_offset)))
          ++wrong;
      }
    });
  }
  for (std::thread& t : pool) t.join();
  EXPECT_EQ(wrong, 0);
}

// --- files ---------------------------------------------------------------------------

// Folder is a new folder of the test's own, removed with what it holds.
class Folder {
 public:
  Folder() {
    // mkdtemp replaces the six X's with a unique suffix in the string's own buffer and creates the
    // folder.
    std::string name = (fs::temp_directory_path() / "kestrom-stream-XXXXXX").string();
    if (::mkdtemp(name.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = name;
  }
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;
  // The error_code overload ignores a failed removal instead of throwing from the destructor.
  ~Folder() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }

  [[nodiscard]] fs::path operator/(const std::string& name) const { return path_ / name; }
  [[nodiscard]] const fs::path& path() const { return path_; }

  // names lists what the folder holds, hidden files included.
  [[nodiscard]] std::set<std::string> names() const {
    std::set<std::string> out;
    // Names only, not paths, so the expected sets need no folder prefix; a temporary file left
    // behind shows up here by its dotted name.
    for (const auto& entry : fs::directory_iterator(path_)) out.insert(entry.path().filename());
    return out;
  }

 private:
  fs::path path_;
};

// temp_name is the temporary file's name that the suffix draw |suffix| gives
// for |destination|.
std::string temp_name(const std::string& destination, ByteView suffix) {
  // The temporary name the tests expect: a dot, the destination, a dot, the suffix in lowercase
  // hex, then .tmp; destination sealed with suffix bytes AB CD gives .sealed.abcd.tmp.
  std::string name = "." + destination + ".";
  for (const std::uint8_t b : suffix) {
    name += "0123456789abcdef"[b >> 4];
    name += "0123456789abcdef"[b & 15];
  }
  return name + ".tmp";
}

TEST_F(StreamTest, SealFileWritesEveryKnownStreamByteForByteAndOpenFileOpensIt) {
  Folder folder;
  // An 8-byte suffix draw for the temporary file's name.
  const Bytes suffix(8, 0x5E);
  for (const Known& k : known_streams()) {
    SCOPED_TRACE(k.name());
    write_file(folder / "plain", k.plaintext);
    // Two draws in order, the stream's salt and then the temporary name's suffix; draws_left then
    // shows that both were taken.
    testing::script_draws({k.salt, suffix});
    EXPECT_EQ(seal_file(key, k.label, folder / "plain", folder / "sealed"), FileResult{});
    EXPECT_EQ(testing::draws_left(), 0u);
    EXPECT_EQ(read_file(folder / "sealed"), k.stream);
    EXPECT_TRUE(open_file(key, k.label, folder / "sealed", folder / "opened").ok());
    EXPECT_EQ(read_file(folder / "opened"), k.plaintext);
    // Only the three named files remain, so the temporary file was renamed into place.
    EXPECT_EQ(folder.names(), (std::set<std::string>{"plain", "sealed", "opened"}));
    // The sealed file is readable and writable by its owner only.
    EXPECT_EQ(fs::status(folder / "sealed").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
  }
}

TEST_F(StreamTest, FilesSealedAndOpenedOnOneTwoOrFourThreadsAreTheSame) {
  Folder folder;
  const ByteView label = as_bytes("app/backup-at-rest/v1");
  write_file(folder / "plain", large_plaintext());
  for (const unsigned threads : {1U, 2U, 4U}) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    // The fifth argument is the thread count; the salts come from the operating system, so each
    // sealed file is checked by opening it.
    ASSERT_TRUE(seal_file(key, label, folder / "plain", folder / "sealed", threads).ok());
    const Bytes stream = read_file(folder / "sealed");
    EXPECT_EQ(stream.size(), sealed_size(kLargeSize));
    EXPECT_EQ(open_with_opener(key, label, stream), large_plaintext());
    for (const unsigned opening : {1U, 4U}) {
      // Opening on one and on four threads must give the same plaintext.
      ASSERT_TRUE(open_file(key, label, folder / "sealed", folder / "opened", opening).ok());
      EXPECT_EQ(read_file(folder / "opened"), large_plaintext()) << opening << " threads opening";
    }
  }
  EXPECT_EQ(folder.names(), (std::set<std::string>{"plain", "sealed", "opened"}));
}

TEST_F(StreamTest, OpenFileRefusesEveryRefusalLeavingNothing) {
  Folder folder;
  for (const Refusal& r : refusals()) {
    SCOPED_TRACE(r.name);
    write_file(folder / "sealed", r.stream);
    // open_file on four threads must report does_not_open with no error number and leave neither
    // an opened file nor a temporary one.
    EXPECT_EQ(open_file(r.key, r.label, folder / "sealed", folder / "opened", 4),
              (FileResult{FileStatus::does_not_open, 0}));
    EXPECT_EQ(folder.names(), std::set<std::string>{"sealed"});
  }
}

TEST_F(StreamTest, OpenFileOnThreadsRefusesALargeStreamWithOneBadChunkLeavingNothing) {
  Folder folder;
  const ByteView label = as_bytes("app/backup-at-rest/v1");
  const Bytes stream = seal_on_threads(key, label, large_plaintext(), 1);
  // The chunk count, rounded up for the 5-byte final chunk.
  const std::size_t chunks = (kLargeSize + kChunkSize - 1) / kChunkSize;
  struct Row {
    const char* what;
    Bytes stream;
  };
  Bytes middle_changed = stream;
  // One bit flipped inside the middle chunk.
  middle_changed[kHeaderSize + (chunks / 2) * kSealedChunkSize + 9] ^= 1;
  Bytes swapped = stream;
  // Swaps sealed chunks 7 and 40, each a whole kSealedChunkSize, so the length and the final chunk
  // stay right.
  std::swap_ranges(swapped.begin() + kHeaderSize + 7 * kSealedChunkSize,
                   swapped.begin() + kHeaderSize + 8 * kSealedChunkSize,
                   swapped.begin() + kHeaderSize + 40 * kSealedChunkSize);
  // The cut drops the final chunk, leaving a length a real stream could have, but whose last chunk
  // was sealed as a middle one.
  const Row rows[] = {
      {"a middle chunk changed", middle_changed},
      {"two middle chunks swapped", swapped},
      {"cut after a whole chunk",
       Bytes(stream.begin(), stream.begin() + kHeaderSize + (chunks - 1) * kSealedChunkSize)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    write_file(folder / "sealed", row.stream);
    for (const unsigned threads : {1U, 4U}) {
      // The refusal must hold whatever the other threads had already written.
      EXPECT_EQ(open_file(key, label, folder / "sealed", folder / "opened", threads).status,
                FileStatus::does_not_open);
      EXPECT_EQ(folder.names(), std::set<std::string>{"sealed"});
    }
  }
}

TEST_F(StreamTest, FileFunctionsTellIoErrorsLeavingNothing) {
  Folder folder;
  const ByteView label = as_bytes("app/backup-at-rest/v1");
  // A 100-byte source; dir is a subfolder that serves as a wrong source or a wrong destination.
  write_file(folder / "plain", Bytes(100, 7));
  fs::create_directory(folder / "dir");
  struct Row {
    const char* what;
    fs::path source;
    fs::path destination;
    int error;
  };
  const Row rows[] = {
      {"no source", folder / "missing", folder / "out", ENOENT},
      {"a folder as the source", folder / "dir", folder / "out", EISDIR},
      {"a destination in a folder that does not exist", folder / "plain", folder / "none" / "out",
       ENOENT},
      {"a folder as the destination", folder / "plain", folder / "dir", EISDIR},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // Each bad path gives io_error with its errno, and seal_file leaves nothing behind, neither in
    // the folder nor in dir.
    EXPECT_EQ(seal_file(key, label, row.source, row.destination),
              (FileResult{FileStatus::io_error, row.error}));
    EXPECT_EQ(folder.names(), (std::set<std::string>{"plain", "dir"}));
    EXPECT_TRUE(fs::is_empty(folder / "dir"));
  }
  ASSERT_TRUE(seal_file(key, label, folder / "plain", folder / "sealed").ok());
  // open_file reports the same errors for a missing source and for a folder as the destination.
  EXPECT_EQ(open_file(key, label, folder / "missing", folder / "out"),
            (FileResult{FileStatus::io_error, ENOENT}));
  EXPECT_EQ(open_file(key, label, folder / "sealed", folder / "dir"),
            (FileResult{FileStatus::io_error, EISDIR}));
  EXPECT_EQ(folder.names(), (std::set<std::string>{"plain", "dir", "sealed"}));
}

// FileSizeLimit makes every write past |bytes| fail with EFBIG, as a full
// disk makes them fail with ENOSPC, for as long as it lives.
class FileSizeLimit {
 public:
  // RLIMIT_FSIZE caps the size of any file this process writes; only the soft limit is lowered,
  // and the saved limits are put back by the destructor.
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    // A write past the limit raises SIGXFSZ, whose default action ends the process; ignoring the
    // signal makes the write fail with EFBIG instead.
    previous_ = std::signal(SIGXFSZ, SIG_IGN);  // the error, not the signal
    rlimit limit = saved_;
    limit.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;
  // Restores the limit and the previous SIGXFSZ handler, so later tests write freely.
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, previous_);
  }

 private:
  rlimit saved_{};
  void (*previous_)(int) = nullptr;
};

TEST_F(StreamTest, FileFunctionsThatCannotWriteEverythingLeaveNothing) {
  Folder folder;
  const ByteView label = as_bytes("app/backup-at-rest/v1");
  write_file(folder / "plain", large_plaintext());
  ASSERT_TRUE(seal_file(key, label, folder / "plain", folder / "sealed").ok());
  for (const unsigned threads : {1U, 4U}) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    // Half the large plaintext, so both the sealed and the opened output pass the limit partway
    // through.
    const FileSizeLimit limit(kLargeSize / 2);
    EXPECT_EQ(seal_file(key, label, folder / "plain", folder / "sealed again", threads),
              (FileResult{FileStatus::io_error, EFBIG}));
    EXPECT_EQ(open_file(key, label, folder / "sealed", folder / "opened", threads),
              (FileResult{FileStatus::io_error, EFBIG}));
    // No output and no temporary file remain after the failed writes.
    EXPECT_EQ(folder.names(), (std::set<std::string>{"plain", "sealed"}));
  }
}

TEST_F(StreamTest, AFailureLeavesADestinationThatWasThereAsItWas) {
  Folder folder;
  const Known& k = four_chunks();
  Bytes bad = k.stream;
  // Flips a bit of the final tag, so open_file refuses.
  bad.back() ^= 1;
  write_file(folder / "sealed", bad);
  write_file(folder / "opened", as_bytes("what was there"));
  EXPECT_EQ(open_file(key, k.label, folder / "sealed", folder / "opened").status,
            FileStatus::does_not_open);
  // The refused open left the old destination untouched.
  EXPECT_EQ(read_file(folder / "opened"),
            Bytes(as_bytes("what was there").begin(), as_bytes("what was there").end()));
  write_file(folder / "sealed", k.stream);
  EXPECT_TRUE(open_file(key, k.label, folder / "sealed", folder / "opened").ok());
  EXPECT_EQ(read_file(folder / "opened"), k.plaintext) << "a success replaces it";
}

TEST_F(StreamTest, TheTemporaryFileNeverFollowsWhatIsAlreadyAtItsName) {
  Folder folder;
  const Known& k = known_of(1);
  write_file(folder / "plain", k.plaintext);
  // The first suffix drawn names a place already taken; the second names a free one.
  const Bytes taken(8, 0x11);
  const Bytes free_suffix(8, 0x22);
  // A link where the first name drawn would be, to where a write would harm.
  fs::create_symlink(folder / "target", folder / temp_name("sealed", taken));
  // Draws in order: the salt, the taken suffix, then the free one; draws_left at 0 shows a second
  // name was drawn after the first was found taken.
  testing::script_draws({k.salt, taken, free_suffix});
  EXPECT_TRUE(seal_file(key, k.label, folder / "plain", folder / "sealed").ok());
  EXPECT_EQ(testing::draws_left(), 0u);
  // The link's target was never created, so nothing was written through the link.
  EXPECT_FALSE(fs::exists(folder / "target"));
  // The link itself stays where it was.
  EXPECT_TRUE(fs::is_symlink(folder / temp_name("sealed", taken)));
  EXPECT_EQ(read_file(folder / "sealed"), k.stream);
}

// pipe_into writes |bytes| into the FIFO at |path| on a thread of its own,
// and stops early, without a signal, when the reader goes away.
std::thread pipe_into(const fs::path& path, Bytes bytes) {
  return std::thread([path, bytes = std::move(bytes)] {
    // Opening a FIFO for writing blocks until a reader opens it, so this thread waits for the file
    // function.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    // If the FIFO cannot be opened, the thread just ends.
    if (fd < 0) return;
    for (std::size_t at = 0; at < bytes.size();) {
      // Writes at most 4096 bytes at a time; an error such as EPIPE after the reader closes ends
      // the loop.
      const ssize_t put =
          ::write(fd, bytes.data() + at, std::min<std::size_t>(bytes.size() - at, 4096));
      if (put <= 0) break;
      at += static_cast<std::size_t>(put);
    }
    ::close(fd);
  });
}

TEST_F(StreamTest, FileFunctionsReadAPipeInOrder) {
  // With SIGPIPE ignored, a write to a FIFO whose reader has gone fails with EPIPE instead of
  // ending the program.
  std::signal(SIGPIPE, SIG_IGN);
  Folder folder;
  const Known& k = four_chunks();
  // A FIFO as the source cannot seek, so the file functions must read it front to back.
  ASSERT_EQ(::mkfifo((folder / "pipe").c_str(), 0600), 0);
  {
    std::thread writer = pipe_into(folder / "pipe", k.plaintext);
    // Only the salt is scripted; the temporary name's draw comes from the operating system.
    testing::script_draws({k.salt});
    EXPECT_TRUE(seal_file(key, k.label, folder / "pipe", folder / "sealed", 4).ok());
    // Joined only after seal_file returns, since the writer blocks until the pipe is read.
    writer.join();
    EXPECT_EQ(read_file(folder / "sealed"), k.stream);
  }
  {
    std::thread writer = pipe_into(folder / "pipe", k.stream);
    EXPECT_TRUE(open_file(key, k.label, folder / "pipe", folder / "opened", 4).ok());
    writer.join();
    EXPECT_EQ(read_file(folder / "opened"), k.plaintext);
  }
  // Removed so that each refusal can be shown to leave no opened file.
  fs::remove(folder / "opened");
  for (const Refusal& r : refusals()) {
    SCOPED_TRACE(r.name);
    std::thread writer = pipe_into(folder / "pipe", r.stream);
    // open_file may stop reading at the refusal; the writer then gets EPIPE and ends.
    EXPECT_EQ(open_file(r.key, r.label, folder / "pipe", folder / "opened").status,
              FileStatus::does_not_open);
    writer.join();
    EXPECT_EQ(folder.names(), (std::set<std::string>{"pipe", "sealed"}));
  }
}

// --- through the C interface ------------------------------------------------------

// The C interface writes the same bytes from the same draws: its sealer,
// its writer and its file function.
TEST_F(StreamTest, TheCInterfaceWritesEveryKnownStreamByteForByte) {
  Folder folder;
  for (const Known& k : known_streams()) {
    SCOPED_TRACE(k.name());
    testing::script_draws({k.salt});
    // The C interface hands objects back through out-pointers and status codes; each object is
    // freed once its bytes are taken.
    kestrom_stream_sealer* sealer = nullptr;
    ASSERT_EQ(kestrom_stream_sealer_new(key.data(), k.label.data(), k.label.size(),
                                        k.plaintext.size(), &sealer),
              KESTROM_OK);
    // kestrom_stream_sealed_size gives the buffer's length from the plaintext's length.
    Bytes stream(kestrom_stream_sealed_size(k.plaintext.size()));
    ASSERT_EQ(kestrom_stream_sealer_header(sealer, stream.data()), KESTROM_OK);
    std::uint64_t count = 0;
    ASSERT_EQ(kestrom_stream_sealer_chunk_count(sealer, &count), KESTROM_OK);
    for (std::uint64_t i = 0; i < count; ++i) {
      kestrom_stream_chunk_span span{};
      ASSERT_EQ(kestrom_stream_sealer_chunk_span(sealer, i, &span), KESTROM_OK);
      std::size_t written = 0;
      ASSERT_EQ(kestrom_stream_sealer_seal_chunk(
                    sealer, i, k.plaintext.data() + span.plaintext_offset, span.plaintext_len,
                    stream.data() + span.sealed_offset, span.sealed_len, &written),
                KESTROM_OK);
    }
    kestrom_stream_sealer_free(sealer);
    EXPECT_EQ(stream, k.stream) << "the sealer";

    testing::script_draws({k.salt});
    kestrom_stream_writer* writer = nullptr;
    ASSERT_EQ(kestrom_stream_writer_new(key.data(), k.label.data(), k.label.size(), &writer),
              KESTROM_OK);
    // A buffer longer than the stream, so the writer never runs short of room; it is trimmed to at
    // + n afterwards.
    Bytes written(kHeaderSize + k.stream.size());
    ASSERT_EQ(kestrom_stream_writer_header(writer, written.data()), KESTROM_OK);
    std::size_t at = kHeaderSize;
    for (std::size_t from = 0; from < k.plaintext.size(); from += 5000) {
      std::size_t n = 0;
      // Each update gets the rest of the buffer and reports in n how many sealed bytes it wrote.
      ASSERT_EQ(kestrom_stream_writer_update(writer, k.plaintext.data() + from,
                                             std::min<std::size_t>(5000, k.plaintext.size() - from),
                                             written.data() + at, written.size() - at, &n),
                KESTROM_OK);
      at += n;
    }
    std::size_t n = 0;
    ASSERT_EQ(kestrom_stream_writer_finish(writer, written.data() + at, written.size() - at, &n),
              KESTROM_OK);
    kestrom_stream_writer_free(writer);
    written.resize(at + n);
    EXPECT_EQ(written, k.stream) << "the writer";

    write_file(folder / "plain", k.plaintext);
    // The salt, then an 8-byte suffix for the temporary file's name.
    testing::script_draws({k.salt, Bytes(8, 0x7C)});
    int error = -1;
    // One thread; error receives an errno value, 0 on success.
    ASSERT_EQ(kestrom_stream_seal_file(key.data(), k.label.data(), k.label.size(),
                                       (folder / "plain").c_str(), (folder / "sealed").c_str(), 1,
                                       &error),
              KESTROM_OK);
    EXPECT_EQ(error, 0);
    EXPECT_EQ(read_file(folder / "sealed"), k.stream) << "kestrom_stream_seal_file";
  }
}

// --- the random source failing -------------------------------------------------

// real_source_works tells whether getrandom(2) gives bytes here; under
// getrandom_fails it does not.
bool real_source_works() {
  std::uint8_t probe = 0;
  // Clears the script so the probe reaches the real system call through the override.
  testing::script_draws({});
  return ::getrandom(&probe, 1, 0) == 1;
}

// then_fail scripts |draws| and then a failing draw: a short read where the
// real source works, and the real source where it fails.
void then_fail(std::vector<Bytes> draws) {
  // An empty draw makes getrandom return 0 bytes for any request, a short read the test expects
  // the library to treat as failure; where the real source fails, falling through to it is enough.
  if (real_source_works()) draws.emplace_back();  // nothing: a short read
  testing::script_draws(std::move(draws));
}

TEST(StreamRandomSourceFailure, NothingIsMadeAndNothingIsLeft) {
  const Known& k = four_chunks();
  const Bytes32 key = storage_key();
  Folder folder;
  write_file(folder / "plain", k.plaintext);
  write_file(folder / "sealed", k.stream);
  const std::set<std::string> before = folder.names();
  struct Row {
    const char* what;
    std::vector<Bytes> draws_before;
    std::function<void()> make;
  };
  // The seal_file row for the temporary name scripts the salt first, so only the second draw
  // fails.
  const Row rows[] = {
      {"StreamSealer", {}, [&] { const StreamSealer sealer(key, k.label, 10); }},
      {"StreamWriter", {}, [&] { const StreamWriter writer(key, k.label); }},
      {"seal_file, the salt",
       {},
       [&] { (void)seal_file(key, k.label, folder / "plain", folder / "out"); }},
      {"seal_file, the temporary file's name",
       {k.salt},
       [&] { (void)seal_file(key, k.label, folder / "plain", folder / "out"); }},
      {"open_file, the temporary file's name",
       {},
       [&] { (void)open_file(key, k.label, folder / "sealed", folder / "out"); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    then_fail(row.draws_before);
    try {
      row.make();
      ADD_FAILURE() << "made something although the random source failed";
    } catch (const FatalError& e) {
      // The failure surfaces as FatalError, with a message that starts with the OS CSPRNG prefix.
      EXPECT_TRUE(std::string_view(e.what()).starts_with("OS CSPRNG: ")) << e.what();
    }
    // Each failure leaves the folder as it was, with no output and no temporary file.
    EXPECT_EQ(folder.names(), before);
  }
  // This test has no fixture and so no TearDown; the script is cleared here, so the reads below
  // use the real source if they draw at all.
  testing::script_draws({});
  // Reading needs no randomness.
  EXPECT_EQ(open_with_opener(key, k.label, k.stream), k.plaintext);
  EXPECT_TRUE(read_in_pieces(key, k.label, k.stream, 1000).complete);
}

}  // namespace
}  // namespace kestrom::stream
