/*
 * Exercises the contact book that pins one public key per name. It covers how a name moves from
 * unknown to pinned to rooted, and how verify_or_pin, establish_root, mark_verified, replace_key
 * and forget change an entry or refuse to. It also checks which names are accepted at all. The
 * sealed form is checked both ways: to_encrypted writes a versioned record of entries in name
 * order and seals it under kContactsLabel, and from_encrypted refuses any damaged blob or
 * malformed record. Many books are read from hand-built records so their state does not depend on
 * the operations under test, and allocation counts show how the writer sizes its output.
 */
#include "kestrom_core/contacts.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "alloc_counter.hpp"
#include "kestrom_core/crypto.hpp"
#include "kestrom_core/identity.hpp"
#include "test_support.hpp"

namespace kestrom::contacts {
namespace {

using testing::filled;

// Turns any streamable value, such as a PinCheck, into the text its operator<< prints, so results
// of different types can be compared as strings in one table.
template <class T>
std::string text(const T& value) {
  std::ostringstream out;
  out << value;
  return out.str();
}

// Chosen over the template for bool, so the table can expect "true" and "false" rather than the
// stream's default 1 and 0.
std::string text(bool value) {
  return value ? "true" : "false";
}

// Prints only the first byte of a present root: kRoot1 shows as "Some(1)", which is enough to tell
// kRoot1 from kRoot2 in the steps below.
std::string text(const std::optional<Bytes32>& root) {
  return root ? "Some(" + std::to_string((*root)[0]) + ")" : "None";
}

// Two keys and two roots built with filled; the tests only rely on the two members of each pair
// differing.
const Bytes32 kKeyA = filled(0xA1);
const Bytes32 kKeyB = filled(0xB2);
const Bytes32 kRoot1 = filled(0x01);
const Bytes32 kRoot2 = filled(0x02);

// --- the book --------------------------------------------------------------

TEST(ContactBook, NamesMoveFromUnknownToPinnedToRootedOnly) {
  // One scripted call on the shared book, the text its result must print to, and whether the call
  // is allowed to change the book at all.
  struct Step {
    const char* why;
    std::function<std::string(Contacts&)> act;
    std::string expected;
    bool changes_book;
  };
  // The steps run in order on one book, so each expects the state the earlier steps left; moving a
  // step changes what it and the later ones should see.
  const std::vector<Step> steps = {
      {"unknown: no root", [](Contacts& c) { return text(c.root("alice")); }, "None", false},
      {"unknown: a root is refused",
       [](Contacts& c) { return text(c.establish_root("alice", kRoot1)); }, "false", false},
      {"unknown: pinned on first sight",
       [](Contacts& c) { return text(c.verify_or_pin("alice", kKeyA)); }, "New", true},
      {"pinned: same key", [](Contacts& c) { return text(c.verify_or_pin("alice", kKeyA)); },
       "Known", false},
      {"pinned: other key reported, not adopted",
       [](Contacts& c) { return text(c.verify_or_pin("alice", kKeyB)); }, text(Changed{kKeyA}),
       false},
      {"pinned: first key still known",
       [](Contacts& c) { return text(c.verify_or_pin("alice", kKeyA)); }, "Known", false},
      {"pinned: no root yet", [](Contacts& c) { return text(c.root("alice")); }, "None", false},
      {"pinned: not verified", [](Contacts& c) { return text(c.find("alice")->verified); }, "false",
       false},
      {"pinned: root stored", [](Contacts& c) { return text(c.establish_root("alice", kRoot1)); },
       "true", true},
      {"rooted: root given back", [](Contacts& c) { return text(c.root("alice")); }, "Some(1)",
       false},
      {"rooted: second root refused",
       [](Contacts& c) { return text(c.establish_root("alice", kRoot2)); }, "false", false},
      {"rooted: first root kept", [](Contacts& c) { return text(c.root("alice")); }, "Some(1)",
       false},
      {"rooted: other key still reported",
       [](Contacts& c) { return text(c.verify_or_pin("alice", kKeyB)); }, text(Changed{kKeyA}),
       false},
      {"rooted: pinning leaves the root", [](Contacts& c) { return text(c.root("alice")); },
       "Some(1)", false},
      {"rooted: still not verified", [](Contacts& c) { return text(c.find("alice")->verified); },
       "false", false},
      {"another name is still unknown", [](Contacts& c) { return text(c.root("bob")); }, "None",
       false},
  };
  Contacts book;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.why);
    // A copy taken before each step lets a step marked as not changing the book be checked for
    // leaving it equal, which catches a refused or read-only call that still writes.
    const Contacts before = book;
    EXPECT_EQ(step.act(book), step.expected);
    if (!step.changes_book) {
      EXPECT_EQ(book, before);
    }
  }
  // Only alice was ever pinned; asking for bob's root adds no entry.
  EXPECT_EQ(book.size(), 1u);
}

