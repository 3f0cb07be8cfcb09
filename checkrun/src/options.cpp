/*
 * Reads the runner's command line into Options, or into the first error it meets, and gives the
 * help text. A Parser walks argv once: plain words become filters, options are split into a name
 * and a value, checked against repetition, then applied. The cursor index_ is shared by parse and
 * option, since an option that takes its value from the next argument advances it. The -q flag and
 * whether --format was given are only recorded while reading, and parse settles the layout from
 * them after the loop, as it does the --ignored and --include-ignored conflict.
 */
#include "options.hpp"

#include <charconv>
#include <set>
#include <string_view>

namespace checkrun::detail {
namespace {

// Keeps what follows the last '/', or the whole path when there is none: "./bin/tests" gives
// "tests".
std::string base_name(std::string_view path) {
  const auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Only decimal digits that fill the whole text and give at least 1 are accepted; "0", "4x", "-2",
// an empty text and a number too large for size_t all give nullopt.
std::optional<std::size_t> parse_count(std::string_view text) {
  std::size_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value == 0) return std::nullopt;
  return value;
}

// Reads the options of argv in turn; the first error stops it.
class Parser {
 public:
  Parser(int argc, const char* const* argv) : argc_(argc), argv_(argv) {}

  ParseResult parse() {
    ParseResult result;
    // Without argv[0] the program name stays the default that Options holds.
    if (argc_ > 0 && argv_[0] != nullptr) result.options.program = base_name(argv_[0]);
    bool only_filters = false;
    // The loop ends at the first error, since it tests result.error before each argument.
    for (index_ = 1; index_ < argc_ && !result.error; ++index_) {
      const std::string_view arg = argv_[index_];
      // Empty words, words not starting with '-', a lone "-" and everything after "--" are
      // filters: "-- --list" makes "--list" a filter.
      if (only_filters || arg.empty() || arg[0] != '-' || arg == "-") {
        result.options.filters.emplace_back(arg);
      } else if (arg == "--") {
        only_filters = true;
      } else {
        result.error = option(arg, result.options);
      }
    }
    // Checked only once every argument is read, so the two options conflict in either order.
    if (!result.error && result.options.ignored && result.options.include_ignored) {
      result.error = "options '--ignored' and '--include-ignored' are mutually exclusive";
    }
    // --format decides the layout, whether -q comes before it or after.
    if (!result.error && quiet_ && !format_given_) result.options.format = Format::Terse;
    return result;
  }

 private:
  // option applies one option to |o|, or returns the error it gives.
  std::optional<std::string> option(std::string_view arg, Options& o) {
    std::string_view name = arg;
    std::optional<std::string_view> inline_value;
    // Long options split at the first '=': "--format=json" gives name "--format" and value "json",
    // and "--color=" gives an empty value. Only -Z takes a value glued to it, as in
    // "-Zunstable-options".
    if (arg.starts_with("--")) {
      if (const auto equals = arg.find('='); equals != std::string_view::npos) {
        name = arg.substr(0, equals);
        inline_value = arg.substr(equals + 1);
      }
    } else if (arg.starts_with("-Z") && arg.size() > 2) {
      name = "-Z";
      inline_value = arg.substr(2);
    }
    // Repetition is refused before the name is known, so a repeated option fails even when its
    // value would be invalid.
    if (auto error = once(name)) return error;

    // A flag refuses any inline value, even an empty one: "--list=" is an error.
    const auto flag = [&](bool& target) -> std::optional<std::string> {
      if (inline_value) return "option '" + std::string(name) + "' takes no value";
      target = true;
      return std::nullopt;
    };

    if (name == "-h" || name == "--help") return flag(o.help);
    if (name == "--list") return flag(o.list);
    if (name == "--exact") return flag(o.exact);
    if (name == "--ignored") return flag(o.ignored);
    if (name == "--include-ignored") return flag(o.include_ignored);
    if (name == "--nocapture" || name == "--no-capture") return flag(o.nocapture);
    if (name == "--show-output") return flag(o.show_output);
    if (name == "-q" || name == "--quiet") return flag(quiet_);
    // Scripts pass --test to ask for tests rather than benchmarks; this
    // program holds only tests, so it changes nothing.
    if (name == "--test") return flag(tests_);

    const bool takes_value = name == "--skip" || name == "--test-threads" || name == "--format" ||
                             name == "--color" || name == "-Z" || name == "--logfile";
    if (!takes_value) return "unknown option '" + std::string(name) + "'";

    std::string_view value;
    if (inline_value) {
      value = *inline_value;
    } else if (index_ + 1 < argc_) {
      value = argv_[++index_];
    } else {
      return "option '" + std::string(name) + "' needs a value";
    }

    // The value is consumed first, so a bare "--logfile" at the end reports a missing value
    // instead.
    if (name == "--logfile") {
      return "option '--logfile' is refused: this program writes no files, only its report to "
             "standard output";
    }
    if (name == "--skip") {
      o.skips.emplace_back(value);
      return std::nullopt;
    }
    if (name == "-Z") {
      // Scripts written for this command line ask for JSON and JUnit with
      // -Z unstable-options; here those formats need nothing, so it changes
      // nothing.
      if (value == "unstable-options") return std::nullopt;
      return "option '-Z' takes unstable-options, not '" + std::string(value) + "'";
    }
    if (name == "--test-threads") {
      const auto count = parse_count(value);
      if (!count) {
        return "option '--test-threads' needs a whole number of at least 1, not '" +
               std::string(value) + "'";
      }
      o.threads = *count;
      return std::nullopt;
    }
    if (name == "--format") {
      // Recorded so that a -q anywhere on the line cannot override this choice.
      format_given_ = true;
      if (value == "pretty")
        o.format = Format::Pretty;
      else if (value == "terse")
        o.format = Format::Terse;
      else if (value == "json")
        o.format = Format::Json;
      else if (value == "junit")
        o.format = Format::Junit;
      else
        return "option '--format' takes pretty, terse, json or junit, not '" + std::string(value) +
               "'";
      return std::nullopt;
    }
    // Only --color reaches here, the last name of the value-taking list.
    if (value == "auto")
      o.color = Color::Auto;
    else if (value == "always")
      o.color = Color::Always;
    else if (value == "never")
      o.color = Color::Never;
    else
      return "option '--color' takes auto, always or never, not '" + std::string(value) + "'";
    return std::nullopt;
  }

