#include "random_source.hpp"

#include <dlfcn.h>
#include <elf.h>
#include <gnu/libc-version.h>
#include <link.h>
#include <pthread.h>
#include <sys/auxv.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string_view>

// What is left where. A vDSO state holds the generator's key and the part of
// its last batch not yet handed out (the vDSO wipes each byte it hands out,
// and replaces the key after each batch, so that what a state holds never
// gives away an earlier draw). The states lie in pages mapped as the kernel
// asks (MAP_DROPPABLE): never written to a core dump, never swapped, zeroed
// in a forked child, and dropped by the kernel under memory pressure, after
// which the vDSO seeds the state again. A state returned when its thread ends
// goes on to the next thread as it is: its key moves on with every batch.
// The pages stay mapped until the process ends, the library loaded or not.
// Nothing else here holds a
// random byte: the bookkeeping is pointers only, and the drawn bytes go
// straight into the caller's buffer.

namespace kestrom::crypto::detail {
namespace {

// The vDSO's getrandom: as getrandom(2), with the caller's state, and the
// error as -errno rather than -1 and errno.
using VdsoGetrandom = ssize_t (*)(void* buffer, std::size_t length, unsigned int flags, void* state,
                                  std::size_t state_size);

// What the vDSO's getrandom tells of its states, asked with no buffer, a
// length of 0 and a state size of ~0.
struct VdsoParams {
  std::uint32_t size_of_opaque_state;
  std::uint32_t mmap_prot;
  std::uint32_t mmap_flags;
  std::uint32_t reserved[13];
};

struct VdsoSymbol {
  const char* name;
  const char* version;
};

#if defined(__x86_64__)
constexpr VdsoSymbol kVdsoGetrandom{"__vdso_getrandom", "LINUX_2.6"};
#elif defined(__aarch64__)
constexpr VdsoSymbol kVdsoGetrandom{"__kernel_getrandom", "LINUX_2.6.39"};
#else
constexpr VdsoSymbol kVdsoGetrandom{nullptr, nullptr};
#endif

// Each state starts on a cache line of its own, so that no two threads
// write to one line.
constexpr std::size_t kStateAlignment = 64;

// --- the vDSO's symbol table ----------------------------------------------

// The vDSO is an ELF shared object that the kernel maps into every process
// and names in the auxiliary vector. It is the kernel's own image, so it is
// read as the kernel's tools read it (tools/testing/selftests/vDSO), with a
// check of its header only.
class VdsoImage {
 public:
  explicit VdsoImage(const std::uint8_t* base) : base_(base) {}

  // find gives the address of the function |symbol| (of its version), or
  // nullptr.
  const void* find(const VdsoSymbol& symbol) {
    if (!read_tables()) return nullptr;
    for (std::size_t i = 0; i < symbol_count_; ++i) {
      const ElfW(Sym)& sym = symbols_[i];  // st_info is laid out alike in both classes
      const unsigned type = ELF64_ST_TYPE(sym.st_info);
      const unsigned binding = ELF64_ST_BIND(sym.st_info);
      if (type != STT_FUNC || (binding != STB_GLOBAL && binding != STB_WEAK)) continue;
      if (sym.st_shndx == SHN_UNDEF || sym.st_value == 0) continue;
      if (std::strcmp(strings_ + sym.st_name, symbol.name) != 0) continue;
      if (!has_version(i, symbol.version)) continue;
      return base_ + from_address(sym.st_value);
    }
    return nullptr;
  }

 private:
  // at is what lies |offset| bytes into the image.
  template <typename T>
  [[nodiscard]] const T* at(std::size_t offset) const {
    return reinterpret_cast<const T*>(base_ + offset);
  }

  // from_address is the offset into the image of a link-time address: the
  // vDSO's addresses are those it was linked at, unrelocated.
  [[nodiscard]] std::size_t from_address(std::uintptr_t address) const { return address + bias_; }

