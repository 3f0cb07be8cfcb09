// The key slots: the committed known-answer key files (vectors/key_slots.json,
// made without the library) open to their keys and are written byte for
// byte from the same draws; every refusal; what a tampered file costs; the
// recovery code's text; moves. The draws are scripted, so this program
// defines getrandom(2) itself.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "crypto_internal.hpp"
#include "kestrom_core/kestrom_core.hpp"
#include "scripted_random.hpp"
#include "test_support.hpp"

namespace kestrom::keyslots {
namespace {

using testing::array_from_hex;
using testing::from_hex;

Bytes hex(const nlohmann::json& value) {
  return from_hex(value.get<std::string>());
}

std::string text(const nlohmann::json& value) {
  return value.get<std::string>();
}

std::string code_text(const RecoveryCode& code) {
  return {reinterpret_cast<const char*>(code.data()), code.size()};
}

const nlohmann::json& vectors() {
  static const nlohmann::json v = testing::load_vectors("key_slots.json");
  return v;
}

// The cheap known-answer files: what most tests unlock, in well under a
// millisecond each.
const nlohmann::json& file_named(std::string_view prefix) {
  for (const auto& f : vectors()["files"]) {
    if (text(f["name"]).starts_with(prefix)) return f;
  }
  throw std::runtime_error("no key file named " + std::string(prefix));
}

const nlohmann::json& cheap_passphrase_file() {
  return file_named("one passphrase slot below the minimum cost");
}
const nlohmann::json& device_key_file() {
  return file_named("one device key slot");
}
const nlohmann::json& recovery_code_file() {
  return file_named("one recovery code slot");
}

KeySlots read(const nlohmann::json& file) {
  auto set = KeySlots::from_bytes(hex(file["file"]));
  if (!set) throw std::runtime_error("a known-answer key file does not read");
  return std::move(*set);
}

// unlock_with opens |set| with the secret of |slot| (a known answer's).
std::optional<StorageKey> unlock_with(const KeySlots& set, const nlohmann::json& slot) {
  const std::string kind = text(slot["kind"]);
  if (kind == "passphrase") return set.unlock_with_passphrase(text(slot["passphrase"]));
  if (kind == "recovery_code") return set.unlock_with_recovery_code(text(slot["code"]));
  return set.unlock_with_device_key(array_from_hex<32>(text(slot["device_key"])));
}

PassphraseCost cost_of(const nlohmann::json& slot) {
  return {slot["time_cost"].get<std::uint32_t>(), slot["memory_kib"].get<std::uint32_t>(),
          slot["lanes"].get<std::uint8_t>()};
}

class KeySlotsTest : public ::testing::Test {
 protected:
  void TearDown() override { testing::script_draws({}); }

