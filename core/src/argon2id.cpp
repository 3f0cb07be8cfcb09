// Argon2id (RFC 9106): the one place that calls the libraries that compute
// it. Two libraries compute the same bytes:
//
// - libsodium's crypto_pwhash_argon2id, the faster: once sodium_init() has
//   picked its vector code, about twice as fast as libargon2 here
//   (docs/performance.md). It takes one lane, a 16-byte salt, no secret and
//   no associated data, and its memory in bytes; every slot the library
//   makes is of that kind, so it computes every derivation it can take.
// - libargon2, the reference implementation, computes the rest: slots of
//   several lanes, which a key file written elsewhere may hold, RFC 9106's
//   test vector with its secret and associated data, and any derivation that
//   libsodium refuses (it says no more than that it failed, so libargon2,
//   which says why, is asked again).
//
// Their working memory is released differently:
//
// - libargon2 takes it from the library (allocate_cbk, free_cbk): malloc,
//   wiped here before it is freed.
// - libsodium 1.0.18 maps it itself, as one private anonymous mapping of
//   m_cost KiB (mmap with MAP_POPULATE), and unmaps it without wiping it:
//   crypto_pwhash_argon2id clears it only when asked to clear the password
//   too, which it never asks. The mapping leaves the process whole with
//   munmap(2), never through the heap: nothing the process maps or
//   allocates later can read it (the kernel zeroes a page before it hands it
//   out again), but the freed pages hold the blocks, derived from the
//   passphrase, until the kernel reuses them, as swapped-out pages of either
//   library's memory would. Its heap blocks hold no secret: the record of
//   the mapping (its address and size), the block addresses of the
//   data-independent half (computed from the cost and the position only),
//   and one that is zero when freed. Its pre-hash and its final block are
//   wiped by libsodium on the stack, and the rest of what its frames held is
//   wiped here. kestrom_residue_tests looks at the mapping as it is unmapped
//   and at each of these blocks as it is freed.
//
// After each call the stack the library used, which held blocks of that
// memory, is wiped (see stack_scrub.hpp).
#include <argon2.h>
#include <sodium.h>
#include <sys/random.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <new>

#include "crypto_internal.hpp"
#include "kestrom_core/fatal.hpp"
#include "stack_scrub.hpp"