TEST(ContactBook, MovedFromBookIsTheEmptyBook) {
  Contacts book;
  (void)book.verify_or_pin("alice", kKeyA);
  (void)book.establish_root("alice", kRoot1);
  // Moving the book out must leave the source equal to the empty book, which still writes the
  // 33-byte blob of an empty record: one version byte plus 32 bytes of salt and tag.
  const Contacts moved = std::move(book);
  EXPECT_EQ(moved.size(), 1u);
  EXPECT_EQ(book, Contacts());  // NOLINT(bugprone-use-after-move): that is the point
  const Bytes32 key = filled(0x77);
  EXPECT_EQ(book.to_encrypted(key).size(), 33u);  // NOLINT(bugprone-use-after-move)

  Contacts assigned;
  // Copy-assigning from a temporary copy must give an equal book, and sealing it and reading it
  // back must give the original too.
  assigned = Contacts(moved);
  EXPECT_EQ(assigned, moved);
  EXPECT_EQ(Contacts::from_encrypted(key, assigned.to_encrypted(key)), moved);
}

TEST(ContactBook, NamesAreExactBytes) {
  Contacts book;
  // Names differing only in case, by a trailing space, or by being empty are four separate names,
  // so each is pinned as New.
  for (const std::string_view name : {"alice", "Alice", "alice ", ""}) {
    EXPECT_EQ(book.verify_or_pin(name, kKeyA), PinCheck{New{}}) << '"' << name << '"';
  }
  EXPECT_EQ(book.size(), 4u);
  // The empty name takes a root like any other, and the root is not shared with alice.
  EXPECT_TRUE(book.establish_root("", kRoot1));
  EXPECT_EQ(book.root(""), kRoot1);
  EXPECT_EQ(book.root("alice"), std::nullopt);
}

TEST(ContactBook, IteratesInAscendingByteOrder) {
  Contacts book;
  // Iteration follows raw byte order, not case or locale: "Zed" comes first because 'Z' is 0x5A
  // and 'a' is 0x61, "al" precedes "alice" as its prefix, and the name starting with 0xC3 sorts
  // after every ASCII name.
  for (const std::string_view name : {"\xC3\xA9mile", "alice", "Zed", "al", "alice2"}) {
    (void)book.verify_or_pin(name, kKeyA);
  }
  std::vector<std::string> names;
  for (const auto& [name, entry] : book) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"Zed", "al", "alice", "alice2", "\xC3\xA9mile"}));
}

TEST(ContactBook, RefusesNamesThatCouldNotBeReadBack) {
  Contacts book;
  (void)book.verify_or_pin("alice", kKeyA);
  const Contacts before = book;
  // One byte more than the largest name the record's two-byte length field can carry.
  const std::string too_long(kMaxNameSize + 1, 'a');
  // Invalid UTF-8 throws invalid_argument and an oversized name throws length_error; the
  // comparison below shows neither leaves an entry behind.
  EXPECT_THROW((void)book.verify_or_pin("\xFF", kKeyA), std::invalid_argument);
  EXPECT_THROW((void)book.verify_or_pin("caf\xC3", kKeyA), std::invalid_argument);
  EXPECT_THROW((void)book.verify_or_pin(too_long, kKeyA), std::length_error);
  EXPECT_EQ(book, before);
  // establish_root reports these names as refused rather than throwing, and root answers nullopt
  // for them.
  EXPECT_FALSE(book.establish_root("\xFF", kRoot1));
  EXPECT_FALSE(book.establish_root(too_long, kRoot1));
  EXPECT_EQ(book.root(too_long), std::nullopt);

  // Exactly kMaxNameSize bytes is still accepted.
  const std::string longest(kMaxNameSize, 'a');
  EXPECT_EQ(book.verify_or_pin(longest, kKeyA), PinCheck{New{}});
}

// is_valid_name is verify_or_pin's whole check: a name pins exactly when it
// says so, and verify_or_pin throws for every other.
TEST(ContactBook, IsValidNameTellsWhichNamesCanBePinned) {
  // The largest size, but its final byte starts a two-byte sequence with nothing after it, so only
  // the UTF-8 check can refuse it.
  std::string longest_cut(kMaxNameSize, 'a');
  longest_cut.back() = '\xC3';
  // Grows by two bytes while the size is at most kMaxNameSize, so it stops at 65,536 bytes of
  // valid UTF-8, and only the length check can refuse it.
  std::string two_byte_too_long;
  while (two_byte_too_long.size() <= kMaxNameSize) two_byte_too_long += "\xC3\xA9";
  const struct {
    const char* why;
    std::string name;
    bool valid;
  } table[] = {
      {"ASCII", "alice", true},
      {"two-byte characters", "\xC3\xA9mile", true},
      {"empty", "", true},
      {"65,535 bytes", std::string(kMaxNameSize, 'a'), true},
      {"65,536 bytes", std::string(kMaxNameSize + 1, 'a'), false},
      {"65,536 bytes of valid UTF-8", two_byte_too_long, false},
      {"not UTF-8", "\xFF", false},
      {"a sequence cut short", "caf\xC3", false},
      {"65,535 bytes, the last a sequence cut short", longest_cut, false},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.why);
    EXPECT_EQ(is_valid_name(row.name), row.valid);
    // A fresh book per row, so a refused name can be checked to leave the book empty.
    Contacts book;
    if (row.valid) {
      EXPECT_EQ(book.verify_or_pin(row.name, kKeyA), PinCheck{New{}});
    } else {
      // Either exception type counts here; which type each kind of name throws is checked in the
      // test above.
      EXPECT_ANY_THROW((void)book.verify_or_pin(row.name, kKeyA));
      EXPECT_TRUE(book.empty());
    }
  }
}