  bool read_tables() {
    const auto* header = at<ElfW(Ehdr)>(0);
    if (std::memcmp(header->e_ident, ELFMAG, SELFMAG) != 0) return false;
    if (header->e_ident[EI_CLASS] != (sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32)) return false;
    if (header->e_phentsize != sizeof(ElfW(Phdr))) return false;
    const auto* program_headers = at<ElfW(Phdr)>(header->e_phoff);
    const ElfW(Dyn)* dynamic = nullptr;
    bool loaded = false;
    for (std::size_t i = 0; i < header->e_phnum; ++i) {
      const ElfW(Phdr)& ph = program_headers[i];
      if (ph.p_type == PT_LOAD && !loaded) {
        bias_ = ph.p_offset - ph.p_vaddr;  // modulo 2^N: an offset once an address is added
        loaded = true;
      } else if (ph.p_type == PT_DYNAMIC) {
        dynamic = at<ElfW(Dyn)>(ph.p_offset);
      }
    }
    if (!loaded || dynamic == nullptr) return false;

    const ElfW(Word)* hash = nullptr;
    const std::uint32_t* gnu_hash = nullptr;
    for (const ElfW(Dyn)* entry = dynamic; entry->d_tag != DT_NULL; ++entry) {
      const std::size_t offset = from_address(entry->d_un.d_ptr);
      switch (entry->d_tag) {
        case DT_STRTAB:
          strings_ = at<char>(offset);
          break;
        case DT_SYMTAB:
          symbols_ = at<ElfW(Sym)>(offset);
          break;
        case DT_HASH:
          hash = at<ElfW(Word)>(offset);
          break;
        case DT_GNU_HASH:
          gnu_hash = at<std::uint32_t>(offset);
          break;
        case DT_VERSYM:
          versions_ = at<ElfW(Versym)>(offset);
          break;
        case DT_VERDEF:
          definitions_ = offset;
          break;
        default:
          break;
      }
    }
    if (strings_ == nullptr || symbols_ == nullptr) return false;
    if (hash != nullptr) {
      symbol_count_ = hash[1];  // nchain: one entry per symbol
    } else if (gnu_hash != nullptr) {
      symbol_count_ = count_from_gnu_hash(gnu_hash);
    } else {
      return false;
    }
    return true;
  }

  // count_from_gnu_hash is the number of symbols a GNU hash table covers:
  // one past the last symbol of its longest-reaching chain.
  static std::size_t count_from_gnu_hash(const std::uint32_t* table) {
    const std::uint32_t buckets = table[0];
    const std::uint32_t first_hashed = table[1];
    const std::uint32_t bloom_words = table[2];
    const std::uint32_t* bucket = table + 4 + bloom_words * (sizeof(ElfW(Addr)) / 4);
    const std::uint32_t* chain = bucket + buckets;
    std::uint32_t last = 0;
    for (std::uint32_t i = 0; i < buckets; ++i) last = bucket[i] > last ? bucket[i] : last;
    if (last < first_hashed) return first_hashed;
    while ((chain[last - first_hashed] & 1) == 0) ++last;
    return std::size_t{last} + 1;
  }

  // has_version tells whether symbol |index| is of |version|. An image
  // without version tables has every symbol of every version.
  [[nodiscard]] bool has_version(std::size_t index, const char* version) const {
    if (versions_ == nullptr || definitions_ == 0) return true;
    const unsigned wanted = versions_[index] & 0x7fff;
    std::size_t offset = definitions_;
    for (;;) {
      const auto* definition = at<ElfW(Verdef)>(offset);
      if ((definition->vd_flags & VER_FLG_BASE) == 0 && (definition->vd_ndx & 0x7fff) == wanted) {
        const auto* aux = at<ElfW(Verdaux)>(offset + definition->vd_aux);
        return std::strcmp(strings_ + aux->vda_name, version) == 0;
      }
      if (definition->vd_next == 0) return false;
      offset += definition->vd_next;
    }
  }

