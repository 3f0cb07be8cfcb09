// The random source's two paths (random_source.hpp): the vDSO's generator,
// with a state per thread, where the kernel has one, and the system call
// otherwise. CTest runs this program twice: as it comes, and with
// KESTROM_RANDOM_SYSCALL=1, which asks for the system call; every case
// checks the path it expects from the environment (random_paths.hpp).
#include <dlfcn.h>
#include <elf.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <barrier>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "crypto_internal.hpp"
#include "random_paths.hpp"
#include "random_source.hpp"

namespace kestrom {
namespace {

namespace source = crypto::detail::random_source_testing;
using testing::expected_path;
using Draw = std::array<std::uint8_t, 32>;

Draw draw() {
  Draw out{};
  crypto::detail::fill_random(out);
  return out;
}

TEST(RandomPath, IsTheVdsoWhereTheKernelHasOneAndTheSystemCallWhereAsked) {
  const source::Path expected = expected_path();
  ASSERT_EQ(source::path(), expected)
      << "fallback reason: " << (source::fallback_reason() ? source::fallback_reason() : "none");
  const source::ThreadDraws before = source::thread_draws();
  (void)draw();
  const source::ThreadDraws after = source::thread_draws();
  if (expected == source::Path::vdso) {
    EXPECT_EQ(source::fallback_reason(), nullptr);
    EXPECT_EQ(source::vdso_function(), testing::kernel_vdso_getrandom())
        << "the symbol table walk found another function than the dynamic linker";
    EXPECT_EQ(after.vdso, before.vdso + 1);
    EXPECT_EQ(after.system_call, before.system_call);
    EXPECT_NE(source::thread_state(), nullptr);
  } else {
    EXPECT_EQ(source::vdso_function(), nullptr);
    EXPECT_EQ(after.system_call, before.system_call + 1);
    EXPECT_EQ(after.vdso, before.vdso);
    EXPECT_EQ(source::thread_state(), nullptr);
    EXPECT_EQ(source::state_counts().mapped, 0u);
    if (testing::forced_system_call()) {
      EXPECT_STREQ(source::fallback_reason(), "KESTROM_RANDOM_SYSCALL=1");
    }
  }
}

// defined_functions lists the functions an ELF file defines, with their
// addresses, read from its section headers' dynamic symbol table: another
// way into the file than the walk's, which takes the dynamic section and its
// hash table.
std::vector<std::pair<std::string, std::uintptr_t>> defined_functions(
    const std::vector<std::uint8_t>& image) {
  std::vector<std::pair<std::string, std::uintptr_t>> functions;
  const auto* header = reinterpret_cast<const Elf64_Ehdr*>(image.data());
  const auto* sections = reinterpret_cast<const Elf64_Shdr*>(image.data() + header->e_shoff);
  for (std::size_t i = 0; i < header->e_shnum; ++i) {
    if (sections[i].sh_type != SHT_DYNSYM) continue;
    const auto* symbols = reinterpret_cast<const Elf64_Sym*>(image.data() + sections[i].sh_offset);
    const char* names =
        reinterpret_cast<const char*>(image.data() + sections[sections[i].sh_link].sh_offset);
    for (std::size_t n = 0; n < sections[i].sh_size / sizeof(Elf64_Sym); ++n) {
      if (ELF64_ST_TYPE(symbols[n].st_info) == STT_FUNC && symbols[n].st_shndx != SHN_UNDEF) {
        functions.emplace_back(names + symbols[n].st_name, symbols[n].st_value);
      }
    }
  }
  return functions;
}

// The symbol table walk that finds the vDSO's function, over a library's
// file as it lies on disk: nettle's, which has a GNU hash table only (this
// kernel's vDSO has both kinds, and the walk takes the classic one), and
// two versions. Each function it defines is found of its own version at its
// address, and not of the other; one is where the dynamic linker put it.
TEST(RandomPath, TheSymbolTableWalkFindsEachFunctionByNameAndVersion) {
  void* const loaded = dlsym(RTLD_DEFAULT, "nettle_sha256_init");
  Dl_info info{};
  ASSERT_NE(loaded, nullptr);
  ASSERT_NE(dladdr(loaded, &info), 0);
  std::ifstream file(info.dli_fname, std::ios::binary);
  const std::vector<std::uint8_t> image((std::istreambuf_iterator<char>(file)),
                                        std::istreambuf_iterator<char>());
  ASSERT_GT(image.size(), sizeof(Elf64_Ehdr)) << info.dli_fname;
  const auto offset_of = [&](const std::string& name, const char* version) -> std::ptrdiff_t {
    const void* found = source::find_in_image(image.data(), name.c_str(), version);
    return found == nullptr ? -1 : static_cast<const std::uint8_t*>(found) - image.data();
  };

  EXPECT_EQ(
      offset_of("nettle_sha256_init", "NETTLE_8"),
      static_cast<const std::uint8_t*>(loaded) - static_cast<const std::uint8_t*>(info.dli_fbase));
  const auto functions = defined_functions(image);
  ASSERT_GT(functions.size(), 100u);
  std::size_t of_each[2] = {0, 0};
  for (const auto& [name, address] : functions) {
    const std::ptrdiff_t public_one = offset_of(name, "NETTLE_8");
    const std::ptrdiff_t internal_one = offset_of(name, "NETTLE_INTERNAL_8_6");
    EXPECT_NE(public_one == -1, internal_one == -1) << name << ": of exactly one version";
    EXPECT_EQ(std::max(public_one, internal_one), static_cast<std::ptrdiff_t>(address)) << name;
    ++of_each[public_one == -1 ? 1 : 0];
  }
  EXPECT_GT(of_each[0], 0u);
  EXPECT_GT(of_each[1], 0u);
  EXPECT_EQ(offset_of("nettle_sha256_ini", "NETTLE_8"), -1) << "a prefix of a name";
  EXPECT_EQ(offset_of("memcpy", "GLIBC_2.14"), -1) << "a function it imports";
  const std::vector<std::uint8_t> not_elf(4096, 0x7F);
  EXPECT_EQ(source::find_in_image(not_elf.data(), "nettle_sha256_init", "NETTLE_8"), nullptr);
}

// Every size is filled whole, with bytes of its own; no two draws agree.
// The sizes cross the vDSO's batch of random bytes (a ChaCha20 block and a
// half) and the 256 bytes the system call never cuts short.
TEST(RandomPath, EachDrawFillsItsWholeBufferWithNewBytes) {
  for (const std::size_t size :
       std::initializer_list<std::size_t>{1, 16, 32, 95, 96, 97, 256, 4096}) {
    SCOPED_TRACE(size);
    std::vector<std::uint8_t> first(size + 1, 0xEE);
    std::vector<std::uint8_t> second(size + 1, 0xEE);
    EXPECT_EQ(crypto::detail::draw_random(std::span(first).first(size)),
              static_cast<ssize_t>(size));
    EXPECT_EQ(crypto::detail::draw_random(std::span(second).first(size)),
              static_cast<ssize_t>(size));
    EXPECT_EQ(first.back(), 0xEE) << "wrote past the end";
    if (size >= 16) {
      EXPECT_NE(first, second);
      // Not all of a buffer left as it was: 16 bytes of 0xEE by chance is
      // a 2^-128 event.
      EXPECT_FALSE(std::all_of(first.begin(), first.end() - 1, [](auto b) { return b == 0xEE; }));
    }
  }
  std::uint8_t untouched = 0x11;
  EXPECT_EQ(crypto::detail::draw_random(std::span(&untouched, 0)), 0);
  EXPECT_EQ(untouched, 0x11);
}

// A forked child must not draw what its parent draws: the vDSO's state is
// copied by fork(), and only its pages' wiping makes the child's state seed
// itself again. In the child, only the forking thread is left, and every
// state but its own is free again.
TEST(RandomPath, AForkedChildDrawsOtherBytesThanItsParent) {
  (void)draw();  // this thread's state is seeded before the fork
  // A second thread holds a state across the fork.
  std::barrier holding(2);
  std::barrier done(2);
  std::thread holder([&] {
    (void)draw();
    holding.arrive_and_wait();
    done.arrive_and_wait();
  });
  holding.arrive_and_wait();
  const source::StateCounts parent_counts = source::state_counts();
  const void* parent_state = source::thread_state();

  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    struct {
      Draw bytes;
      source::StateCounts counts;
      const void* state;
      std::uint64_t vdso_draws;
    } report{};
    const std::uint64_t vdso_before = source::thread_draws().vdso;
    report.counts = source::state_counts();
    report.bytes = draw();
    report.state = source::thread_state();
    report.vdso_draws = source::thread_draws().vdso - vdso_before;
    _exit(write(fds[1], &report, sizeof report) == sizeof report ? 0 : 1);
  }
  close(fds[1]);
  const Draw parent_bytes = draw();
  struct {
    Draw bytes;
    source::StateCounts counts;
    const void* state;
    std::uint64_t vdso_draws;
  } report{};
  const ssize_t got = read(fds[0], &report, sizeof report);
  close(fds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  done.arrive_and_wait();
  holder.join();
  ASSERT_EQ(got, static_cast<ssize_t>(sizeof report));
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  EXPECT_NE(report.bytes, parent_bytes);
  EXPECT_EQ(report.state, parent_state) << "the child keeps its thread's state";
  EXPECT_EQ(report.counts.mapped, parent_counts.mapped);
  if (expected_path() == source::Path::vdso) {
    EXPECT_EQ(parent_counts.held, 2u) << "this thread's and the holder's";
    EXPECT_EQ(report.counts.held, 1u) << "the holder's state is free in the child";
    EXPECT_EQ(report.vdso_draws, 1u);
  } else {
    EXPECT_EQ(report.counts.held, 0u);
    EXPECT_EQ(report.vdso_draws, 0u);
  }
}

// Threads drawing at once each hold a state of their own; a thread that
// ends returns its state, which the next thread is given: the states mapped
// do not grow with the threads started, only with those alive at once.
TEST(RandomPath, ThreadsHoldAStateEachAndReturnItWhenTheyEnd) {
  constexpr std::size_t kThreads = 24;
  constexpr int kDrawsEach = 200;
  (void)draw();
  const source::StateCounts start = source::state_counts();

  // run_wave starts kThreads threads that draw at once, and gives each
  // one's state and first draw, taken while all of them are alive, and the
  // counts seen then.
  struct Wave {
    std::vector<const void*> states;
    std::vector<Draw> first_draws;
    source::StateCounts counts_while_alive;
  };
  const auto run_wave = [&] {
    Wave wave;
    wave.states.resize(kThreads);
    wave.first_draws.resize(kThreads);
    std::barrier all_drawn(kThreads + 1);
    std::barrier counted(kThreads + 1);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        wave.first_draws[i] = draw();
        for (int n = 1; n < kDrawsEach; ++n) (void)draw();
        wave.states[i] = source::thread_state();
        all_drawn.arrive_and_wait();
        counted.arrive_and_wait();
      });
    }
    all_drawn.arrive_and_wait();
    wave.counts_while_alive = source::state_counts();
    counted.arrive_and_wait();
    for (std::thread& thread : threads) thread.join();
    return wave;
  };

  const Wave first = run_wave();
  const source::StateCounts after_first = source::state_counts();
  const Wave second = run_wave();
  const source::StateCounts after_second = source::state_counts();

  for (const Wave* wave : {&first, &second}) {
    EXPECT_EQ(std::set<Draw>(wave->first_draws.begin(), wave->first_draws.end()).size(), kThreads)
        << "two threads drew the same bytes";
  }
  if (expected_path() != source::Path::vdso) {
    for (const void* state : first.states) EXPECT_EQ(state, nullptr);
    EXPECT_EQ(after_second.mapped, 0u);
    return;
  }
  for (const Wave* wave : {&first, &second}) {
    const std::set<const void*> distinct(wave->states.begin(), wave->states.end());
    EXPECT_EQ(distinct.size(), kThreads) << "a state was held by two threads at once";
    EXPECT_EQ(distinct.count(nullptr), 0u);
    EXPECT_EQ(distinct.count(source::thread_state()), 0u) << "this thread's state was handed out";
    EXPECT_EQ(wave->counts_while_alive.held, start.held + kThreads);
  }
  EXPECT_EQ(after_first.held, start.held) << "every ended thread returned its state";
  EXPECT_EQ(after_second.held, start.held);
  EXPECT_EQ(after_second.mapped, after_first.mapped) << "the second wave took returned states";
  const std::set<const void*> returned(first.states.begin(), first.states.end());
  for (const void* state : second.states) EXPECT_EQ(returned.count(state), 1u);
}