TEST(PinCheckValue, ComparesByVariantAndPinnedKey) {
  // PinCheck compares first by which alternative it holds, then, for Changed, by the pinned key it
  // carries.
  EXPECT_NE(PinCheck{New{}}, PinCheck{Known{}});
  EXPECT_EQ(PinCheck{Changed{kKeyA}}, PinCheck{Changed{kKeyA}});
  EXPECT_NE(PinCheck{Changed{kKeyA}}, PinCheck{Changed{kKeyB}});
  EXPECT_NE(PinCheck{Changed{kKeyA}}, PinCheck{Known{}});
}

TEST(PinCheckValue, HasTheDebugTextsReportsShow) {
  // Bytes 0, 8, 16 up to 248, so every position of the key shows up distinctly and in order in the
  // expected text.
  Bytes32 counting{};
  for (std::size_t i = 0; i < counting.size(); ++i) counting[i] = static_cast<std::uint8_t>(i * 8);
  EXPECT_EQ(text(PinCheck{New{}}), "New");
  EXPECT_EQ(text(PinCheck{Known{}}), "Known");
  // Changed prints the pinned key as its 32 bytes in decimal inside a struct-like wrapper; New and
  // Known print their bare names.
  EXPECT_EQ(text(PinCheck{Changed{counting}}),
            "Changed { pinned: [0, 8, 16, 24, 32, 40, 48, 56, 64, 72, 80, 88, 96, 104, 112, 120, "
            "128, 136, 144, 152, 160, 168, 176, 184, 192, 200, 208, 216, 224, 232, 240, 248] }");
}

// --- the record and the blob -----------------------------------------------

class ContactsAtRestTest : public ::testing::Test {
 protected:
  // Seals a hand-built record under the contacts label as the book's own writer would, so the
  // reader can be fed records the writer never makes.
  Bytes seal_record(const Bytes& record) const {
    return crypto::seal_at_rest(key, as_bytes(kContactsLabel), record);
  }
  Bytes record_of(const Contacts& book) const {
    // Opens the book's blob back to its plain record; value() throws if the open fails, which
    // fails the test.
    return crypto::open_at_rest(key, as_bytes(kContactsLabel), book.to_encrypted(key)).value();
  }
  std::optional<Contacts> read_record(const Bytes& record) const {
    return Contacts::from_encrypted(key, seal_record(record));
  }

  // One entry: alice pinned to kKeyA, unverified, rooted at kRoot1.
  static Contacts rooted_alice() {
    Contacts book;
    (void)book.verify_or_pin("alice", kKeyA);
    (void)book.establish_root("alice", kRoot1);
    return book;
  }

  // Master key for every seal and open in this fixture.
  const Bytes32 key = filled(0x77);
};

// An entry as the record holds it, written out by hand.
Bytes entry(std::string_view name, const Bytes32& pubkey, std::uint8_t verified,
            const std::optional<Bytes32>& root) {
  // Layout: a two-byte big-endian name length, the name's bytes, the 32-byte key, one verified
  // byte, one root-presence byte, then the 32-byte root only when present. For "alice" with a root
  // that is 2 + 5 + 32 + 1 + 1 + 32 = 73 bytes.
  Bytes out;
  out.push_back(static_cast<std::uint8_t>(name.size() >> 8));
  out.push_back(static_cast<std::uint8_t>(name.size() & 0xFF));
  for (const char c : name) out.push_back(static_cast<std::uint8_t>(c));
  out.insert(out.end(), pubkey.begin(), pubkey.end());
  out.push_back(verified);
  out.push_back(root ? 1 : 0);
  if (root) out.insert(out.end(), root->begin(), root->end());
  return out;
}

Bytes record(std::initializer_list<Bytes> entries) {
  // A record is the version byte followed by its entries back to back, with no count or
  // terminator.
  Bytes out = {kRecordVersion};
  for (const Bytes& e : entries) out.insert(out.end(), e.begin(), e.end());
  return out;
}