  const std::uint8_t* base_;
  std::uintptr_t bias_ = 0;
  const char* strings_ = nullptr;
  const ElfW(Sym) * symbols_ = nullptr;
  const ElfW(Versym) * versions_ = nullptr;
  std::size_t definitions_ = 0;
  std::size_t symbol_count_ = 0;
};

// --- choosing the path ------------------------------------------------------

// libc_uses_vdso tells whether the C library's getrandom(3) draws from the
// vDSO's generator itself: glibc does from 2.41 on.
bool libc_uses_vdso() {
  const std::string_view version = gnu_get_libc_version();  // "2.36"
  std::size_t at = 0;
  const auto number = [&] {
    unsigned value = 0;
    const std::size_t start = at;
    while (at < version.size() && at - start < 4 && version[at] >= '0' && version[at] <= '9') {
      value = value * 10 + static_cast<unsigned>(version[at++] - '0');
    }
    return at > start ? value : ~0U;
  };
  const unsigned major = number();
  if (major == ~0U || at == version.size() || version[at++] != '.') return false;
  const unsigned minor = number();
  if (minor == ~0U) return false;
  return major > 2 || (major == 2 && minor >= 41);
}

// getrandom_is_libcs tells whether the getrandom this library calls is the
// C library's own, or a sanitizer's interceptor, which passes each call on
// to it. Anything else (a program's own, a preloaded library's) is someone
// else's source, which every draw then goes to.
bool getrandom_is_libcs() {
  const auto bound = reinterpret_cast<void*>(&::getrandom);
  bool own = false;
  if (void* libc = dlopen("libc.so.6", RTLD_NOLOAD | RTLD_LAZY); libc != nullptr) {
    own = dlsym(libc, "getrandom") == bound;
    dlclose(libc);
  }
  return own || dlsym(RTLD_DEFAULT, "__interceptor_getrandom") == bound;
}

struct Source {
  VdsoGetrandom vdso = nullptr;
  VdsoParams params{};
  std::size_t page_size = 0;
  const char* fallback_reason = nullptr;
};

void register_fork_handlers();

Source choose_source() noexcept {
  Source source;
  const auto fallback = [&source](const char* reason) {
    source.vdso = nullptr;
    source.fallback_reason = reason;
    return source;
  };
#if defined(__has_feature)
#if __has_feature(memory_sanitizer)
  return fallback("MemorySanitizer does not see what the vDSO writes");
#endif
#endif
  if (kVdsoGetrandom.name == nullptr) return fallback("no vDSO generator on this architecture");
  // NOLINTNEXTLINE(concurrency-mt-unsafe): read once, as the library is loaded
  if (const char* forced = std::getenv("KESTROM_RANDOM_SYSCALL");
      forced != nullptr && std::strcmp(forced, "1") == 0) {
    return fallback("KESTROM_RANDOM_SYSCALL=1");
  }
  if (!getrandom_is_libcs()) return fallback("getrandom is not the C library's own");
  if (libc_uses_vdso()) return fallback("the C library uses the vDSO itself");
  const unsigned long base = getauxval(AT_SYSINFO_EHDR);
  if (base == 0) return fallback("no vDSO");
  // NOLINTNEXTLINE(performance-no-int-to-ptr): the auxiliary vector gives the image as a number
  VdsoImage image(reinterpret_cast<const std::uint8_t*>(base));
  source.vdso = reinterpret_cast<VdsoGetrandom>(const_cast<void*>(image.find(kVdsoGetrandom)));
  if (source.vdso == nullptr) return fallback("no getrandom in the vDSO");
  if (source.vdso(nullptr, 0, 0, &source.params, ~std::size_t{0}) != 0) {
    return fallback("the vDSO gave no state parameters");
  }
  const long page = sysconf(_SC_PAGESIZE);
  if (page <= 0) return fallback("no page size");
  source.page_size = static_cast<std::size_t>(page);
  const std::size_t state = source.params.size_of_opaque_state;
  if (state == 0 || state > source.page_size) return fallback("a vDSO state that fits no page");
  register_fork_handlers();
  return source;
}

// source is chosen once, when the library is loaded (below) or at its first
// draw, whichever comes first.
const Source& source() noexcept {
  static const Source chosen = choose_source();
  return chosen;
}

// --- the states ---------------------------------------------------------------

// block_signals keeps every signal from this thread until restore_signals,
// so that no signal handler that draws can run while this thread holds the
// pool's lock.
void block_signals(sigset_t& saved) {
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &saved);
}
void restore_signals(const sigset_t& saved) {
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
}

class SignalsBlocked {
 public:
  SignalsBlocked() { block_signals(saved_); }
  ~SignalsBlocked() { restore_signals(saved_); }
  SignalsBlocked(const SignalsBlocked&) = delete;
  SignalsBlocked& operator=(const SignalsBlocked&) = delete;
  SignalsBlocked(SignalsBlocked&&) = delete;
  SignalsBlocked& operator=(SignalsBlocked&&) = delete;

 private:
  sigset_t saved_{};
};

// The signal mask of a thread that forks, from the first fork handler to
// the last, which run in that thread.
thread_local sigset_t mask_before_fork;

// StatePool maps states and hands them out, one to a thread. Pages of
// states are never unmapped: a state is returned to the pool when its
// thread ends, and handed out again. Its lists (every state, and the free
// ones) lie in pages of their own, mapped as they grow, so that the pool
// takes nothing from the heap, and returning a state never needs memory.
// It is constant-initialised and never destroyed: a thread may still end,
// and return its state, after the process's static objects are gone.
class StatePool {
 public:
  // acquire gives a free state, mapping more where none is free; nullptr
  // when no memory can be had.
  void* acquire(const Source& source) noexcept {
    const SignalsBlocked blocked;
    pthread_mutex_lock(&lock_);
    if (free_count_ == 0) map_more(source);
    void* const state = free_count_ > 0 ? free_[--free_count_] : nullptr;
    pthread_mutex_unlock(&lock_);
    return state;
  }

