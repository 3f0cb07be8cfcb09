// A table of cases for testing the runner: cases that pass, fail in each way
// a check can fail, throw, write to the standard streams, or are ignored.
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <iostream>
#include <mutex>
#include <optional>
#include <vector>

#include "checkrun/checkrun.hpp"
#include "kestrom_core/fatal.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Builds a compile-time table of case descriptors and passes it, with the command line, to
// checkrun::run from main. SAMPLE turns each case function into a descriptor named after the
// function itself. expecting and the kIgnored lambda then change flags on copies of those
// descriptors. kTable points at kCases in the same order. The two rendezvous cases share one
// static counter, so they pass only when both run at the same time in the same process.
void passes() {}
void passes_with_output() {
  std::cout << "hello from a passing case\n";
}
void fails_condition() {
  REQUIRE(1 + 1 == 3);
}
void fails_condition_with_message() {
  REQUIRE_MSG(false, "the custom message");
}
void fails_equality() {
  REQUIRE_EQ((Bytes{1, 2, 3}), (Bytes{1, 2, 4}));
}
void fails_equality_with_message() {
  REQUIRE_EQ_MSG(std::optional<Bytes>(), std::optional<Bytes>(Bytes{7}), "values differ");
}
void fails_inequality() {
  REQUIRE_NE(5, 5);
}
void fails_presence() {
  (void)REQUIRE_SOME(std::optional<int>(), "a value was expected");
}
void fails_with_output() {
  std::cout << "output before the failure\n";
  REQUIRE(false);
}
// fails_with_every_stream writes to each standard stream in turn, partial
// lines too, then fails.
void fails_with_every_stream() {
  std::cout << "out 1, ";
  std::cerr << "err 2, ";
  std::cout << "out 3\n";
  std::clog << "log 4\n";
  std::cerr << "err 5\n";
  REQUIRE_MSG(false, "wrote to every stream");
}
void fails_with_awkward_output() {
  // The line mixes markup characters, a control byte, an escape sequence and byte sequences that
  // are not valid UTF-8, so anything that captures or reports this output must handle them.
  std::cout << "markup <a & b> \"quoted\" 'single'\x01\x1b[0m invalid utf-8: \xC3\x28 \xF8\n";
  REQUIRE_MSG(false, "text with <markup> & \"quotes\"");
}
void throws_fatal_error() {
  throw kestrom::FatalError("OS CSPRNG", "Input/output error");
}
void throws_unknown() {
  // An int is thrown rather than a type derived from std::exception.
  throw 42;
}
void ignored_case() {
  REQUIRE(false);
}
void expected_failure_any() {
  REQUIRE(false);
}
void expected_failure_with_message() {
  REQUIRE_MSG(false, "contains this text");
}
void expected_failure_with_other_message() {
  REQUIRE_MSG(false, "says something else");
}
void expected_failure_but_passes() {}
// waits_for_input passes once a byte, or the end, arrives on its standard
// input: the test that drives it decides when it ends.
void waits_for_input() {
  char byte = 0;
  // read returns 1 for a byte, 0 at end of input and -1 on error. Only a signal interruption
  // (EINTR) causes a retry; any other error ends the case, which then passes.
  while (read(STDIN_FILENO, &byte, 1) < 0 && errno == EINTR) {
  }
}

// The rendezvous cases pass only when both run at the same time.
struct Rendezvous {
  std::mutex mutex;
  std::condition_variable cv;
  // Never reset, so once two callers have arrived, any later call to meet passes at once.
  int arrived = 0;
};
Rendezvous& rendezvous() {
  // A function-local static gives both cases one shared instance, initialized on the first call.
  static Rendezvous r;
  return r;
}
void meet() {
  Rendezvous& r = rendezvous();
  std::unique_lock lock(r.mutex);
  ++r.arrived;
  // Waking every waiter lets the first case see the second one arrive.
  r.cv.notify_all();
  // The predicate is rechecked under the lock. If rendezvous_a runs alone, arrived stays 1, the
  // wait times out after 3 seconds and met is false.
  const bool met = r.cv.wait_for(lock, std::chrono::seconds(3), [&] { return r.arrived >= 2; });
  REQUIRE_MSG(met, "the other case never ran alongside");
}
void rendezvous_a() {
  meet();
}
void rendezvous_b() {
  meet();
}