TEST_F(ContactsAtRestTest, EmptyBookIsTheOneByteRecord) {
  // The version byte alone, sealed: 1 byte plus 32 bytes of envelope.
  const Bytes blob = Contacts().to_encrypted(key);
  EXPECT_EQ(blob.size(), 33u);
  EXPECT_EQ(crypto::open_at_rest(key, as_bytes(kContactsLabel), blob), (Bytes{1}));
  EXPECT_EQ(Contacts::from_encrypted(key, blob), Contacts());
}

TEST_F(ContactsAtRestTest, OneRootedContactGivesA74ByteRecordAnd106ByteBlob) {
  const Contacts book = rooted_alice();
  // alice's 73-byte entry plus the version byte; the blob adds 16 bytes of salt and 16 of tag, for
  // 106.
  EXPECT_EQ(record_of(book).size(), 74u);
  const Bytes blob = book.to_encrypted(key);
  EXPECT_EQ(blob.size(), 106u);
  // The root's bytes appear nowhere in the sealed blob.
  EXPECT_EQ(std::search(blob.begin(), blob.end(), kRoot1.begin(), kRoot1.end()), blob.end());
  EXPECT_EQ(Contacts::from_encrypted(key, blob), book);
}

TEST_F(ContactsAtRestTest, WriterLaysEntriesOutInNameOrder) {
  Contacts book;
  (void)book.verify_or_pin("alice", kKeyA);
  (void)book.verify_or_pin("Zed", kKeyB);
  (void)book.verify_or_pin("al", kKeyB);
  (void)book.establish_root("alice", kRoot2);
  // Entries come out in byte order of their names, not insertion order, and alice's root follows
  // her flags inline.
  EXPECT_EQ(record_of(book),
            record({entry("Zed", kKeyB, 0, std::nullopt), entry("al", kKeyB, 0, std::nullopt),
                    entry("alice", kKeyA, 0, kRoot2)}));
}

TEST_F(ContactsAtRestTest, SealsDifferAndReadBackToEqualIndependentBooks) {
  Contacts book = rooted_alice();
  (void)book.verify_or_pin("bob", kKeyB);
  // Each seal draws a fresh salt, so two blobs of the same book differ, yet both read back to it.
  const Bytes first = book.to_encrypted(key);
  const Bytes second = book.to_encrypted(key);
  EXPECT_NE(first, second);
  auto back = Contacts::from_encrypted(key, first);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, book);
  EXPECT_EQ(Contacts::from_encrypted(key, second), book);
  // A pinned entry read back keeps no root and no verified flag.
  EXPECT_EQ(back->root("bob"), std::nullopt);
  EXPECT_FALSE(back->find("bob")->verified);

  // Changing and then discarding the read-back book leaves the original untouched: the two share
  // no state.
  EXPECT_TRUE(back->establish_root("bob", kRoot2));
  back.reset();
  EXPECT_EQ(book.root("bob"), std::nullopt);
  EXPECT_EQ(book.root("alice"), kRoot1);
}

TEST_F(ContactsAtRestTest, DamagedOrForeignBlobsGiveAbsent) {
  const Bytes blob = rooted_alice().to_encrypted(key);
  // A key whose bytes differ from the fixture's key.
  EXPECT_EQ(Contacts::from_encrypted(filled(0x78), blob), std::nullopt) << "wrong key";
  EXPECT_EQ(Contacts::from_encrypted(key, ByteView(blob).first(blob.size() - 1)), std::nullopt);
  // Flipping one bit, 0x20, in any byte of the blob, whether salt, ciphertext or tag, must make
  // the read fail.
  for (std::size_t i = 0; i < blob.size(); ++i) {
    Bytes changed = blob;
    changed[i] ^= 0x20;
    EXPECT_EQ(Contacts::from_encrypted(key, changed), std::nullopt) << "byte " << i;
  }
  const auto id = identity::Identity::generate();
  // Identity blobs and contacts blobs are not interchangeable in either direction, even under the
  // same key.
  EXPECT_EQ(Contacts::from_encrypted(key, id.to_encrypted(key)), std::nullopt) << "identity blob";
  EXPECT_EQ(identity::Identity::from_encrypted(key, blob), std::nullopt) << "read as identity";
}

