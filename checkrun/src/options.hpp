// The runner's command line.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace checkrun::detail {

enum class Format { Pretty, Terse, Json, Junit };
enum class Color { Auto, Always, Never };

struct Options {
  std::string program = "checkrun";
  bool help = false;
  bool list = false;
  bool exact = false;
  bool ignored = false;
  bool include_ignored = false;
  bool nocapture = false;
  bool show_output = false;
  std::size_t threads = 0;  // 0: one per hardware thread
  Format format = Format::Pretty;
  Color color = Color::Auto;
  std::vector<std::string> filters;
  std::vector<std::string> skips;
};

// ParseResult holds the options, or the one-line error that names what was
// wrong with the command line.
struct ParseResult {
  Options options;
  std::optional<std::string> error;
};

ParseResult parse_options(int argc, const char* const* argv);

std::string help_text(const std::string& program);

}  // namespace checkrun::detail