constexpr checkrun::CaseDescriptor sample(std::string_view name, checkrun::CaseFunction function) {
  // Every field takes a default. The location spans columns 1 to 1 plus the name length, so
  // "passes" ends at column 7.
  return {.name = name,
          .ignored = false,
          .ignore_message = std::nullopt,
          .expected_failure = checkrun::ExpectedFailure::None,
          .expected_message = {},
          .compile_fail = false,
          .no_run = false,
          .kind = checkrun::CaseKind::UnitTest,
          .source_file = "checkrun/tests/sample_cases.cpp",
          .start_line = 1,
          .start_column = 1,
          .end_line = 1,
          .end_column = 1 + name.size(),
          .function = function};
}
// #body stringizes the identifier so the name matches the function. checkrun::case_function is
// instantiated with that function as its template argument.
#define SAMPLE(body) sample(#body, &checkrun::case_function<body>)

// expecting makes |c| a case that is meant to fail, as |expected| says.
constexpr checkrun::CaseDescriptor expecting(checkrun::CaseDescriptor c,
                                             checkrun::ExpectedFailure expected,
                                             std::string_view message = {}) {
  c.expected_failure = expected;
  c.expected_message = message;
  return c;
}

// An immediately invoked lambda lets the copy be edited and still stay constexpr.
constexpr checkrun::CaseDescriptor kIgnored = [] {
  auto c = SAMPLE(ignored_case);
  c.ignored = true;
  c.ignore_message = "too slow";
  return c;
}();
constexpr checkrun::CaseDescriptor kExpectAny =
    expecting(SAMPLE(expected_failure_any), checkrun::ExpectedFailure::Any);
constexpr checkrun::CaseDescriptor kExpectMessage = expecting(
    SAMPLE(expected_failure_with_message), checkrun::ExpectedFailure::WithMessage, "this text");
// Unlike kExpectMessage, whose failure message "contains this text" includes "this text", this
// case fails with text that does not contain "this text".
constexpr checkrun::CaseDescriptor kExpectOtherMessage =
    expecting(SAMPLE(expected_failure_with_other_message), checkrun::ExpectedFailure::WithMessage,
              "this text");
// This case expects a failure, but its function returns without one.
constexpr checkrun::CaseDescriptor kExpectButPasses =
    expecting(SAMPLE(expected_failure_but_passes), checkrun::ExpectedFailure::Any);

constexpr checkrun::CaseDescriptor kCases[] = {
    SAMPLE(passes),
    SAMPLE(passes_with_output),
    SAMPLE(fails_condition),
    SAMPLE(fails_condition_with_message),
    SAMPLE(fails_equality),
    SAMPLE(fails_equality_with_message),
    SAMPLE(fails_inequality),
    SAMPLE(fails_presence),
    SAMPLE(fails_with_output),
    SAMPLE(fails_with_every_stream),
    SAMPLE(fails_with_awkward_output),
    SAMPLE(throws_fatal_error),
    SAMPLE(throws_unknown),
    kIgnored,
    kExpectAny,
    kExpectMessage,
    kExpectOtherMessage,
    kExpectButPasses,
    SAMPLE(rendezvous_a),
    SAMPLE(rendezvous_b),
    SAMPLE(waits_for_input),
};
// kCases has static storage, so its element addresses are constant expressions and the table can
// be built at compile time.
constexpr std::array<const checkrun::CaseDescriptor*, std::size(kCases)> kTable = [] {
  std::array<const checkrun::CaseDescriptor*, std::size(kCases)> table{};
  for (std::size_t i = 0; i < table.size(); ++i) table[i] = &kCases[i];
  return table;
}();

}  // namespace

int main(int argc, char** argv) {
  // The runner's result becomes the process exit status.
  return checkrun::run(kTable, argc, argv);
}