TEST_F(ContactsAtRestTest, MalformedRecordsGiveAbsent) {
  const Bytes a = entry("a", kKeyA, 0, std::nullopt);
  const auto cut = [](Bytes bytes, std::size_t drop) {
    bytes.resize(bytes.size() - drop);
    return bytes;
  };
  const auto with = [](Bytes bytes, std::size_t at, std::uint8_t value) {
    bytes[at] = value;
    return bytes;
  };
  // Offsets in a record holding the one-byte name "a": the version at 0, the
  // length at 1, the name at 3, the key at 4, the verified flag at 36, the
  // root presence at 37, the root from 38.
  const Bytes one = record({a});
  const Bytes rooted = record({entry("a", kKeyA, 0, kRoot1)});
  // The record "one" is 38 bytes, so cutting 3 removes both flag bytes and the key's last byte,
  // cutting 2 removes both flags, and cutting 1 only the root presence. "Name cut short" keeps 6
  // of alice's 42-byte record: the version, the length and "ali". "Name length past the end"
  // declares 65,535 bytes but supplies one.
  const struct {
    const char* why;
    Bytes record;
  } table[] = {
      {"empty record", {}},
      {"version 0", with(one, 0, 0)},
      {"version 2", with(one, 0, 2)},
      {"a single byte left where an entry would start", record({a, {0x00}})},
      {"name cut short", cut(record({entry("alice", kKeyA, 0, std::nullopt)}), 36)},
      {"public key cut short", cut(one, 3)},
      {"verified flag missing", cut(one, 2)},
      {"name not valid UTF-8", with(one, 3, 0xFF)},
      {"name an overlong form", record({entry("\xC0\xAF", kKeyA, 0, std::nullopt)})},
      {"verified flag 2", with(one, 36, 2)},
      {"record ends before the root presence", cut(one, 1)},
      {"root presence 2", with(one, 37, 2)},
      {"root cut short", cut(rooted, 1)},
      {"root presence 1 without a root", with(one, 37, 1)},
      {"one byte after a complete entry", record({a, {0x00}})},
      {"a second entry cut short", record({a, cut(entry("b", kKeyB, 0, std::nullopt), 1)})},
      {"name length past the end", record({{0xFF, 0xFF, 'a'}})},
  };
  for (const auto& row : table) {
    // The envelope is sealed correctly, so each refusal must come from parsing the record.
    EXPECT_EQ(read_record(row.record), std::nullopt) << row.why;
  }
}

TEST_F(ContactsAtRestTest, ReaderAcceptsWhatTheWriterNeverProduces) {
  // Only the version: the empty book.
  EXPECT_EQ(read_record(record({})), Contacts());

  // The same name twice: the second entry wins whole.
  const auto twice =
      read_record(record({entry("a", kKeyA, 1, kRoot1), entry("a", kKeyB, 0, std::nullopt)}));
  // Duplicates collapse to one entry: the second replaces the first's key, flag and root rather
  // than merging with them.
  ASSERT_TRUE(twice.has_value());
  EXPECT_EQ(twice->size(), 1u);
  EXPECT_EQ(*twice->find("a"), (Entry{kKeyB, false, std::nullopt}));

  // Descending order reads as the same book as ascending.
  const Bytes b = entry("b", kKeyB, 0, kRoot2);
  const Bytes a = entry("a", kKeyA, 0, std::nullopt);
  // The reader does not require entries sorted by name.
  EXPECT_EQ(read_record(record({b, a})), read_record(record({a, b})));
  EXPECT_TRUE(read_record(record({b, a})).has_value());

  // A name length of 0 is the empty name; NUL is a valid character.
  const auto empty_name = read_record(record(
      {entry("", kKeyA, 0, std::nullopt), entry(std::string_view("\0", 1), kKeyB, 0, kRoot1)}));
  // A zero length reads as the empty name, and a name made of a single NUL byte is a separate
  // valid name.
  ASSERT_TRUE(empty_name.has_value());
  EXPECT_EQ(empty_name->find("")->pubkey, kKeyA);
  EXPECT_EQ(empty_name->root(std::string_view("\0", 1)), kRoot1);
}

TEST_F(ContactsAtRestTest, VerifiedFlagSurvivesAReseal) {
  // Built by hand with the verified flag set; resealing the book read from it must write the same
  // record byte for byte.
  const Bytes verified = record({entry("carol", kKeyA, 1, std::nullopt)});
  const auto book = read_record(verified);
  ASSERT_TRUE(book.has_value());
  EXPECT_TRUE(book->find("carol")->verified);
  EXPECT_EQ(record_of(*book), verified);
}

// --- the trust lifecycle ---------------------------------------------------

enum class Op { kMarkVerifiedPinned, kMarkVerifiedOther, kReplaceSame, kReplaceOther, kForget };

// Label for the operation in failure traces.
std::string_view op_text(Op op) {
  switch (op) {
    case Op::kMarkVerifiedPinned:
      return "mark_verified(pinned key)";
    case Op::kMarkVerifiedOther:
      return "mark_verified(other key)";
    case Op::kReplaceSame:
      return "replace_key(pinned key)";
    case Op::kReplaceOther:
      return "replace_key(other key)";
    case Op::kForget:
      return "forget";
  }
  return "?";
}