// A signal handler that draws while its thread is in the middle of a draw
// takes the system call, and both draws are whole.
ssize_t handler_result = 0;
source::ThreadDraws handler_before;
source::ThreadDraws handler_after;
std::array<std::uint8_t, 16> handler_bytes{};

void draw_in_handler(int) {
  handler_before = source::thread_draws();
  handler_result = crypto::detail::draw_random(handler_bytes);
  handler_after = source::thread_draws();
}

TEST(RandomPath, ADrawFromASignalHandlerInsideADrawTakesTheSystemCall) {
  struct sigaction action {};
  action.sa_handler = draw_in_handler;
  struct sigaction previous {};
  ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);
  (void)draw();
  const source::ThreadDraws before = source::thread_draws();
  source::set_inside_draw([] {
    source::set_inside_draw(nullptr);  // once: the handler's own draw is not interrupted
    raise(SIGUSR1);
  });
  const Draw outer = draw();
  const source::ThreadDraws after = source::thread_draws();
  sigaction(SIGUSR1, &previous, nullptr);

  EXPECT_EQ(handler_result, 16);
  EXPECT_NE(handler_bytes, decltype(handler_bytes){});
  EXPECT_EQ(handler_after.system_call, handler_before.system_call + 1);
  EXPECT_EQ(handler_after.vdso, handler_before.vdso);
  EXPECT_NE(outer, Draw{});
  if (expected_path() == source::Path::vdso) {
    EXPECT_EQ(after.vdso, before.vdso + 1) << "the interrupted draw went on through the vDSO";
    EXPECT_EQ(after.system_call, before.system_call + 1) << "the handler's";
  } else {
    EXPECT_EQ(after.system_call, before.system_call + 2);
  }
}

