// Checks for case bodies. A failing check throws CheckFailure, which ends the
// case at once; values the case holds are released on the way out.
#pragma once

#include <algorithm>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <ostream>
#include <ranges>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#if !defined(__clang__)
#include <source_location>
#endif

namespace checkrun {

// SourcePosition is where a check stands: the file as the compiler names it,
// a 1-based line and column.
struct SourcePosition {
  std::string_view file;
  unsigned line = 0;
  unsigned column = 0;
};

// CheckFailure is thrown by a failing check. It deliberately derives from no
// standard exception, so that code under test that catches std::exception
// cannot swallow it.
class CheckFailure {
 public:
  CheckFailure(std::string message, SourcePosition where)
      : message_(std::move(message)), where_(where) {}
  const std::string& message() const noexcept { return message_; }
  const SourcePosition& where() const noexcept { return where_; }

 private:
  std::string message_;
  SourcePosition where_;
};

// fail ends the running case with |message|, reported at |where|.
[[noreturn]] void fail(std::string message, SourcePosition where);

// comparison_report is the text of a failed equality ("==") or inequality
// ("!=") check: the comparison, the custom message if any, then the debug
// texts of the left and right values on lines of their own.
std::string comparison_report(std::string_view op, std::string_view message, std::string_view left,
                              std::string_view right);

namespace detail {

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class T>
concept StringLike = std::convertible_to<const T&, std::string_view>;

template <class T>
concept Sequence = std::ranges::input_range<const T> && !StringLike<T>;

template <class T>
concept Streamable = requires(std::ostream& os, const T& value) {
  os << value;
};

std::string quoted(std::string_view text);

}  // namespace detail

// debug_text is the text a failure report shows for a value: numbers in
// decimal (bytes too), text quoted, an optional as None or Some(...), a
// sequence as [a, b, c], anything else through its operator<<.
template <class T>
std::string debug_text(const T& value) {
  if constexpr (std::is_same_v<T, bool>) {
    return value ? "true" : "false";
  } else if constexpr (std::is_arithmetic_v<T>) {
    return std::to_string(+value);
  } else if constexpr (detail::StringLike<T>) {
    return detail::quoted(std::string_view(value));
  } else if constexpr (detail::is_optional<T>::value) {
    return value.has_value() ? "Some(" + debug_text(*value) + ")" : std::string("None");
  } else if constexpr (detail::Sequence<T>) {
    std::string out = "[";
    const char* separator = "";
    for (const auto& element : value) {
      out += separator;
      out += debug_text(element);
      separator = ", ";
    }
    return out + "]";
  } else {
    static_assert(detail::Streamable<T>, "debug_text needs an operator<< for this type");
    std::ostringstream out;
    out << value;
    return out.str();
  }
}

// equal compares as the checks do: optionals by presence, then by value;
// sequences element by element (so a view equals the byte string it views);
// anything else with ==.
template <class L, class R>
bool equal(const L& left, const R& right) {
  if constexpr (detail::is_optional<L>::value && detail::is_optional<R>::value) {
    if (left.has_value() != right.has_value()) return false;
    return !left.has_value() || equal(*left, *right);
  } else if constexpr (detail::Sequence<L> && detail::Sequence<R>) {
    return std::ranges::equal(left, right,
                              [](const auto& a, const auto& b) { return equal(a, b); });
  } else {
    return left == right;
  }
}

template <class L, class R>
void require_eq(const L& left, const R& right, std::string_view message, SourcePosition where) {
  if (!equal(left, right)) {
    fail(comparison_report("==", message, debug_text(left), debug_text(right)), where);
  }
}

template <class L, class R>
void require_ne(const L& left, const R& right, std::string_view message, SourcePosition where) {
  if (equal(left, right)) {
    fail(comparison_report("!=", message, debug_text(left), debug_text(right)), where);
  }
}

// require_some gives the value of a present optional, or ends the case with
// |message| when it is absent.
template <class T>
T require_some(std::optional<T>&& value, std::string_view message, SourcePosition where) {
  if (!value.has_value()) fail(std::string(message), where);
  return std::move(*value);
}

#if defined(__clang__)
// clang 14 has no std::source_location; its column builtin gives the end of
// the check's macro invocation rather than its start.
inline SourcePosition here(const char* file = __builtin_FILE(), unsigned line = __builtin_LINE(),
                           unsigned column = __builtin_COLUMN()) {
  return {file, line, column};
}
#else
inline SourcePosition here(std::source_location at = std::source_location::current()) {
  return {at.file_name(), static_cast<unsigned>(at.line()), static_cast<unsigned>(at.column())};
}
#endif

}  // namespace checkrun

// REQUIRE(condition): fails with "assertion failed: " and the condition's
// source text. Temporaries of the condition are released before it is tested.
#define REQUIRE(condition)                                                           \
  do {                                                                               \
    if (const bool checkrun_holds_ = static_cast<bool>(condition); !checkrun_holds_) \
      ::checkrun::fail("assertion failed: " #condition, ::checkrun::here());         \
  } while (false)

// REQUIRE_MSG(condition, message): fails with |message| exactly as written.
#define REQUIRE_MSG(condition, message)                                              \
  do {                                                                               \
    if (const bool checkrun_holds_ = static_cast<bool>(condition); !checkrun_holds_) \
      ::checkrun::fail(message, ::checkrun::here());                                 \
  } while (false)

#define REQUIRE_EQ(left, right) ::checkrun::require_eq((left), (right), "", ::checkrun::here())
#define REQUIRE_EQ_MSG(left, right, message) \
  ::checkrun::require_eq((left), (right), (message), ::checkrun::here())
#define REQUIRE_NE(left, right) ::checkrun::require_ne((left), (right), "", ::checkrun::here())
#define REQUIRE_NE_MSG(left, right, message) \
  ::checkrun::require_ne((left), (right), (message), ::checkrun::here())

// REQUIRE_SOME(optional, message): the optional's value, or a failure with
// |message| when it is absent.
#define REQUIRE_SOME(optional, message) \
  ::checkrun::require_some((optional), (message), ::checkrun::here())