// Maps each Op to its call with a fixed key: kKeyA is alice's pinned key in every row of the table
// below, and kKeyB never is.
bool apply(Contacts& book, Op op, std::string_view name) {
  switch (op) {
    case Op::kMarkVerifiedPinned:
      return book.mark_verified(name, kKeyA);
    case Op::kMarkVerifiedOther:
      return book.mark_verified(name, kKeyB);
    case Op::kReplaceSame:
      return book.replace_key(name, kKeyA);
    case Op::kReplaceOther:
      return book.replace_key(name, kKeyB);
    case Op::kForget:
      return book.forget(name);
  }
  return false;
}

// Every operation that follows pinning, on "alice" in each state she can be
// in (alice's pinned key is always kKeyA), beside a contact "bob" that no
// operation may touch. The book is read from a record, so that its state does
// not depend on the operations under test.
TEST_F(ContactsAtRestTest, TrustOperationsActOnEachStateOfAName) {
  using E = std::optional<Entry>;
  // The five states alice can start in, plus replaced, the state every accepted key replacement
  // leads to.
  const E unknown = std::nullopt;
  const E pinned = Entry{kKeyA, false, std::nullopt};
  const E pinned_verified = Entry{kKeyA, true, std::nullopt};
  const E rooted = Entry{kKeyA, false, kRoot1};
  const E rooted_verified = Entry{kKeyA, true, kRoot1};
  const E replaced = Entry{kKeyB, false, std::nullopt};
  const struct {
    E before;
    Op op;
    bool result;
    E after;
  } table[] = {
      {unknown, Op::kMarkVerifiedPinned, false, unknown},
      {pinned, Op::kMarkVerifiedPinned, true, pinned_verified},
      {pinned_verified, Op::kMarkVerifiedPinned, true, pinned_verified},
      {rooted, Op::kMarkVerifiedPinned, true, rooted_verified},
      {rooted_verified, Op::kMarkVerifiedPinned, true, rooted_verified},
      // The user verified a key that is not the pinned one: refused.
      {unknown, Op::kMarkVerifiedOther, false, unknown},
      {pinned, Op::kMarkVerifiedOther, false, pinned},
      {pinned_verified, Op::kMarkVerifiedOther, false, pinned_verified},
      {rooted, Op::kMarkVerifiedOther, false, rooted},
      {rooted_verified, Op::kMarkVerifiedOther, false, rooted_verified},
      // Replacing with the pinned key itself changes nothing and is refused.
      {unknown, Op::kReplaceSame, false, unknown},
      {pinned, Op::kReplaceSame, false, pinned},
      {pinned_verified, Op::kReplaceSame, false, pinned_verified},
      {rooted, Op::kReplaceSame, false, rooted},
      {rooted_verified, Op::kReplaceSame, false, rooted_verified},
      // An unknown name is verify_or_pin's to pin; a new key drops the
      // verification and the root that belonged to the old one.
      {unknown, Op::kReplaceOther, false, unknown},
      {pinned, Op::kReplaceOther, true, replaced},
      {pinned_verified, Op::kReplaceOther, true, replaced},
      {rooted, Op::kReplaceOther, true, replaced},
      {rooted_verified, Op::kReplaceOther, true, replaced},
      {unknown, Op::kForget, false, unknown},
      {pinned, Op::kForget, true, unknown},
      {pinned_verified, Op::kForget, true, unknown},
      {rooted, Op::kForget, true, unknown},
      {rooted_verified, Op::kForget, true, unknown},
  };
  // bob is verified and rooted, so any stray change to him shows in the record comparison.
  const Bytes bob = entry("bob", kKeyB, 1, kRoot2);
  // alice is written before bob because "alice" sorts before "bob", the order the writer uses, so
  // the expected record can be compared with the written one byte for byte.
  const auto record_with = [&](const E& alice) {
    return alice
               ? record({entry("alice", alice->pubkey, alice->verified ? 1 : 0, alice->root), bob})
               : record({bob});
  };
  for (const auto& row : table) {
    // Unknown when there is no entry, rooted when a root is present, pinned otherwise.
    const std::string state = !row.before ? "unknown" : row.before->root ? "rooted" : "pinned";
    const char* verified = row.before && row.before->verified ? ", verified" : "";
    SCOPED_TRACE(std::string(op_text(row.op)) + " on " + state + verified);
    // Reading the starting state from a record sets it up without calling any of the operations
    // under test.
    Contacts book = read_record(record_with(row.before)).value();
    const Contacts before = book;

    EXPECT_EQ(apply(book, row.op, "alice"), row.result);

    const Entry* alice = book.find("alice");
    // The entry is compared as an optional, so "no entry" is checked by the same line.
    EXPECT_EQ(alice ? E(*alice) : std::nullopt, row.after);
    // A refused operation must leave the whole book, bob included, unchanged.
    if (!row.result) {
      EXPECT_EQ(book, before);
    }
    // The record is byte for byte what a fresh book with these contacts
    // writes, and it reads back to this book.
    EXPECT_EQ(record_of(book), record_with(row.after));
    // Whatever the operation did, the book must still seal and read back to itself.
    EXPECT_EQ(Contacts::from_encrypted(key, book.to_encrypted(key)), book);
  }
}