namespace kestrom::crypto::detail {

namespace {

// The working memory: the blocks that Argon2id fills are values derived from
// the password, so they are wiped on the way back.
int allocate(std::uint8_t** memory, std::size_t bytes) {
  *memory = static_cast<std::uint8_t*>(std::malloc(bytes));
  return *memory == nullptr ? ARGON2_MEMORY_ALLOCATION_ERROR : ARGON2_OK;
}

void release(std::uint8_t* memory, std::size_t bytes) {
  secure_wipe(memory, bytes);
  std::free(memory);
}

// An empty input may come as a null pointer, which libargon2 takes only with
// a length of 0; it is given one that points somewhere all the same.
std::uint8_t* input(ByteView bytes) noexcept {
  static std::uint8_t no_input = 0;
  return bytes.empty() ? &no_input : const_cast<std::uint8_t*>(bytes.data());
}

// How libsodium's Argon2id runs in this process: with its vector code, which
// only sodium_init() picks; with its portable code, which computes the same
// bytes more slowly; or not at all, when sodium_init() failed.
enum class SodiumCode : std::uint8_t { vector, portable, failed };

// sodium_code calls sodium_init() once, whether or not the application did
// (a second call does nothing). sodium_init() stirs libsodium's own random
// source, which calls getrandom(2) and retries it for as long as it says
// EAGAIN, falls back to /dev/urandom, which it keeps open, and aborts the
// process when neither works. So the source is asked first, without
// blocking, exactly as libsodium will ask it; when it does not answer,
// sodium_init() is not called and libsodium runs its portable code.
SodiumCode sodium_code() noexcept {
  static const SodiumCode code = [] {
    std::uint8_t probe[16];
    const long got = ::syscall(SYS_getrandom, probe, sizeof probe, GRND_NONBLOCK);
    secure_wipe(probe, sizeof probe);
    if (got != static_cast<long>(sizeof probe)) return SodiumCode::portable;
    return sodium_init() < 0 ? SodiumCode::failed : SodiumCode::vector;
  }();
  return code;
}

// The choice is made when the library is loaded, before the application's
// code runs: sodium_init()'s draws then come before any of the application's
// (or a test's scripted ones), and the first unlock does not pay for it.
[[gnu::constructor]] void pick_sodium_code() noexcept {
  (void)sodium_code();
}

// sodium_takes tells whether libsodium's Argon2id computes exactly this
// derivation: one lane, its 16-byte salt, no secret or associated data, and
// a cost it accepts, with the memory given in bytes as m_cost KiB exactly
// (libsodium divides it by 1024 again).
bool sodium_takes(ByteView password, ByteView salt, ByteView secret, ByteView associated,
                  const Argon2Cost& cost) noexcept {
  const std::uint64_t memory_bytes = std::uint64_t{cost.memory_kib} * 1024;
  return cost.lanes == 1 && secret.empty() && associated.empty() &&
         salt.size() == crypto_pwhash_argon2id_SALTBYTES &&
         cost.time_cost >= crypto_pwhash_argon2id_OPSLIMIT_MIN &&
         memory_bytes >= crypto_pwhash_argon2id_MEMLIMIT_MIN &&
         memory_bytes <= crypto_pwhash_argon2id_MEMLIMIT_MAX &&
         password.size() <= crypto_pwhash_argon2id_PASSWD_MAX;
}

// sodium_derive runs libsodium's Argon2id; false when libsodium fails, with
// |out| wiped.
bool sodium_derive(ByteView password, ByteView salt, const Argon2Cost& cost,
                   std::span<std::uint8_t, 32> out) {
  if (sodium_code() == SodiumCode::failed) {
    throw FatalError(FatalKind::passphrase_derivation_failed, "sodium_init failed");
  }
  static constexpr char kNoPassword = 0;
  const char* text =
      password.empty() ? &kNoPassword : reinterpret_cast<const char*>(password.data());
  const int rc = crypto_pwhash_argon2id(out.data(), out.size(), text, password.size(), salt.data(),
                                        cost.time_cost, std::size_t{cost.memory_kib} * 1024,
                                        crypto_pwhash_argon2id_ALG_ARGON2ID13);
  scrub_stack();
  if (rc == 0) return true;
  secure_wipe(out.data(), out.size());
  return false;
}

}  // namespace

void argon2id(ByteView password, ByteView salt, ByteView secret, ByteView associated,
              const Argon2Cost& cost, std::span<std::uint8_t, 32> out) {
  if (sodium_takes(password, salt, secret, associated, cost) &&
      sodium_derive(password, salt, cost, out)) {
    return;
  }
  argon2id_libargon2(password, salt, secret, associated, cost, out);
}

void argon2id_libargon2(ByteView password, ByteView salt, ByteView secret, ByteView associated,
                        const Argon2Cost& cost, std::span<std::uint8_t, 32> out) {
  argon2_context context{};
  context.out = out.data();
  context.outlen = static_cast<std::uint32_t>(out.size());
  // libargon2 reads these but does not write them: no flag to clear them is
  // set, and they stay the caller's.
  context.pwd = input(password);
  context.pwdlen = static_cast<std::uint32_t>(password.size());
  context.salt = input(salt);
  context.saltlen = static_cast<std::uint32_t>(salt.size());
  context.secret = input(secret);
  context.secretlen = static_cast<std::uint32_t>(secret.size());
  context.ad = input(associated);
  context.adlen = static_cast<std::uint32_t>(associated.size());
  context.t_cost = cost.time_cost;
  context.m_cost = cost.memory_kib;
  context.lanes = cost.lanes;
  // One thread: the threads libargon2 would start for the lanes would leave
  // their stacks, which held blocks, to the C library's cache of stacks.
  context.threads = 1;
  context.version = ARGON2_VERSION_13;
  context.allocate_cbk = allocate;
  context.free_cbk = release;
  context.flags = ARGON2_DEFAULT_FLAGS;
  const bool too_long = password.size() > ARGON2_MAX_PWD_LENGTH ||
                        secret.size() > ARGON2_MAX_SECRET ||
                        associated.size() > ARGON2_MAX_AD_LENGTH;
  const int rc = too_long ? ARGON2_PWD_TOO_LONG : argon2_ctx(&context, Argon2_id);
  scrub_stack();
  if (rc == ARGON2_OK) return;
  secure_wipe(out.data(), out.size());
  if (rc == ARGON2_MEMORY_ALLOCATION_ERROR) throw std::bad_alloc();
  throw FatalError(FatalKind::passphrase_derivation_failed, argon2_error_message(rc));
}

bool argon2id_sodium(ByteView password, ByteView salt, const Argon2Cost& cost,
                     std::span<std::uint8_t, 32> out) {
  if (sodium_takes(password, salt, {}, {}, cost)) return sodium_derive(password, salt, cost, out);
  secure_wipe(out.data(), out.size());
  return false;
}

bool argon2id_sodium_vector_code() noexcept {
  return sodium_code() == SodiumCode::vector;
}

}  // namespace kestrom::crypto::detail