  void release(void* state) noexcept {
    const SignalsBlocked blocked;
    pthread_mutex_lock(&lock_);
    free_[free_count_++] = state;  // the list has room for every state mapped
    pthread_mutex_unlock(&lock_);
  }

  random_source_testing::StateCounts counts() noexcept {
    const SignalsBlocked blocked;
    pthread_mutex_lock(&lock_);
    const random_source_testing::StateCounts counts{mapped_, mapped_ - free_count_};
    pthread_mutex_unlock(&lock_);
    return counts;
  }

  // Around fork(): the lock is held across it, so that the child's lists
  // are whole; in the child only the forking thread is left, and every
  // state but its own is free again.
  void before_fork() noexcept {
    block_signals(mask_before_fork);
    pthread_mutex_lock(&lock_);
  }
  void after_fork_in_parent() noexcept {
    pthread_mutex_unlock(&lock_);
    restore_signals(mask_before_fork);
  }
  void after_fork_in_child(const void* kept) noexcept {
    free_count_ = 0;
    for (std::size_t i = 0; i < mapped_; ++i) {
      if (all_[i] != kept) free_[free_count_++] = all_[i];
    }
    pthread_mutex_unlock(&lock_);
    restore_signals(mask_before_fork);
  }

 private:
  // map_more maps enough pages for a state per processor (at least a page),
  // no state across the end of a page, after making room in the lists.
  // Called with the lock held; maps nothing when memory runs out.
  void map_more(const Source& source) noexcept {
    const std::size_t page = source.page_size;
    const std::size_t stride = (source.params.size_of_opaque_state + kStateAlignment - 1) /
                               kStateAlignment * kStateAlignment;
    const std::size_t per_page = stride <= page ? page / stride : 1;
    const long processors = sysconf(_SC_NPROCESSORS_ONLN);
    const std::size_t wanted = processors > 0 ? static_cast<std::size_t>(processors) : 1;
    const std::size_t pages = (wanted + per_page - 1) / per_page;
    const std::size_t count = pages * per_page;
    if (mapped_ + count > capacity_ && !grow_lists(mapped_ + count, page)) return;
    void* const block = mmap(nullptr, pages * page, static_cast<int>(source.params.mmap_prot),
                             static_cast<int>(source.params.mmap_flags), -1, 0);
    if (block == MAP_FAILED) return;
    auto* const first = static_cast<std::uint8_t*>(block);
    for (std::size_t p = 0; p < pages; ++p) {
      for (std::size_t i = 0; i < per_page; ++i) {
        void* const state = first + p * page + i * stride;
        all_[mapped_++] = state;
        free_[free_count_++] = state;
      }
    }
  }

  // grow_lists makes room in both lists for |needed| states at least.
  bool grow_lists(std::size_t needed, std::size_t page) noexcept {
    const std::size_t wanted = needed > 2 * capacity_ ? needed : 2 * capacity_;
    const std::size_t bytes = (2 * wanted * sizeof(void*) + page - 1) / page * page;
    void* const lists =
        mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (lists == MAP_FAILED) return false;
    const std::size_t capacity = bytes / (2 * sizeof(void*));
    auto** const all = static_cast<void**>(lists);
    auto** const free_list = all + capacity;
    if (capacity_ > 0) {
      std::memcpy(all, all_, mapped_ * sizeof(void*));
      std::memcpy(free_list, free_, free_count_ * sizeof(void*));
      munmap(all_, 2 * capacity_ * sizeof(void*));
    }
    all_ = all;
    free_ = free_list;
    capacity_ = capacity;
    return true;
  }

