// The stored formats, pinned: blobs committed once (vectors/stored_formats.json)
// that every version of the library must open to exactly their values, and
// must write byte for byte when it draws the same salt. What users stored
// yesterday opens tomorrow only while these pass.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "definition.hpp"
#include "kestrom_core/kestrom_core.hpp"
#include "scripted_random.hpp"
#include "test_support.hpp"

namespace kestrom {
namespace {

using testing::from_hex;

class StoredFormatTest : public ::testing::Test {
 protected:
  void TearDown() override { testing::script_draws({}); }

  static Bytes hex(const nlohmann::json& value) { return from_hex(value.get<std::string>()); }
  static std::string text(const nlohmann::json& value) { return value.get<std::string>(); }

  // with_salt runs |seal| with its one random draw scripted to |salt|.
  template <class Seal>
  static Bytes with_salt(const nlohmann::json& salt, Seal seal) {
    testing::script_draws({hex(salt)});
    Bytes blob = seal();
    EXPECT_EQ(testing::draws_left(), 0u) << "the seal made no random draw";
    return blob;
  }

  static definition::Contact contact_of(const nlohmann::json& c) {
    definition::Contact out{text(c["name"]), hex(c["pubkey"]), c["verified"].get<bool>(), {}};
    if (!c["root"].is_null()) out.root = hex(c["root"]);
    return out;
  }

  const nlohmann::json vectors = testing::load_vectors("stored_formats.json");
  const Bytes32 key = testing::array_from_hex<32>(text(vectors["storage_key"]));
  const Bytes key_bytes = Bytes(key.begin(), key.end());
};

// The committed bytes are what the definition gives, computed here with
// another library and the labels as the formats define them, not as the
// library names them: the data itself is right, not only agreed on.
TEST_F(StoredFormatTest, CommittedBlobsAreWhatTheFormatsDefine) {
  for (const auto& e : vectors["envelopes"]) {
    SCOPED_TRACE(text(e["why"]));
    EXPECT_EQ(definition::envelope(key_bytes, definition::bytes_of(text(e["label"])),
                                   hex(e["salt"]), hex(e["plaintext"])),
              hex(e["blob"]));
  }
  for (const auto& id : vectors["identities"]) {
    EXPECT_EQ(definition::envelope(key_bytes, definition::bytes_of("kestrom/identity-at-rest/v1"),
                                   hex(id["salt"]), hex(id["seed"])),
              hex(id["blob"]));
  }
  for (const auto& book : vectors["contact_books"]) {
    SCOPED_TRACE(text(book["why"]));
    std::vector<definition::Contact> contacts;
    for (const auto& c : book["contacts"]) contacts.push_back(contact_of(c));
    EXPECT_EQ(definition::contacts_record(contacts), hex(book["record"]));
    EXPECT_EQ(definition::envelope(key_bytes, definition::bytes_of("kestrom/contacts-at-rest/v1"),
                                   hex(book["salt"]), hex(book["record"])),
              hex(book["blob"]));
  }
}

TEST_F(StoredFormatTest, EnvelopesOpenToTheirPlaintextAndSealToTheirBytes) {
  for (const auto& e : vectors["envelopes"]) {
    SCOPED_TRACE(text(e["why"]));
    const std::string label_text = text(e["label"]);
    const ByteView label = as_bytes(label_text);
    EXPECT_EQ(crypto::open_at_rest(key, label, hex(e["blob"])), hex(e["plaintext"]));
    const Bytes plaintext = hex(e["plaintext"]);
    EXPECT_EQ(with_salt(e["salt"], [&] { return crypto::seal_at_rest(key, label, plaintext); }),
              hex(e["blob"]));
  }
}

TEST_F(StoredFormatTest, IdentityBlobsOpenToTheirKeyAndSealToTheirBytes) {
  for (const auto& id : vectors["identities"]) {
    SCOPED_TRACE(text(id["why"]));
    const auto back = identity::Identity::from_encrypted(key, hex(id["blob"]));
    ASSERT_TRUE(back.has_value());
    const Bytes32 public_key = back->public_key();
    EXPECT_EQ(Bytes(public_key.begin(), public_key.end()), hex(id["public_key"]));
    // The seed, and nothing else, is what the blob holds.
    EXPECT_EQ(crypto::open_at_rest(key, as_bytes(identity::kIdentityLabel), hex(id["blob"])),
              hex(id["seed"]));
    EXPECT_EQ(with_salt(id["salt"], [&] { return back->to_encrypted(key); }), hex(id["blob"]));
  }
}

TEST_F(StoredFormatTest, ContactsBlobsOpenToTheirBookAndSealToTheirBytes) {
  for (const auto& book : vectors["contact_books"]) {
    SCOPED_TRACE(text(book["why"]));
    const auto back = contacts::Contacts::from_encrypted(key, hex(book["blob"]));
    ASSERT_TRUE(back.has_value());
    ASSERT_EQ(back->size(), book["contacts"].size());
    auto at = back->begin();
    for (const auto& c : book["contacts"]) {
      const definition::Contact expected = contact_of(c);
      EXPECT_EQ(at->first, expected.name);
      EXPECT_EQ(Bytes(at->second.pubkey.begin(), at->second.pubkey.end()), expected.pubkey);
      EXPECT_EQ(at->second.verified, expected.verified);
      EXPECT_EQ(at->second.root
                    ? std::optional(Bytes(at->second.root->begin(), at->second.root->end()))
                    : std::nullopt,
                expected.root);
      ++at;
    }
    EXPECT_EQ(with_salt(book["salt"], [&] { return back->to_encrypted(key); }), hex(book["blob"]));

    // The same book built through the book's own operations writes the same.
    contacts::Contacts built;
    for (const auto& c : book["contacts"]) {
      const definition::Contact expected = contact_of(c);
      const Bytes32 pubkey = testing::array_from_hex<32>(text(c["pubkey"]));
      ASSERT_EQ(built.verify_or_pin(expected.name, pubkey), contacts::PinCheck{contacts::New{}});
      if (expected.root) {
        ASSERT_TRUE(
            built.establish_root(expected.name, testing::array_from_hex<32>(text(c["root"]))));
      }
      if (expected.verified) {
        ASSERT_TRUE(built.mark_verified(expected.name, pubkey));
      }
    }
    EXPECT_EQ(with_salt(book["salt"], [&] { return built.to_encrypted(key); }), hex(book["blob"]));
  }
}

}  // namespace
}  // namespace kestrom
