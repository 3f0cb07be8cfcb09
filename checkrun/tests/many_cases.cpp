// A table of 100 cases, case_000 to case_099, for the terse layout's line
// wrap: all pass but case_095.
#include <array>
#include <string>

#include "checkrun/checkrun.hpp"

namespace {

// kCount sets the size of all three arrays and the loop bound, so there are 100 descriptors, each
// named by its index.
constexpr std::size_t kCount = 100;

void passes() {}
void fails() {
  REQUIRE(false);
}

}  // namespace

int main(int argc, char** argv) {
  // The arrays are static so that the names, the descriptors and the table all stay in place for
  // the whole of run; the table holds pointers into cases, and each descriptor is built from
  // names[i].
  static std::array<std::string, kCount> names;
  static std::array<checkrun::CaseDescriptor, kCount> cases;
  static std::array<const checkrun::CaseDescriptor*, kCount> table;
  for (std::size_t i = 0; i < kCount; ++i) {
    // The tens and units digits are appended separately after a fixed "case_0": i = 7 gives
    // "case_007" and i = 95 gives "case_095". The padding makes the runner's ascending name sort
    // match numeric order.
    names[i] = "case_0" + std::to_string(i / 10) + std::to_string(i % 10);
    // Only index 95 gets the failing function, so the single failure falls partway through the
    // second line of terse marks.
    cases[i] = {
        .name = names[i],
        .ignored = false,
        .ignore_message = std::nullopt,
        .expected_failure = checkrun::ExpectedFailure::None,
        .expected_message = {},
        .compile_fail = false,
        .no_run = false,
        .kind = checkrun::CaseKind::UnitTest,
        .source_file = "checkrun/tests/many_cases.cpp",
        .start_line = 1,
        .start_column = 1,
        .end_line = 1,
        .end_column = 1,
        .function = i == 95 ? &checkrun::case_function<fails> : &checkrun::case_function<passes>,
    };
    table[i] = &cases[i];
  }
  return checkrun::run(table, argc, argv);
}