TEST_F(ContactsAtRestTest, AChangedKeyIsAcceptedOnlyByReplacingIt) {
  // alice reaches the most trusted state: pinned, rooted and verified.
  Contacts book;
  ASSERT_EQ(book.verify_or_pin("alice", kKeyA), PinCheck{New{}});
  ASSERT_TRUE(book.establish_root("alice", kRoot1));
  ASSERT_TRUE(book.mark_verified("alice", kKeyA));

  // alice reinstalled: her new key is reported, never adopted, until the
  // user accepts it.
  EXPECT_EQ(book.verify_or_pin("alice", kKeyB), PinCheck{Changed{kKeyA}});
  EXPECT_FALSE(book.mark_verified("alice", kKeyB));
  // replace_key is the only call that adopts the new key. It drops verified and the root, so
  // checking kKeyA afterwards reports Changed carrying kKeyB.
  EXPECT_TRUE(book.replace_key("alice", kKeyB));
  EXPECT_EQ(book.verify_or_pin("alice", kKeyB), PinCheck{Known{}});
  EXPECT_EQ(book.verify_or_pin("alice", kKeyA), PinCheck{Changed{kKeyB}});
  EXPECT_EQ(book.root("alice"), std::nullopt);
  EXPECT_FALSE(book.find("alice")->verified);

  // A new root with the new key, then the new key verified out of band.
  EXPECT_TRUE(book.establish_root("alice", kRoot2));
  EXPECT_TRUE(book.mark_verified("alice", kKeyB));
  // bob is pinned to kKeyA; the same key may sit under another name.
  ASSERT_EQ(book.verify_or_pin("bob", kKeyA), PinCheck{New{}});

  const auto back = Contacts::from_encrypted(key, book.to_encrypted(key));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, book);
  EXPECT_EQ(*back->find("alice"), (Entry{kKeyB, true, kRoot2}));

  Contacts reloaded = *back;
  EXPECT_TRUE(reloaded.forget("alice"));
  // A second forget reports false because nothing is left to remove.
  EXPECT_FALSE(reloaded.forget("alice"));
  const auto after_forget = Contacts::from_encrypted(key, reloaded.to_encrypted(key));
  ASSERT_TRUE(after_forget.has_value());
  EXPECT_EQ(after_forget->find("alice"), nullptr);
  EXPECT_EQ(after_forget->size(), 1u);
  // Forgetting alice left bob's entry exactly as pinned.
  EXPECT_EQ(*after_forget->find("bob"), (Entry{kKeyA, false, std::nullopt}));
  // Forgotten, alice is a stranger again: her next key is pinned afresh.
  Contacts again = *after_forget;
  EXPECT_EQ(again.verify_or_pin("alice", kKeyA), PinCheck{New{}});
}

TEST_F(ContactsAtRestTest, WritingAllocatesTheSameWhateverTheBookSize) {
  if (!testing::allocations_are_counted()) GTEST_SKIP() << "this build cannot count allocations";
  Contacts small = rooted_alice();
  Contacts large;
  // 1000 entries, half of them rooted, against a book of one; the writer's allocation count must
  // not grow with the number of entries.
  for (int i = 0; i < 1000; ++i) {
    const std::string name = "contact-" + std::to_string(i);
    (void)large.verify_or_pin(name, kKeyA);
    if (i % 2 == 0) (void)large.establish_root(name, kRoot1);
  }
  const auto allocations = [&](const Contacts& book) {
    // Counts allocations made while it is alive, here only those of the write.
    const testing::AllocationCount count;
    const Bytes blob = book.to_encrypted(key);
    return count();
  };
  EXPECT_EQ(allocations(large), allocations(small));
}