// mapping_flags gives the VmFlags of the mapping that holds |address|, and
// its permissions, from /proc/self/smaps.
std::pair<std::string, std::string> mapping_flags(const void* address) {
  std::ifstream smaps("/proc/self/smaps");
  const auto wanted = reinterpret_cast<std::uintptr_t>(address);
  bool inside = false;
  std::string permissions;
  for (std::string line; std::getline(smaps, line);) {
    std::uintptr_t start = 0;
    std::uintptr_t end = 0;
    char dash = 0;
    std::istringstream fields(line);
    if (line.find(':') == std::string::npos || line.find(':') > line.find(' ')) {
      if (fields >> std::hex >> start >> dash >> end && dash == '-') {
        inside = start <= wanted && wanted < end;
        fields >> permissions;
        continue;
      }
    }
    if (inside && line.rfind("VmFlags:", 0) == 0) return {permissions, line.substr(8) + " "};
  }
  return {};
}

// The states hold the generator's key: their pages are left out of a core
// dump (dd) and wiped in a forked child (wf), as MAP_DROPPABLE makes them.
TEST(RandomPath, AStateLiesInAMappingLeftOutOfCoreDumpsAndWipedOnFork) {
  if (expected_path() != source::Path::vdso) GTEST_SKIP() << testing::why_no_vdso();
  (void)draw();
  const void* state = source::thread_state();
  ASSERT_NE(state, nullptr);
  const auto [permissions, flags] = mapping_flags(state);
  ASSERT_FALSE(flags.empty()) << "no mapping in /proc/self/smaps holds the state";
  EXPECT_EQ(permissions, "rw-p");
  EXPECT_NE(flags.find(" dd "), std::string::npos) << flags;
  EXPECT_NE(flags.find(" wf "), std::string::npos) << flags;
  // Each state starts a cache line, and none lies across the end of a page.
  const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  const auto offset = reinterpret_cast<std::uintptr_t>(state) % page;
  EXPECT_EQ(offset % 64, 0u);
  EXPECT_LE(offset + source::state_size(), page);
}

}  // namespace
}  // namespace kestrom