  const Bytes32 storage_key = testing::filled(0x5A);
  const Bytes32 device_key = testing::filled(0xD1);
  const PassphraseCost floor = minimum_passphrase_cost();
};

// --- the known answers ------------------------------------------------------------

TEST_F(KeySlotsTest, Rfc9106Argon2idTestVector) {
  // RFC 9106, section 5.3.
  const auto& v = vectors()["argon2id_rfc9106"];
  std::array<std::uint8_t, 32> tag{};
  crypto::detail::argon2id(hex(v["password"]), hex(v["salt"]), hex(v["secret"]),
                           hex(v["associated_data"]),
                           {v["time_cost"].get<std::uint32_t>(),
                            v["memory_kib"].get<std::uint32_t>(), v["lanes"].get<std::uint32_t>()},
                           tag);
  EXPECT_EQ(Bytes(tag.begin(), tag.end()), hex(v["tag"]));
}

TEST_F(KeySlotsTest, LibsodiumsArgon2idGivesTheSameKeyForOneLane) {
  const auto& slot = file_named("one passphrase slot at the library's minimum")["slots"][0];
  std::array<std::uint8_t, 32> key{};
  ASSERT_TRUE(crypto::detail::argon2id_sodium(as_bytes(text(slot["passphrase"])), hex(slot["salt"]),
                                              {2, 19456, 1}, key));
  EXPECT_EQ(Bytes(key.begin(), key.end()), hex(slot["slot_key"]));
}

TEST_F(KeySlotsTest, EveryKnownAnswerFileOpensToItsKeyWithEachSlot) {
  for (const auto& file : vectors()["files"]) {
    SCOPED_TRACE(text(file["name"]));
    const KeySlots set = read(file);
    EXPECT_EQ(Bytes(set.key_check().begin(), set.key_check().end()), hex(file["key_check"]));
    EXPECT_EQ(set.to_bytes(), hex(file["file"]));
    EXPECT_EQ(set.file_size(), hex(file["file"]).size());
    ASSERT_EQ(set.size(), file["slots"].size());
    const std::vector<SlotInfo> infos = set.slots();
    for (std::size_t i = 0; i < infos.size(); ++i) {
      const auto& slot = file["slots"][i];
      SCOPED_TRACE("slot " + std::to_string(i));
      if (text(slot["kind"]) == "passphrase") {
        EXPECT_EQ(infos[i], (SlotInfo{SlotKind::passphrase, cost_of(slot)}));
      } else {
        EXPECT_FALSE(infos[i].cost.has_value());
      }
      const auto key = unlock_with(set, slot);
      ASSERT_TRUE(key.has_value());
      EXPECT_EQ(Bytes(key->view().begin(), key->view().end()), hex(file["storage_key"]));
    }
  }
}

TEST_F(KeySlotsTest, WritableKnownAnswersAreWrittenByteForByteFromTheSameDraws) {
  for (const auto& file : vectors()["files"]) {
    if (!file["writable"].get<bool>()) continue;
    SCOPED_TRACE(text(file["name"]));
    std::vector<Bytes> draws;
    for (const auto& d : file["draws"]) draws.push_back(hex(d));
    testing::script_draws(draws);
    const Bytes32 key = array_from_hex<32>(text(file["storage_key"]));
    KeySlots set(key);
    for (const auto& slot : file["slots"]) {
      const std::string kind = text(slot["kind"]);
      if (kind == "passphrase") {
        ASSERT_TRUE(set.add_passphrase(key, text(slot["passphrase"]), cost_of(slot)));
      } else if (kind == "recovery_code") {
        const auto code = set.add_recovery_code(key);
        ASSERT_TRUE(code.has_value());
        EXPECT_EQ(code_text(*code), text(slot["code"]));
      } else {
        ASSERT_TRUE(set.add_device_key(key, array_from_hex<32>(text(slot["device_key"]))));
      }
    }
    EXPECT_EQ(testing::draws_left(), 0u);
    EXPECT_EQ(set.to_bytes(), hex(file["file"]));
  }
}

// --- what does not open --------------------------------------------------------

TEST_F(KeySlotsTest, EveryFlippedByteOfAKeyFileOpensNothing) {
  for (const auto* file : {&cheap_passphrase_file(), &device_key_file(), &recovery_code_file()}) {
    SCOPED_TRACE(text((*file)["name"]));
    const Bytes original = hex((*file)["file"]);
    for (std::size_t i = 0; i < original.size(); ++i) {
      for (const int flip : {0x01, 0x80}) {
        Bytes changed = original;
        changed[i] = static_cast<std::uint8_t>(changed[i] ^ flip);
        const auto set = KeySlots::from_bytes(changed);
        if (!set) continue;
        EXPECT_FALSE(unlock_with(*set, (*file)["slots"][0]).has_value()) << "byte " << i;
      }
    }
  }
}

TEST_F(KeySlotsTest, AWrongSecretOpensNothing) {
  const KeySlots passphrase = read(cheap_passphrase_file());
  const std::string right = text(cheap_passphrase_file()["slots"][0]["passphrase"]);
  EXPECT_FALSE(passphrase.unlock_with_passphrase(right + " ").has_value());
  EXPECT_FALSE(passphrase.unlock_with_passphrase(right.substr(1)).has_value());
  EXPECT_FALSE(passphrase.unlock_with_passphrase("").has_value());

  const KeySlots device = read(device_key_file());
  Bytes32 wrong = array_from_hex<32>(text(device_key_file()["slots"][0]["device_key"]));
  wrong[31] ^= 1;
  EXPECT_FALSE(device.unlock_with_device_key(wrong).has_value());

  // Another file's recovery code reads as a code but opens no slot here.
  const KeySlots recovery = read(recovery_code_file());
  const std::string other = text(file_named("three slots")["slots"][1]["code"]);
  ASSERT_TRUE(is_valid_recovery_code(other));
  EXPECT_FALSE(recovery.unlock_with_recovery_code(other).has_value());

  // Each secret opens only the slots of its own kind.
  const KeySlots three = read(file_named("three slots"));
  const auto& device_slot = file_named("three slots")["slots"][0];
  const Bytes32 as_device = array_from_hex<32>(text(device_slot["device_key"]));
  EXPECT_TRUE(three.unlock_with_device_key(as_device).has_value());
  EXPECT_FALSE(three.unlock_with_passphrase(std::string(as_device.begin(), as_device.end())));
}

TEST_F(KeySlotsTest, ASlotWithAnotherKeyInsideOpensNothing) {
  // A slot that opens, moved into a file whose key check is another key's:
  // its seal no longer verifies, and a seal made to verify would still give
  // a key that fails the check.
  Bytes file = hex(device_key_file()["file"]);
  const KeySlots other(storage_key);
  std::copy(other.key_check().begin(), other.key_check().end(), file.begin() + 1);
  const auto set = KeySlots::from_bytes(file);
  ASSERT_TRUE(set.has_value());
  EXPECT_FALSE(unlock_with(*set, device_key_file()["slots"][0]).has_value());
}

// The key check is what refuses a slot that opens to another key. From a
// key file's own parts (its key check, the slot's kind, salt and cost, and
// the slot key the known answer gives) and the cipher directly, a slot is
// sealed around another storage key with exactly the associated data the
// file's own slot has: the cipher opens it, and only the comparison with the
// key check can tell. Sealed around the file's own key, the same
// construction gives the file's bytes, which shows it is the file's.
TEST_F(KeySlotsTest, ASlotWrappedAroundAnotherKeyIsRefusedByTheKeyCheck) {
  constexpr std::size_t kSlotAt = kKeyFileHeaderSize;
  const Bytes32 other_key = testing::filled(0x3C);
  for (const nlohmann::json* file :
       {&cheap_passphrase_file(), &recovery_code_file(), &device_key_file()}) {
    SCOPED_TRACE(text((*file)["name"]));
    const auto& slot = (*file)["slots"][0];
    Bytes bytes = hex((*file)["file"]);
    const bool passphrase = text(slot["kind"]) == "passphrase";
    const std::size_t sealed_at = kSlotAt + 1 + kSlotSaltSize + (passphrase ? 9 : 0);
    ASSERT_EQ(bytes.size(), sealed_at + 48);

    // The associated data: the label of slots, the key check, then the
    // slot's bytes before its seal, as the file holds them.
    const ByteView file_bytes(bytes);
    Bytes aad(kSlotAad.begin(), kSlotAad.end());
    const ByteView key_check = file_bytes.subspan(1, kKeyCheckSize);
    const ByteView before_seal = file_bytes.subspan(kSlotAt, sealed_at - kSlotAt);
    aad.insert(aad.end(), key_check.begin(), key_check.end());
    aad.insert(aad.end(), before_seal.begin(), before_seal.end());
    const Bytes32 slot_key = array_from_hex<32>(text(slot["slot_key"]));
    const Bytes32 own_key = array_from_hex<32>(text((*file)["storage_key"]));

    const Bytes own = crypto::seal(slot_key, crypto::detail::kAtRestNonce, aad, own_key);
    ASSERT_EQ(own, Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(sealed_at), bytes.end()))
        << "the construction is not the file's own";

    const Bytes wrapped = crypto::seal(slot_key, crypto::detail::kAtRestNonce, aad, other_key);
    ASSERT_EQ(crypto::open(slot_key, crypto::detail::kAtRestNonce, aad, wrapped),
              Bytes(other_key.begin(), other_key.end()))
        << "the cipher opens the slot";
    std::copy(wrapped.begin(), wrapped.end(),
              bytes.begin() + static_cast<std::ptrdiff_t>(sealed_at));
    const auto set = KeySlots::from_bytes(bytes);
    ASSERT_TRUE(set.has_value());
    EXPECT_FALSE(unlock_with(*set, slot).has_value());
  }
}

// A malformed file reads as nothing at all. Each case changes the cheap
// passphrase file (one 74-byte slot: kind at 34, salt at 35, t at 51, m at
// 55, p at 59).
TEST_F(KeySlotsTest, MalformedFilesReadAsNothing) {
  const Bytes good = hex(cheap_passphrase_file()["file"]);
  ASSERT_TRUE(KeySlots::from_bytes(good).has_value());
  struct Case {
    const char* why;
    std::function<void(Bytes&)> change;
  };
  const std::vector<Case> cases = {
      {"version 0", [](Bytes& f) { f[0] = 0; }},
      {"version 2", [](Bytes& f) { f[0] = 2; }},
      {"no slot", [](Bytes& f) { f[33] = 0; }},
      {"two slots, one there", [](Bytes& f) { f[33] = 2; }},
      {"nine slots", [](Bytes& f) { f[33] = 9; }},
      {"kind 0", [](Bytes& f) { f[34] = 0; }},
      {"kind 4", [](Bytes& f) { f[34] = 4; }},
      {"a device key slot's size with a passphrase's cost", [](Bytes& f) { f[34] = 3; }},
      {"time cost 0", [](Bytes& f) { std::fill_n(f.begin() + 51, 4, 0); }},
      {"lanes 0", [](Bytes& f) { f[59] = 0; }},
      {"memory below 8 KiB a lane", [](Bytes& f) { f[59] = 9; }},  // 64 KiB, 9 lanes
      {"memory 0", [](Bytes& f) { std::fill_n(f.begin() + 55, 4, 0); }},
      {"a byte short", [](Bytes& f) { f.pop_back(); }},
      {"a byte over", [](Bytes& f) { f.push_back(0); }},
      {"the header only", [](Bytes& f) { f.resize(34); }},
      {"empty", [](Bytes& f) { f.clear(); }},
      {"over the largest file", [](Bytes& f) { f.resize(kMaxKeyFileSize + 1); }},
  };
  for (const Case& c : cases) {
    Bytes file = good;
    c.change(file);
    EXPECT_FALSE(KeySlots::from_bytes(file).has_value()) << c.why;
  }
}

// --- costs and limits --------------------------------------------------------------

// with_cost rewrites the cost of the cheap file's passphrase slot, leaving its
// seal as it was: the file reads, and its slot can never open.
Bytes with_cost(std::uint32_t time_cost, std::uint32_t memory_kib, std::uint8_t lanes) {
  Bytes file = hex(cheap_passphrase_file()["file"]);
  for (int i = 0; i < 4; ++i) {
    file[51 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(time_cost >> (24 - 8 * i));
    file[55 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(memory_kib >> (24 - 8 * i));
  }
  file[59] = lanes;
  return file;
}

// in_child runs |body| in a child process under an address space of |limit|
// bytes more than it uses and gives its exit status: 0 when |body| returned,
// 2 when it threw std::bad_alloc, 3 for any other exception.
int in_child(std::size_t extra_address_space, const std::function<void()>& body) {
  const pid_t pid = fork();
  if (pid == 0) {
    rlimit limit{};
    getrlimit(RLIMIT_AS, &limit);
    // VmSize from /proc/self/statm, in pages.
    std::size_t pages = 0;
    if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
      if (std::fscanf(statm, "%zu", &pages) != 1) pages = 0;
      std::fclose(statm);
    }
    limit.rlim_cur = pages * static_cast<std::size_t>(sysconf(_SC_PAGESIZE)) + extra_address_space;
    setrlimit(RLIMIT_AS, &limit);
    try {
      body();
    } catch (const std::bad_alloc&) {
      _exit(2);
    } catch (...) {
      _exit(3);
    }
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

bool under_a_sanitizer() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
  return true;
#endif
#endif
  return false;
}

TEST_F(KeySlotsTest, ATamperedCostIsSkippedBeforeAnythingIsAllocatedOrDerived) {
  if (under_a_sanitizer()) GTEST_SKIP() << "the sanitizers reserve address space of their own";
  const std::string passphrase = text(cheap_passphrase_file()["slots"][0]["passphrase"]);
  // 4 GiB of memory, past the default limits: were it derived, its memory
  // could not be had in an address space of 64 MiB more than the process
  // uses, and the child would end in std::bad_alloc.
  const auto four_gib = KeySlots::from_bytes(with_cost(1, 4 * 1024 * 1024, 1));
  ASSERT_TRUE(four_gib.has_value());
  EXPECT_EQ(in_child(64 << 20,
                     [&] {
                       if (four_gib->unlock_with_passphrase(passphrase)) _exit(4);
                     }),
            0);
  // The same slot within the caller's limits is derived, and so runs out.
  EXPECT_EQ(in_child(64 << 20,
                     [&] {
                       (void)four_gib->unlock_with_passphrase(passphrase, {1, 4 * 1024 * 1024, 1});
                     }),
            2);
  // A time cost of 2^32 - 1 would run for days; it is answered at once.
  const auto forever = KeySlots::from_bytes(with_cost(0xFFFFFFFF, 64, 1));
  ASSERT_TRUE(forever.has_value());
  EXPECT_FALSE(forever->unlock_with_passphrase(passphrase).has_value());
}

TEST_F(KeySlotsTest, ASlotAboveTheCallersLimitsIsSkipped) {
  const auto& file = file_named("one passphrase slot of two lanes");  // t=2, 256 KiB, 2 lanes
  const KeySlots set = read(file);
  const std::string passphrase = text(file["slots"][0]["passphrase"]);
  EXPECT_TRUE(set.unlock_with_passphrase(passphrase, {2, 256, 2}).has_value());
  EXPECT_FALSE(set.unlock_with_passphrase(passphrase, {1, 256, 2}).has_value());
  EXPECT_FALSE(set.unlock_with_passphrase(passphrase, {2, 255, 2}).has_value());
  EXPECT_FALSE(set.unlock_with_passphrase(passphrase, {2, 256, 1}).has_value());
}

// at_cost is |set|'s key file with every passphrase slot's cost rewritten:
// the file reads, and no slot of it opens.
Bytes at_cost(const KeySlots& set, const PassphraseCost& cost) {
  Bytes file = set.to_bytes();
  for (std::size_t slot = kKeyFileHeaderSize; slot < file.size(); slot += kPassphraseSlotSize) {
    const std::size_t at = slot + 1 + kSlotSaltSize;
    for (std::size_t i = 0; i < 4; ++i) {
      file[at + i] = static_cast<std::uint8_t>(cost.time_cost >> (24 - 8 * i));
      file[at + 4 + i] = static_cast<std::uint8_t>(cost.memory_kib >> (24 - 8 * i));
    }
    file[at + 8] = cost.lanes;
  }
  return file;
}

TEST_F(KeySlotsTest, AnUnlockIsBoundedInAll) {
  KeySlots set(storage_key);
  for (const char* passphrase : {"one", "two", "three"})
    ASSERT_TRUE(set.add_passphrase(storage_key, passphrase, floor));
  const std::uint64_t slot_work = work(floor);
  const PassphraseLimits per_slot{floor.time_cost, floor.memory_kib, floor.lanes};
  struct Case {
    std::uint64_t total;
    std::vector<const char*> opening;  // the passphrases that open, in order
    std::vector<const char*> absent;
  };
  const std::vector<Case> cases = {
      {kUnboundedWork, {"one", "two", "three"}, {}},
      {3 * slot_work, {"one", "two", "three"}, {}},
      // The third slot would take the unlock past two slots' work: it is
      // skipped, the first two having been derived for "three".
      {3 * slot_work - 1, {"one", "two"}, {"three"}},
      {slot_work, {"one"}, {"two", "three"}},
      {slot_work - 1, {}, {"one", "two", "three"}},
      {0, {}, {"one"}},
  };
  for (const Case& c : cases) {
    PassphraseLimits limits = per_slot;
    limits.max_total_work = c.total;
    for (const char* passphrase : c.opening) {
      const auto key = set.unlock_with_passphrase(passphrase, limits);
      ASSERT_TRUE(key.has_value()) << passphrase << " within " << c.total;
      EXPECT_EQ(key->array(), storage_key);
    }
    for (const char* passphrase : c.absent)
      EXPECT_FALSE(set.unlock_with_passphrase(passphrase, limits).has_value())
          << passphrase << " within " << c.total;
  }
  // Changing and raising find their slot within the same bound.
  PassphraseLimits two_slots = per_slot;
  two_slots.max_total_work = 2 * slot_work;
  KeySlots changed = set;
  EXPECT_FALSE(changed.change_passphrase("three", "four", floor, two_slots));
  EXPECT_FALSE(changed.raise_passphrase_cost("three", {floor.time_cost + 1, floor.memory_kib, 1},
                                             two_slots));
  EXPECT_EQ(changed, set);
  EXPECT_TRUE(changed.change_passphrase("two", "four", floor, two_slots));
}

TEST_F(KeySlotsTest, SlotsPastTheDefaultBoundAreSkippedBeforeAnythingIsAllocated) {
  if (under_a_sanitizer()) GTEST_SKIP() << "the sanitizers reserve address space of their own";
  // Eight passphrase slots, their costs rewritten: the file reads, no slot
  // opens, and each would be derived in a fresh 256 MiB were it tried.
  KeySlots eight(storage_key);
  for (std::size_t i = 0; i < kMaxSlots; ++i)
    ASSERT_TRUE(eight.add_passphrase(storage_key, "hunter2", floor));
  const PassphraseLimits limits = default_passphrase_limits();
  // At the per-slot limits, each slot's work is four times the bound in all:
  // none is derived, and nothing is allocated for one in an address space of
  // 64 MiB more than the process uses.
  const auto at_limits = KeySlots::from_bytes(
      at_cost(eight, {limits.max_time_cost, limits.max_memory_kib, limits.max_lanes}));
  ASSERT_TRUE(at_limits.has_value());
  EXPECT_EQ(in_child(64 << 20,
                     [&] {
                       if (at_limits->unlock_with_passphrase("hunter2")) _exit(4);
                     }),
            0);
  // Per-slot limits alone, as before the bound in all, derive the first.
  PassphraseLimits per_slot = limits;
  per_slot.max_total_work = kUnboundedWork;
  EXPECT_EQ(
      in_child(64 << 20, [&] { (void)at_limits->unlock_with_passphrase("hunter2", per_slot); }), 2);
}

TEST_F(KeySlotsTest, TheDefaultsAreWhatTheyPromise) {
  const PassphraseCost cost = default_passphrase_cost();
  const PassphraseLimits limits = default_passphrase_limits();
  EXPECT_GE(cost.time_cost, 3u);
  EXPECT_EQ(cost.memory_kib, 64u * 1024);  // RFC 9106's 64 MiB, a phone's ceiling
  EXPECT_FALSE(is_below(cost, minimum_passphrase_cost()));
  EXPECT_EQ(minimum_passphrase_cost(), (PassphraseCost{2, 19 * 1024, 1}));
  // At least four times the default work; no more than 256 MiB.
  EXPECT_GE(std::uint64_t{limits.max_time_cost} * limits.max_memory_kib,
            4 * std::uint64_t{cost.time_cost} * cost.memory_kib);
  EXPECT_LE(limits.max_memory_kib, 256u * 1024);
  EXPECT_GE(limits.max_lanes, cost.lanes);
  // In all, an unlock does at most four times the default work.
  EXPECT_EQ(limits.max_total_work, 4 * work(cost));
  EXPECT_EQ(work(cost), std::uint64_t{cost.time_cost} * cost.memory_kib);
  EXPECT_EQ((PassphraseLimits{1, 2, 3}.max_total_work), kUnboundedWork);
}

TEST_F(KeySlotsTest, IsBelowComparesTimeAndMemory) {
  const PassphraseCost target{3, 65536, 1};
  EXPECT_TRUE(is_below({2, 65536, 1}, target));
  EXPECT_TRUE(is_below({3, 65535, 1}, target));
  EXPECT_FALSE(is_below({3, 65536, 1}, target));
  EXPECT_FALSE(is_below({4, 65536, 4}, target));
}

// --- making and changing slots -----------------------------------------------------

TEST_F(KeySlotsTest, EverySlotGivesTheSameKeyAndTheFileReadsBack) {
  KeySlots set(storage_key);
  ASSERT_TRUE(set.add_passphrase(storage_key, "hunter2", floor));
  const auto code = set.add_recovery_code(storage_key);
  ASSERT_TRUE(code.has_value());
  ASSERT_TRUE(set.add_device_key(storage_key, device_key));
  const auto reread = KeySlots::from_bytes(set.to_bytes());
  ASSERT_TRUE(reread.has_value());
  EXPECT_EQ(*reread, set);
  for (const auto& key : {reread->unlock_with_passphrase("hunter2"),
                          reread->unlock_with_recovery_code(code_text(*code)),
                          reread->unlock_with_device_key(device_key)}) {
    ASSERT_TRUE(key.has_value());
    EXPECT_EQ(key->array(), storage_key);
  }
  EXPECT_EQ(set.file_size(), kKeyFileHeaderSize + kPassphraseSlotSize + 2 * kSlotSize);
}

TEST_F(KeySlotsTest, TheRefusals) {
  KeySlots set(storage_key);
  EXPECT_EQ(set.file_size(), 0u);
  EXPECT_THROW((void)set.to_bytes(), std::logic_error);

  // A storage key that does not match the set's: nothing is added.
  const Bytes32 other = testing::filled(0x5B);
  EXPECT_FALSE(set.add_passphrase(other, "hunter2", floor));
  EXPECT_FALSE(set.add_recovery_code(other).has_value());
  EXPECT_FALSE(set.add_device_key(other, device_key));
  EXPECT_EQ(set.size(), 0u);

  // What no passphrase slot is made of: the set is unchanged.
  EXPECT_THROW((void)set.add_passphrase(storage_key, "", floor), std::invalid_argument);
  for (const PassphraseCost cost : {PassphraseCost{1, floor.memory_kib, 1},
                                    PassphraseCost{floor.time_cost, floor.memory_kib - 1, 1},
                                    PassphraseCost{floor.time_cost, floor.memory_kib, 0}}) {
    EXPECT_THROW((void)set.add_passphrase(storage_key, "hunter2", cost), std::invalid_argument);
  }
  EXPECT_EQ(set.size(), 0u);

  // Eight slots, then a ninth of each kind is refused.
  for (std::size_t i = 0; i < kMaxSlots; ++i)
    ASSERT_TRUE(set.add_device_key(storage_key, device_key));
  const Bytes full = set.to_bytes();
  EXPECT_EQ(full.size(), kKeyFileHeaderSize + kMaxSlots * kSlotSize);
  EXPECT_FALSE(set.add_passphrase(storage_key, "hunter2", floor));
  EXPECT_FALSE(set.add_recovery_code(storage_key).has_value());
  EXPECT_FALSE(set.add_device_key(storage_key, device_key));
  EXPECT_EQ(set.to_bytes(), full);

  // Removing: an index out of range, and never the last slot.
  EXPECT_FALSE(set.remove(kMaxSlots));
  for (std::size_t left = kMaxSlots; left > 1; --left) ASSERT_TRUE(set.remove(0));
  EXPECT_FALSE(set.remove(0));
  EXPECT_EQ(set.size(), 1u);
}

TEST_F(KeySlotsTest, RemovingASlotKeepsTheOthersInOrder) {
  KeySlots set = read(file_named("three slots"));
  const Bytes before = set.to_bytes();
  ASSERT_TRUE(set.remove(1));  // the recovery code
  EXPECT_EQ(set.slots(), (std::vector<SlotInfo>{{SlotKind::device_key, std::nullopt},
                                                {SlotKind::passphrase, floor}}));
  const Bytes after = set.to_bytes();
  EXPECT_EQ(after.size(), before.size() - kSlotSize);
  EXPECT_FALSE(set.unlock_with_recovery_code(text(file_named("three slots")["slots"][1]["code"])));
}

TEST_F(KeySlotsTest, ChangingAPassphraseRewritesItsSlotInPlace) {
  KeySlots set(storage_key);
  ASSERT_TRUE(set.add_device_key(storage_key, device_key));
  ASSERT_TRUE(set.add_passphrase(storage_key, "old one", floor));
  ASSERT_TRUE(set.add_device_key(storage_key, testing::filled(0xD2)));
  const Bytes before = set.to_bytes();

  EXPECT_FALSE(set.change_passphrase("not it", "new one", floor));
  EXPECT_EQ(set.to_bytes(), before);
  EXPECT_THROW((void)set.change_passphrase("old one", "", floor), std::invalid_argument);
  EXPECT_EQ(set.to_bytes(), before);

  ASSERT_TRUE(set.change_passphrase("old one", "new one", floor));
  EXPECT_FALSE(set.unlock_with_passphrase("old one").has_value());
  const auto key = set.unlock_with_passphrase("new one");
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(key->array(), storage_key);
  // Only the passphrase slot's salt and seal changed; the others are as they were.
  const Bytes after = set.to_bytes();
  ASSERT_EQ(after.size(), before.size());
  const std::size_t slot = kKeyFileHeaderSize + kSlotSize;
  EXPECT_TRUE(std::equal(before.begin(), before.begin() + slot + 1, after.begin()));
  EXPECT_TRUE(std::equal(before.begin() + slot + kPassphraseSlotSize, before.end(),
                         after.begin() + slot + kPassphraseSlotSize));
}

TEST_F(KeySlotsTest, RaisingACostRewritesOnlyASlotBelowIt) {
  KeySlots set(storage_key);
  ASSERT_TRUE(set.add_passphrase(storage_key, "hunter2", floor));
  const PassphraseCost higher{floor.time_cost, floor.memory_kib + 1024, 1};
  EXPECT_FALSE(set.raise_passphrase_cost("wrong", higher));
  EXPECT_FALSE(set.raise_passphrase_cost("hunter2", floor));  // not below
  ASSERT_TRUE(set.raise_passphrase_cost("hunter2", higher));
  EXPECT_EQ(set.slots().front().cost, higher);
  EXPECT_FALSE(set.raise_passphrase_cost("hunter2", higher));
  const auto key = set.unlock_with_passphrase("hunter2");
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(key->array(), storage_key);
}

TEST_F(KeySlotsTest, TheStorageKeyIsDrawnInOneRequest) {
  const Bytes draw = from_hex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  testing::script_draws({draw});
  const StorageKey key = generate_storage_key();
  EXPECT_EQ(testing::draws_left(), 0u);
  EXPECT_EQ(Bytes(key.view().begin(), key.view().end()), draw);
}

// --- the recovery code's text -----------------------------------------------------------

TEST_F(KeySlotsTest, ARecoveryCodeIsFourteenGroupsOfFourJoinedByDashes) {
  KeySlots set(storage_key);
  const auto code = set.add_recovery_code(storage_key);
  ASSERT_TRUE(code.has_value());
  const std::string written = code_text(*code);
  ASSERT_EQ(written.size(), kRecoveryCodeLength);
  for (std::size_t i = 0; i < written.size(); ++i) {
    if (i % 5 == 4) {
      EXPECT_EQ(written[i], '-') << i;
    } else {
      EXPECT_NE(std::string_view("0123456789ABCDEFGHJKMNPQRSTVWXYZ").find(written[i]),
                std::string_view::npos)
          << i;
    }
  }
  EXPECT_TRUE(is_valid_recovery_code(written));
}

TEST_F(KeySlotsTest, RecoveryCodesAreReadAsPeopleTypeThem) {
  const KeySlots set = read(recovery_code_file());
  const std::string code = text(recovery_code_file()["slots"][0]["code"]);
  std::string lower = code, spaced = code, bare, misread = code;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (char& c : spaced) c = c == '-' ? ' ' : c;
  for (const char c : code) {
    if (c != '-') bare += c;
  }
  // What a person misreads: O for 0, I and L for 1.
  for (char& c : misread) {
    if (c == '0') c = 'O';
    if (c == '1') c = 'l';
  }
  const std::string padded = std::string(1024 - code.size(), ' ') + code;  // the longest that reads
  for (const std::string& typed : {code, lower, spaced, bare, misread, " " + code + " ", padded}) {
    EXPECT_TRUE(is_valid_recovery_code(typed)) << typed;
    EXPECT_TRUE(set.unlock_with_recovery_code(typed).has_value()) << typed;
  }
}

TEST_F(KeySlotsTest, MistypedRecoveryCodesAreToldApart) {
  const std::string code = text(recovery_code_file()["slots"][0]["code"]);
  std::string changed = code;
  changed[0] = changed[0] == 'A' ? 'B' : 'A';
  std::string with_u = code;
  with_u[0] = 'U';
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"one symbol changed", changed},
      {"a U, which is no symbol", with_u},
      {"55 symbols", code.substr(1)},
      {"57 symbols", code + "0"},
      {"another character", code.substr(0, 68) + "!"},
      {"a NUL", code.substr(0, 68) + std::string(1, '\0')},
      {"empty", ""},
      {"only dashes", std::string(69, '-')},
      {"a code among more spaces than any code needs", std::string(1024, ' ') + code},
  };
  const KeySlots set = read(recovery_code_file());
  for (const auto& [why, typed] : cases) {
    EXPECT_FALSE(is_valid_recovery_code(typed)) << why;
    EXPECT_FALSE(set.unlock_with_recovery_code(typed).has_value()) << why;
  }
}

// --- moves ------------------------------------------------------------------------------

TEST_F(KeySlotsTest, AMovedFromSetIsEmptyAndBoundToTheSameKey) {
  KeySlots source = read(device_key_file());
  const Bytes file = source.to_bytes();
  const Bytes32 check = source.key_check();
  const Bytes32 key = array_from_hex<32>(text(device_key_file()["storage_key"]));

  KeySlots constructed(std::move(source));
  EXPECT_EQ(constructed.to_bytes(), file);
  // NOLINTBEGIN(bugprone-use-after-move): the moved-from state is what is tested
  EXPECT_EQ(source.size(), 0u);
  EXPECT_EQ(source.key_check(), check);
  EXPECT_TRUE(source.add_device_key(key, device_key));

  KeySlots assigned(storage_key);
  assigned = std::move(constructed);
  EXPECT_EQ(assigned.to_bytes(), file);
  EXPECT_EQ(constructed.size(), 0u);
  EXPECT_EQ(constructed.key_check(), check);
  EXPECT_THROW((void)constructed.to_bytes(), std::logic_error);
  // NOLINTEND(bugprone-use-after-move)
}

TEST_F(KeySlotsTest, AMovedFromStorageKeyIsWiped) {
  StorageKey source(testing::filled(0x77));
  StorageKey constructed(std::move(source));
  EXPECT_EQ(constructed.array(), testing::filled(0x77));
  // NOLINTBEGIN(bugprone-use-after-move): the moved-from state is what is tested
  EXPECT_TRUE(testing::all_zero(source.view()));
  StorageKey assigned;
  assigned = std::move(constructed);
  EXPECT_EQ(assigned.array(), testing::filled(0x77));
  EXPECT_TRUE(testing::all_zero(constructed.view()));
  // NOLINTEND(bugprone-use-after-move)
}

}  // namespace
}  // namespace kestrom::keyslots