  // once refuses an option given before, by the long name that both its
  // spellings share. --skip and -Z may be repeated.
  std::optional<std::string> once(std::string_view name) {
    // Leading dashes are dropped and short spellings mapped to their long names, so "-h --help"
    // and "-q --quiet" count as repeats.
    std::string_view key = name.substr(name.find_first_not_of('-'));
    if (key == "h") key = "help";
    if (key == "q") key = "quiet";
    if (key == "no-capture") key = "nocapture";
    if (key == "skip" || key == "Z") return std::nullopt;
    // The set keeps every long name given so far; emplace reports false for one already present.
    if (!seen_.emplace(key).second) return "Option '" + std::string(key) + "' given more than once";
    return std::nullopt;
  }

  int argc_;
  const char* const* argv_;
  // Starts each parse at 1 so argv[0], the program name, is never read as an option.
  int index_ = 1;
  bool quiet_ = false;
  bool tests_ = false;
  bool format_given_ = false;
  std::set<std::string, std::less<>> seen_;
};

}  // namespace

// Each call uses a fresh Parser, so repetition is checked only within one command line.
ParseResult parse_options(int argc, const char* const* argv) {
  return Parser(argc, argv).parse();
}

// The usage line names the program as parsing found it, or the default when argv[0] was absent.
std::string help_text(const std::string& program) {
  return "Usage: " + program +
         " [OPTIONS] [FILTERS...]\n"
         "\n"
         "Runs the cases whose names contain any FILTER, or all cases when no FILTER is given.\n"
         "\n"
         "Options:\n"
         "  -h, --help              print this help and exit\n"
         "      --list              list the selected cases instead of running them\n"
         "      --exact             match FILTERs and --skip against whole case names\n"
         "      --skip FILTER       leave out the cases whose names contain FILTER (repeatable)\n"
         "      --ignored           run only the ignored cases\n"
         "      --include-ignored   run the ignored cases as well\n"
         "      --test-threads N    run cases on up to N threads (default: one per hardware "
         "thread)\n"
         "      --nocapture         let the cases' standard output and error through\n"
         "                          (also --no-capture)\n"
         "      --show-output       show the captured output of passing cases too\n"
         "  -q, --quiet             one character per case (same as --format terse)\n"
         "      --format FORMAT     report as pretty, terse, json or junit (default: pretty);\n"
         "                          it wins over -q\n"
         "      --test              run the tests: accepted for scripts that pass it; this\n"
         "                          program holds only tests, so it changes nothing\n"
         "  -Z unstable-options     accepted for scripts that pass it; changes nothing\n"
         "      --color WHEN        colour the report: auto, always or never (default: auto,\n"
         "                          on a terminal whose TERM is set and not dumb)\n"
         "      --logfile PATH      refused: this program writes no files\n"
         "\n"
         "Options take their value as '--option value' or '--option=value'; each may be given\n"
         "once, but for --skip and -Z. --ignored and --include-ignored exclude each other.\n"
         "Exit status: 0 when every selected case passed, 101 when a case failed,\n"
         "the command line was invalid, or the report could not be written.\n";
}

}  // namespace checkrun::detail
