// The contact book: trust-on-first-use key pinning, per-contact secret
// pairwise roots, and the sealed contacts blob.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "kestrom_core/bytes.hpp"
#include "kestrom_core/export.hpp"

namespace kestrom::contacts {

// kContactsLabel names the contacts blob; it is bound into the blob's subkey
// and tag, so that no other kind of blob reads back as a contact book.
inline constexpr std::string_view kContactsLabel = "kestrom/contacts-at-rest/v1";

// kRecordVersion is the first byte of every contacts record.
inline constexpr std::uint8_t kRecordVersion = 1;

// kMaxNameSize is the longest name a contacts record can hold: its length is
// stored in 16 bits.
inline constexpr std::size_t kMaxNameSize = 0xFFFF;

// Entry is one contact: the public key pinned when the name was first seen,
// whether the user has verified it, and the secret pairwise root once one has
// been established.
struct Entry {
  Bytes32 pubkey{};
  bool verified = false;
  std::optional<Bytes32> root;

  friend bool operator==(const Entry&, const Entry&) = default;
};

// The results of verify_or_pin. New: the name was unknown and is now pinned
// to the offered key. Known: the offered key is the pinned one. Changed: the
// name is pinned to another key, |pinned|, which stays pinned.
struct New {
  friend bool operator==(const New&, const New&) = default;
};
struct Known {
  friend bool operator==(const Known&, const Known&) = default;
};
struct Changed {
  Bytes32 pinned{};
  friend bool operator==(const Changed&, const Changed&) = default;
};
using PinCheck = std::variant<New, Known, Changed>;

// These write a pin result's debug text: "New", "Known", or
// "Changed { pinned: [1, 2, ...] }" with the 32 bytes in decimal.
KESTROM_CORE_EXPORT std::ostream& operator<<(std::ostream& out, const New& result);
KESTROM_CORE_EXPORT std::ostream& operator<<(std::ostream& out, const Known& result);
KESTROM_CORE_EXPORT std::ostream& operator<<(std::ostream& out, const Changed& result);
KESTROM_CORE_EXPORT std::ostream& operator<<(std::ostream& out, const PinCheck& result);

// is_valid_utf8 tells whether |text| is valid UTF-8 as RFC 3629 defines it: no
// overlong forms, no surrogate code points, nothing above U+10FFFF. NUL is a
// valid character.
[[nodiscard]] KESTROM_CORE_EXPORT bool is_valid_utf8(std::string_view text) noexcept;

// is_valid_name tells whether |name| can be pinned: it returns true when |name|
// is valid UTF-8 (is_valid_utf8) and at most kMaxNameSize bytes long, false
// otherwise. verify_or_pin throws for exactly the names it refuses; no book
// holds such a name, so every other operation treats it as unknown. An
// application that takes names from outside checks them here before pinning.
[[nodiscard]] KESTROM_CORE_EXPORT bool is_valid_name(std::string_view name) noexcept;

// Contacts is the contact book: names, in ascending byte-wise order, each
// mapped to its Entry. Names are compared as exact bytes, with no case
// folding or normalisation. Nothing in the book is wiped on release. The book
// has no locking: changing it needs exclusive access; reading it does not.
class KESTROM_CORE_EXPORT Contacts {
 public:
  // Map is the book's storage: names to entries, looked up by string_view
  // without copying the name. const_iterator walks it in name order.
  using Map = std::map<std::string, Entry, std::less<>>;
  using const_iterator = Map::const_iterator;

  // Contacts() is the empty book.
  Contacts() = default;

  // Copies are independent books. A moved-from book is the empty book.
  Contacts(const Contacts&) = default;
  Contacts& operator=(const Contacts&) = default;
  Contacts(Contacts&& other) noexcept
      : map_(std::exchange(other.map_, {})), record_size_(std::exchange(other.record_size_, 1)) {}
  Contacts& operator=(Contacts&& other) noexcept {
    map_ = std::exchange(other.map_, {});
    record_size_ = std::exchange(other.record_size_, 1);
    return *this;
  }
  ~Contacts() = default;

  // verify_or_pin pins |peer| to an unknown |name| and returns New; for a
  // known name it returns Known when |peer| is the pinned key, and
  // Changed{pinned} otherwise, changing nothing: a changed key is never
  // adopted. For a name that is_valid_name refuses, since such a book could
  // not be read back once sealed, it throws std::length_error when the name is
  // longer than kMaxNameSize bytes and std::invalid_argument when it is not
  // valid UTF-8; the book is then unchanged.
  PinCheck verify_or_pin(std::string_view name, const Bytes32& peer);

