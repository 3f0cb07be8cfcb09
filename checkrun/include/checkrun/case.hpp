// A case, as the runner sees it: a static descriptor with a plain function.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace checkrun {

// CaseResult is what a case function returns: success, or failure with a text.
class CaseResult {
 public:
  static CaseResult success() { return CaseResult(std::nullopt); }
  static CaseResult failure(std::string text) { return CaseResult(std::move(text)); }

  bool passed() const noexcept { return !failure_.has_value(); }
  // failure_text is empty for a success.
  std::string_view failure_text() const noexcept {
    return failure_ ? std::string_view(*failure_) : std::string_view();
  }

 private:
  explicit CaseResult(std::optional<std::string> failure) : failure_(std::move(failure)) {}
  std::optional<std::string> failure_;
};

using CaseFunction = CaseResult (*)();

// ExpectedFailure says whether a case is meant to fail: it passes only by
// running to its end (None), only by failing (Any), or only by failing with a
// text that contains CaseDescriptor::expected_message (WithMessage).
enum class ExpectedFailure : std::uint8_t { None, Any, WithMessage };

// CaseKind tells a case that tests one unit from inside from one that drives
// a component from outside, through its public operations.
enum class CaseKind : std::uint8_t { UnitTest, IntegrationTest };

// CaseDescriptor describes one case of a static table. The position fields
// give where the case's name stands in its source file: a 1-based line, the
// 1-based column of its first character, and one past its last character.
struct CaseDescriptor {
  std::string_view name;
  bool ignored = false;
  std::optional<std::string_view> ignore_message;
  ExpectedFailure expected_failure = ExpectedFailure::None;
  std::string_view expected_message;
  bool compile_fail = false;
  bool no_run = false;
  CaseKind kind = CaseKind::UnitTest;
  std::string_view source_file;
  std::size_t start_line = 0;
  std::size_t start_column = 0;
  std::size_t end_line = 0;
  std::size_t end_column = 0;
  CaseFunction function = nullptr;
};

// case_function wraps a case body, which takes nothing and returns nothing,
// into a case function: a body that returns has passed. A failing check in
// the body throws and never returns.
template <void (*Body)()>
CaseResult case_function() {
  Body();
  return CaseResult::success();
}

}  // namespace checkrun
