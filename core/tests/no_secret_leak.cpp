// no_secret_leak: proves through the library's public operations that sealed
// records hold none of their secrets in the clear.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "checkrun/checkrun.hpp"
#include "kestrom_core/kestrom_core.hpp"

namespace {

using kestrom::ByteView;
using kestrom::contacts::Contacts;
using kestrom::contacts::PinCheck;
using kestrom::crypto::open_at_rest;
using kestrom::crypto::seal_at_rest;
using kestrom::identity::Identity;

// contains tells whether |needle| occurs in |haystack| as a contiguous run.
bool contains(ByteView haystack, ByteView needle) {
  // A needle longer than the haystack has no start to try; an empty needle passes this guard and
  // matches at start 0, since an empty window equals it.
  if (needle.size() > haystack.size()) return false;
  // Tries every start whose window fits: a 4-byte haystack and a 2-byte needle try starts 0, 1 and
  // 2, the last window ending on the final byte.
  for (std::size_t start = 0; start + needle.size() <= haystack.size(); ++start) {
    if (std::ranges::equal(haystack.subspan(start, needle.size()), needle)) return true;
  }
  return false;
}

// filled is a fixture of N bytes that all hold |value|.
template <std::size_t N>
constexpr std::array<std::uint8_t, N> filled(std::uint8_t value) {
  std::array<std::uint8_t, N> bytes{};
  bytes.fill(value);
  return bytes;
}

// as_view views an optional byte string; absent stays absent.
std::optional<ByteView> as_view(const std::optional<kestrom::Bytes>& bytes) {
  if (!bytes) return std::nullopt;
  return ByteView(*bytes);
}

const ByteView kLeakTestLabel = kestrom::as_bytes("leak-test/v1");
// Differs from every key the cases seal with (0x11, 0x21, 0x31), so it must open nothing.
constexpr kestrom::Bytes32 kWrongKey = filled<32>(0x99);

void seal_at_rest_hides_plaintext_and_is_nondeterministic() {
  const kestrom::Bytes32 key = filled<32>(0x11);
  const std::array<std::uint8_t, 64> secret = filled<64>(0x5A);

  const kestrom::Bytes blob = seal_at_rest(key, kLeakTestLabel, secret);
  REQUIRE_MSG(!contains(blob, secret),
              "the sealed blob contains the plaintext secret in the clear");
  REQUIRE_EQ(as_view(open_at_rest(key, kLeakTestLabel, blob)), std::optional<ByteView>(secret));
  // Same key, label and plaintext as blob; equal outputs would make repeated writes recognisable.
  const kestrom::Bytes blob2 = seal_at_rest(key, kLeakTestLabel, secret);
  REQUIRE_NE_MSG(blob, blob2, "at-rest seal must be non-deterministic (per-write random salt)");
  REQUIRE(!open_at_rest(kWrongKey, kLeakTestLabel, blob).has_value());
}

void contacts_at_rest_hides_the_secret_pairwise_root() {
  const kestrom::Bytes32 key = filled<32>(0x21);
  Contacts c;
  const kestrom::Bytes32 peer = filled<32>(0x22);
  // A name the book has never seen must answer New; alice is pinned this way before her root is
  // set.
  REQUIRE_EQ(c.verify_or_pin("alice", peer), PinCheck{kestrom::contacts::New{}});
  const kestrom::Bytes32 root = filled<32>(0x23);
  REQUIRE(c.establish_root("alice", root));

  const kestrom::Bytes blob = c.to_encrypted(key);
  // The root is 32 bytes of 0x23; that run must not appear anywhere in the sealed blob.
  REQUIRE_MSG(!contains(blob, root), "the sealed contacts blob leaks the secret pairwise root");
  const Contacts back = REQUIRE_SOME(Contacts::from_encrypted(key, blob), "contacts decrypt");
  // The read must restore the root as well as the pin, so a read that drops roots fails here.
  REQUIRE_EQ(back.root("alice"), std::optional<kestrom::Bytes32>(root));
}

void identity_at_rest_is_ciphertext_not_plaintext() {
  const kestrom::Bytes32 key = filled<32>(0x31);
  const Identity id = Identity::generate();

  const kestrom::Bytes blob = id.to_encrypted(key);
  // None of the public key's 32 bytes may appear as a run in the blob.
  REQUIRE_MSG(!contains(blob, id.public_key()),
              "the sealed identity exposes key bytes in the clear");
  const kestrom::Bytes blob2 = id.to_encrypted(key);
  REQUIRE_NE(blob, blob2);
  const Identity back = REQUIRE_SOME(Identity::from_encrypted(key, blob), "identity decrypt");
  // The identity read back must carry the same public key as the one sealed.
  REQUIRE_EQ(back.public_key(), id.public_key());
}

// leak_check describes one case of this program: an integration test that
// must run to its end, whose name stands at |line| and |column| of this file.
constexpr checkrun::CaseDescriptor leak_check(std::string_view name, std::size_t line,
                                              std::size_t column, checkrun::CaseFunction function) {
  // Each case is an integration test that is run, neither ignored nor expected to fail; its name
  // spans one line, e.g. column 6 and the 47-character contacts name give an end column of 53.
  return {
      .name = name,
      .ignored = false,
      .ignore_message = std::nullopt,
      .expected_failure = checkrun::ExpectedFailure::None,
      .expected_message = {},
      .compile_fail = false,
      .no_run = false,
      .kind = checkrun::CaseKind::IntegrationTest,
      .source_file = "core/tests/no_secret_leak.cpp",
      .start_line = line,
      .start_column = column,
      .end_line = line,
      .end_column = column + name.size(),
      .function = function,
  };
}

// #body makes the function's name the case's name, so the listed name and the function run cannot
// disagree.
#define LEAK_CHECK(body, line, column) \
  leak_check(#body, line, column, &checkrun::case_function<body>)

// Column 6 is where a name starts after "void "; each line and column must follow its function's
// definition, as DescriptorPositionsPointAtTheNames checks.
constexpr checkrun::CaseDescriptor kContactsCase =
    LEAK_CHECK(contacts_at_rest_hides_the_secret_pairwise_root, 61, 6);
constexpr checkrun::CaseDescriptor kIdentityCase =
    LEAK_CHECK(identity_at_rest_is_ciphertext_not_plaintext, 75, 6);
constexpr checkrun::CaseDescriptor kSealCase =
    LEAK_CHECK(seal_at_rest_hides_plaintext_and_is_nondeterministic, 48, 6);

// In ascending order of names.
constexpr const checkrun::CaseDescriptor* kCases[] = {&kContactsCase, &kIdentityCase, &kSealCase};

}  // namespace

// The exit status comes from checkrun::run: the tests expect 0 when all cases pass, and 101 for a
// failed case, an unknown option or an unwritable report.
int main(int argc, char** argv) {
  return checkrun::run(kCases, argc, argv);
}