  // establish_root stores |root| for a pinned |name| that has none yet and
  // returns true. Returns false, changing nothing, for an unknown name or one
  // that already has a root: a root is never replaced.
  bool establish_root(std::string_view name, Bytes32 root);

  // mark_verified records that the user has checked, out of band, that
  // |key| is |name|'s key: when |name| is pinned to exactly |key| it sets
  // verified and returns true (also when it was verified already). Returns
  // false, changing nothing, for an unknown name or when |key| is not the
  // pinned key, since then the user verified some other key.
  bool mark_verified(std::string_view name, const Bytes32& key) noexcept;

  // replace_key pins |peer| in place of |name|'s pinned key, for a contact
  // whose key legitimately changed (a reinstall): verified becomes false and
  // the root is dropped, since it was agreed with the holder of the old key
  // (establish_root sets a new one). Returns true when it replaced the key;
  // false, changing nothing, for an unknown name (verify_or_pin pins those)
  // or when |peer| is already the pinned key.
  //
  // This is the only operation that changes a pinned key. A changed key is
  // what an attacker in the middle presents, so call it only on the user's
  // explicit decision, after the user has checked |peer|; never on the
  // strength of a Changed result alone.
  bool replace_key(std::string_view name, const Bytes32& peer) noexcept;

  // forget removes |name| with its entry, root included. Returns false for an
  // unknown name. Nothing is wiped: the book's memory is ordinary memory.
  bool forget(std::string_view name) noexcept;

  // root returns a copy of |name|'s root; nullopt for an unknown name or a
  // contact that has no root yet.
  [[nodiscard]] std::optional<Bytes32> root(std::string_view name) const;

  // find returns |name|'s entry, or nullptr when the name is unknown. The
  // pointer is valid until the book is changed or released.
  [[nodiscard]] const Entry* find(std::string_view name) const;

  // size is the number of contacts; empty tells whether there are none.
  [[nodiscard]] std::size_t size() const noexcept { return map_.size(); }
  [[nodiscard]] bool empty() const noexcept { return map_.empty(); }

  // Iteration gives (name, entry) pairs in ascending byte-wise order of names.
  [[nodiscard]] const_iterator begin() const noexcept { return map_.begin(); }
  [[nodiscard]] const_iterator end() const noexcept { return map_.end(); }

  // upper_bound gives the first contact whose name comes after |name| in
  // that order, or end(): where a walk that stopped at |name| goes on.
  [[nodiscard]] const_iterator upper_bound(std::string_view name) const {
    return map_.upper_bound(name);
  }

  // encrypted_size is the exact length of the blob that to_encrypted makes
  // of the book as it is now: its record's length plus the envelope's 32
  // bytes. Walks nothing.
  [[nodiscard]] std::size_t encrypted_size() const noexcept;

  // to_encrypted writes the whole book as a contacts record and seals it under
  // |storage_key| and kContactsLabel into a new blob owned by the caller,
  // exactly 32 bytes longer than the record. The record is written into the
  // blob's own buffer and sealed there in place, so no plaintext copy of it
  // is left behind. The book is unchanged. Throws
  // FatalError(kRandomSourceFailed, ...) when the random source fails.
  [[nodiscard]] Bytes to_encrypted(KeyView storage_key) const;

  // from_encrypted reads a book back from a blob that to_encrypted made under
  // the same |storage_key|: a new, independent book, or nullopt, without a
  // reason and with nothing partial, when the blob does not open under that
  // key and kContactsLabel or its record is malformed in any way. Never
  // throws for any blob. The opened record is wiped.
  [[nodiscard]] static std::optional<Contacts> from_encrypted(KeyView storage_key, ByteView blob);

  // Two books are equal when they hold the same names with equal entries.
  friend bool operator==(const Contacts& a, const Contacts& b) { return a.map_ == b.map_; }

 private:
  // insert_read adds an entry read from a record; a repeated name replaces.
  void insert_read(std::string_view name, const Entry& entry);

  Map map_;
  // The length of the record that to_encrypted writes for this book, kept up
  // to date by every change, so that writing walks the book once.
  std::size_t record_size_ = 1;
};

}  // namespace kestrom::contacts