  pthread_mutex_t lock_ = PTHREAD_MUTEX_INITIALIZER;
  void** all_ = nullptr;
  void** free_ = nullptr;
  std::size_t mapped_ = 0;
  std::size_t free_count_ = 0;
  std::size_t capacity_ = 0;
};

constinit StatePool state_pool;

StatePool& pool() {
  return state_pool;
}

// What each thread keeps: trivial, so that a signal handler may look at it.
struct ThreadSlot {
  void* state = nullptr;
  std::atomic<bool> drawing{false};
  bool ended = false;  // its state was returned: draws from now on take the system call
  bool system_call_only = false;
  bool returner_registered = false;
  random_source_testing::ThreadDraws draws;
};
thread_local constinit ThreadSlot slot;

// Returner gives the thread's state back to the pool when the thread ends.
// A thread_local's destructor is run by the C++ runtime, which keeps the
// library loaded until it has run in every thread; a pthread key's would
// be called into an unloaded library.
struct Returner {
  Returner() = default;
  Returner(const Returner&) = delete;
  Returner& operator=(const Returner&) = delete;
  Returner(Returner&&) = delete;
  Returner& operator=(Returner&&) = delete;
  ~Returner() {
    slot.drawing.store(true, std::memory_order_relaxed);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    slot.ended = true;
    if (slot.state != nullptr) {
      pool().release(slot.state);
      slot.state = nullptr;
    }
    std::atomic_signal_fence(std::memory_order_seq_cst);
    slot.drawing.store(false, std::memory_order_relaxed);
  }
  // arm makes the runtime register the destructor for this thread: the
  // first use of a thread_local does.
  void arm() { armed = true; }
  bool armed = false;
};
thread_local Returner returner;

// kRegistrationRoom is the heap memory that must be at hand before a
// thread's destructor is registered: glibc takes a small block from the
// heap for it, and ends the process when it cannot have one. A thread
// registers only once a block of this size could be had and given back,
// which leaves the heap room for that small block; where none could be
// had, the thread draws through the system call until one can.
constexpr std::size_t kRegistrationRoom = 4096;

// take_state gives the thread a state, returned when the thread ends;
// nullptr when there is no memory for it, and the draw takes the system
// call.
void* take_state(const Source& chosen) noexcept {
  if (!slot.returner_registered) {
    // calloc: the block goes back to the heap zeroed, holding nothing of
    // what an earlier owner left in it.
    void* const room = std::calloc(1, kRegistrationRoom);
    if (room == nullptr) return nullptr;
    std::free(room);
    returner.arm();
    slot.returner_registered = true;
  }
  return pool().acquire(chosen);
}

void register_fork_handlers() {
  pthread_atfork([] { pool().before_fork(); }, [] { pool().after_fork_in_parent(); },
                 [] { pool().after_fork_in_child(slot.state); });
}

std::atomic<void (*)()> inside_draw{nullptr};

ssize_t draw_by_system_call(std::span<std::uint8_t> out) noexcept {
  ++slot.draws.system_call;
  const ssize_t got = ::getrandom(out.data(), out.size(), 0);
  return got < 0 ? -static_cast<ssize_t>(errno) : got;
}

// The source is chosen as the library is loaded, so that the first draw,
// wherever it is made from, finds it chosen.
[[maybe_unused]] const bool chosen_at_load = (source(), true);

}  // namespace

ssize_t draw_random(std::span<std::uint8_t> out) noexcept {
  // A signal handler that draws while this thread is drawing takes the
  // system call: the state, and the pool, are the interrupted draw's.
  if (slot.drawing.load(std::memory_order_relaxed)) return draw_by_system_call(out);
  slot.drawing.store(true, std::memory_order_relaxed);
  std::atomic_signal_fence(std::memory_order_seq_cst);
  if (auto* const hook = inside_draw.load(std::memory_order_relaxed)) hook();

  const Source& chosen = source();
  ssize_t got = 0;
  const bool vdso = chosen.vdso != nullptr && !slot.ended && !slot.system_call_only;
  if (vdso && slot.state == nullptr) slot.state = take_state(chosen);
  if (vdso && slot.state != nullptr) {
    ++slot.draws.vdso;
    if (!out.empty()) {
      got = chosen.vdso(out.data(), out.size(), 0, slot.state, chosen.params.size_of_opaque_state);
    }
  } else {
    got = draw_by_system_call(out);
  }

  std::atomic_signal_fence(std::memory_order_seq_cst);
  slot.drawing.store(false, std::memory_order_relaxed);
  return got;
}

namespace random_source_testing {

Path path() noexcept {
  return source().vdso != nullptr ? Path::vdso : Path::system_call;
}

const char* fallback_reason() noexcept {
  return source().fallback_reason;
}

const void* vdso_function() noexcept {
  return reinterpret_cast<const void*>(source().vdso);
}

const void* find_in_image(const std::uint8_t* image, const char* name,
                          const char* version) noexcept {
  return VdsoImage(image).find(VdsoSymbol{name, version});
}

std::size_t state_size() noexcept {
  return source().vdso != nullptr ? source().params.size_of_opaque_state : 0;
}

const void* thread_state() noexcept {
  return slot.state;
}

ThreadDraws thread_draws() noexcept {
  return slot.draws;
}

StateCounts state_counts() noexcept {
  if (source().vdso == nullptr) return {};
  return pool().counts();
}

void set_system_call_only(bool only) noexcept {
  slot.system_call_only = only;
}

void set_inside_draw(void (*hook)()) noexcept {
  inside_draw.store(hook, std::memory_order_relaxed);
}

}  // namespace random_source_testing
}  // namespace kestrom::crypto::detail