// Writing reserves the blob at its exact length, however the book came to
// be: the allocations are those of an empty book, one of them exactly the
// blob's length (the record is written into the blob and sealed in place).
TEST_F(ContactsAtRestTest, WritingReservesTheRecordAtItsExactLength) {
  if (!testing::allocations_are_counted()) GTEST_SKIP() << "this build cannot count allocations";
  Contacts pinned = rooted_alice();
  (void)pinned.verify_or_pin("bob", kKeyB);
  (void)pinned.verify_or_pin("bob", kKeyA);      // Changed: nothing added
  (void)pinned.establish_root("alice", kRoot2);  // refused: nothing added
  (void)pinned.establish_root("nobody", kRoot2);

  const auto read = [&](const Bytes& r) { return read_record(r).value(); };
  const Bytes a_rooted = entry("a", kKeyA, 1, kRoot1);
  const Bytes a_plain = entry("a", kKeyB, 0, std::nullopt);
  const Bytes b = entry("bbbbbbbbbbbbbbbbbbbbbb", kKeyB, 0, kRoot2);
  // Read with a name out of order, then given a new name and a root on an entry that came from the
  // record.
  Contacts read_then_changed = read(record({b, a_plain}));
  (void)read_then_changed.verify_or_pin("c", kKeyA);
  (void)read_then_changed.establish_root("a", kRoot1);
  Contacts replaced = read(record({a_rooted, b}));
  (void)replaced.replace_key("a", kKeyB);  // the root goes with the old key
  (void)replaced.replace_key("b", kKeyA);
  (void)replaced.mark_verified("b", kKeyA);
  // Two of three read entries forgotten, one of them pinned again, so the book's size no longer
  // matches what was read.
  Contacts forgotten = read(record({a_rooted, b, entry("c", kKeyA, 0, std::nullopt)}));
  (void)forgotten.forget("a");
  (void)forgotten.forget("c");
  (void)forgotten.forget("nobody");
  (void)forgotten.verify_or_pin("a", kKeyB);

  // Each book reaches its content by a different route, including duplicates and out-of-order
  // records whose length differs from what the book holds; the writer must size the blob from the
  // current entries alone.
  const struct {
    const char* why;
    Contacts book;
  } books[] = {
      {"pinned and rooted", pinned},
      {"read with a name replaced by a shorter entry", read(record({a_rooted, b, a_plain}))},
      {"read with a name replaced by a longer entry", read(record({a_plain, b, a_rooted}))},
      {"read out of order", read(record({b, a_rooted}))},
      {"read, then changed", read_then_changed},
      {"keys replaced, rooted and not", replaced},
      {"contacts forgotten, one pinned again", forgotten},
  };
  const auto allocations_of = [&](const Contacts& book) {
    const testing::AllocationCount count;
    const Bytes blob = book.to_encrypted(key);
    return count.sizes();
  };
  // The number of allocations an empty book's write makes; every other book must make the same
  // number.
  const std::size_t baseline = allocations_of(Contacts()).size();
  for (const auto& row : books) {
    SCOPED_TRACE(row.why);
    // The exact blob length: the record's bytes plus the envelope's salt and tag.
    const std::size_t blob_length = record_of(row.book).size() + crypto::kEnvelopeOverhead;
    const auto sizes = allocations_of(row.book);
    EXPECT_EQ(sizes.size(), baseline);
    // One allocation is exactly the blob's length, so the blob is reserved once and never grown.
    EXPECT_NE(std::find(sizes.begin(), sizes.end(), blob_length), sizes.end());
    EXPECT_EQ(Contacts::from_encrypted(key, row.book.to_encrypted(key)), row.book);
  }
}

// --- UTF-8 -----------------------------------------------------------------

TEST(Utf8, AcceptsExactlyRfc3629) {
  // Cases on both sides of every RFC 3629 limit: overlong forms, the surrogate range U+D800 to
  // U+DFFF, the top code point U+10FFFF, lead bytes F5 and above, and sequences cut short or
  // broken by ASCII.
  const struct {
    const char* why;
    std::string_view text;
    bool valid;
  } table[] = {
      {"empty", "", true},
      {"ASCII", "alice", true},
      {"NUL", std::string_view("a\0b", 3), true},
      {"two bytes, U+00E9", "\xC3\xA9", true},
      {"three bytes, U+20AC", "\xE2\x82\xAC", true},
      {"four bytes, U+1F600", "\xF0\x9F\x98\x80", true},
      {"last code point U+10FFFF", "\xF4\x8F\xBF\xBF", true},
      {"U+D7FF, below the surrogates", "\xED\x9F\xBF", true},
      {"U+E000, above the surrogates", "\xEE\x80\x80", true},
      {"overlong '/' in two bytes", "\xC0\xAF", false},
      {"overlong in two bytes, C1", "\xC1\xBF", false},
      {"overlong in three bytes", "\xE0\x80\xAF", false},
      {"overlong in four bytes", "\xF0\x80\x80\xAF", false},
      {"surrogate U+D800", "\xED\xA0\x80", false},
      {"surrogate U+DFFF", "\xED\xBF\xBF", false},
      {"above U+10FFFF", "\xF4\x90\x80\x80", false},
      {"lead byte F5", "\xF5\x80\x80\x80", false},
      {"lead byte FF", "\xFF", false},
      {"lone continuation byte", "\x80", false},
      {"truncated two-byte sequence", "\xC3", false},
      {"truncated three-byte sequence", "\xE2\x82", false},
      {"truncated four-byte sequence", "\xF0\x9F\x98", false},
      {"continuation replaced by ASCII",
       "\xE2\x82"
       "a",
       false},
      {"valid then truncated", "ok\xC3", false},
  };
  for (const auto& row : table) {
    EXPECT_EQ(is_valid_utf8(row.text), row.valid) << row.why;
  }
}

}  // namespace
}  // namespace kestrom::contacts
