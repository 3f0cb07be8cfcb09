// Argon2id (RFC 9106): the one place that calls the libraries that compute
// it. libargon2, the reference implementation, computes every derivation of
// the library: it takes any number of lanes, so it opens a key file that
// another implementation wrote with several, and it lets the library give
// it the working memory, which is wiped here before it is freed. libsodium's
// crypto_pwhash, which takes one lane only, is kept as the benchmark's other
// candidate (docs/performance.md). After each call the stack the library
// used, which held blocks of that memory, is wiped (see stack_scrub.hpp).
#include <argon2.h>
#include <sodium.h>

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

}  // namespace

void argon2id(ByteView password, ByteView salt, ByteView secret, ByteView associated,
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
                        secret.size() > ARGON2_MAX_SECRET || associated.size() > ARGON2_MAX_AD_LENGTH;
  const int rc = too_long ? ARGON2_PWD_TOO_LONG : argon2_ctx(&context, Argon2_id);
  scrub_stack();
  if (rc == ARGON2_OK) return;
  secure_wipe(out.data(), out.size());
  if (rc == ARGON2_MEMORY_ALLOCATION_ERROR) throw std::bad_alloc();
  throw FatalError(FatalKind::passphrase_derivation_failed, argon2_error_message(rc));
}

bool argon2id_sodium(ByteView password, ByteView salt, const Argon2Cost& cost,
                     std::span<std::uint8_t, 32> out) {
  if (cost.lanes != 1 || salt.size() != crypto_pwhash_SALTBYTES) return false;
  static constexpr char kNoPassword = 0;
  const char* text =
      password.empty() ? &kNoPassword : reinterpret_cast<const char*>(password.data());
  const int rc = crypto_pwhash(out.data(), out.size(), text, password.size(), salt.data(),
                               cost.time_cost, std::size_t{cost.memory_kib} * 1024,
                               crypto_pwhash_ALG_ARGON2ID13);
  scrub_stack();
  return rc == 0;
}

}  // namespace kestrom::crypto::detail
