#include "report.hpp"

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>

#include <nlohmann/json.hpp>

namespace checkrun::detail {
namespace {

struct Counts {
  std::size_t passed = 0;
  std::size_t failed = 0;
  std::size_t ignored = 0;
};

Counts count(const std::vector<Outcome>& outcomes) {
  Counts c;
  for (const Outcome& o : outcomes) {
    if (o.status == Status::Passed) ++c.passed;
    if (o.status == Status::Failed) ++c.failed;
    if (o.status == Status::Ignored) ++c.ignored;
  }
  return c;
}

std::string fixed(double value, int decimals) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.*f", decimals, value);
  return buffer;
}

// json_line is one JSON object on a line of its own. Invalid UTF-8 in case
// output is replaced rather than refused.
std::string json_line(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

// utf8_sequence_length is the length of the well-formed UTF-8 sequence at the
// start of |text| (RFC 3629: no overlong forms, no surrogates, nothing above
// U+10FFFF), or 0 when there is none.
std::size_t utf8_sequence_length(std::string_view text) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  std::size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (text.size() < length) return 0;
  if (byte(1) < low || byte(1) > high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
  }
  return length;
}

constexpr std::string_view kGreen = "\x1b[32m";
constexpr std::string_view kRed = "\x1b[31m";
constexpr std::string_view kYellow = "\x1b[33m";

}  // namespace

void Output::write(std::string_view text) {
  if (error_ != 0 || text.empty()) return;
  errno = 0;
  if (std::fwrite(text.data(), 1, text.size(), stream_) != text.size() ||
      std::fflush(stream_) != 0) {
    error_ = errno != 0 ? errno : EIO;
  }
}

namespace {

// unread is how many bytes written to the pipe |fd| its reader has not taken.
int unread(int fd) {
  int bytes = 0;
  return ioctl(fd, FIONREAD, &bytes) == 0 ? bytes : 0;
}

// wait_until_taken waits until the reader of the pipe |fd| has taken every
// byte; false when the reader closed the pipe with bytes still in it. A
// reader that is still there after |limit| is taken to read on.
bool wait_until_taken(int fd, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (unread(fd) > 0) {
    pollfd p{fd, 0, 0};  // a closed read end shows as POLLERR
    if (poll(&p, 1, 10) > 0 && (p.revents & POLLERR) != 0) return unread(fd) == 0;
    if (std::chrono::steady_clock::now() >= deadline) break;
  }
  return true;
}

}  // namespace

bool Output::finish() {
  if (error_ == 0 && std::fflush(stream_) != 0) error_ = errno != 0 ? errno : EIO;
  if (error_ == 0 && std::ferror(stream_)) error_ = EIO;
  const int fd = fileno(stream_);
  struct stat st {};
  if (error_ == 0 && fd >= 0 && fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode) &&
      !wait_until_taken(fd, std::chrono::seconds(1))) {
    error_ = EPIPE;
  }
  return error_ == 0;
}

Report::Report(const Options& options, Output& out, bool colour_terminal)
    : options_(options),
      out_(out),
      colour_(options.color == Color::Always || (options.color == Color::Auto && colour_terminal)) {
}

std::string Report::paint(std::string_view text, std::string_view colour) const {
  if (!colour_) return std::string(text);
  return std::string(colour) + std::string(text) + "\x1b[0m";
}

std::string Report::status_word(Status status) const {
  switch (status) {
    case Status::Passed:
      return paint("ok", kGreen);
    case Status::Failed:
      return paint("FAILED", kRed);
    case Status::Ignored:
      return paint("ignored", kYellow);
  }
  return {};
}

void Report::list(std::span<const CaseDescriptor* const> cases) {
  if (options_.format == Format::Json) {
    out_.write(json_line({{"type", "suite"}, {"event", "discovery"}}));
    std::size_t ignored = 0;
    for (const CaseDescriptor* c : cases) {
      if (c->ignored) ++ignored;
      nlohmann::ordered_json line = {
          {"type", "test"},
          {"event", "discovered"},
          {"name", c->name},
          {"ignore", c->ignored},
          {"ignore_message", c->ignore_message.value_or("")},
          {"source_path", c->source_file},
          {"start_line", c->start_line},
          {"start_col", c->start_column},
          {"end_line", c->end_line},
          {"end_col", c->end_column},
      };
      out_.write(json_line(line));
    }
    out_.write(json_line({{"type", "suite"},
                          {"event", "completed"},
                          {"tests", cases.size()},
                          {"benchmarks", 0},
                          {"total", cases.size()},
                          {"ignored", ignored}}));
    return;
  }
  for (const CaseDescriptor* c : cases) out_.write(std::string(c->name) + ": test\n");
  if (options_.format != Format::Terse) {
    // The blank line separates the list from its count; with no list, none.
    out_.write((cases.empty() ? "" : "\n") + std::to_string(cases.size()) +
               (cases.size() == 1 ? " test" : " tests") + ", 0 benchmarks\n");
  }
}

void Report::begin(std::size_t count, bool sequential) {
  sequential_ = sequential;
  total_ = count;
  switch (options_.format) {
    case Format::Pretty:
    case Format::Terse:
      out_.write("\nrunning " + std::to_string(count) + (count == 1 ? " test\n" : " tests\n"));
      break;
    case Format::Json:
      out_.write(json_line({{"type", "suite"}, {"event", "started"}, {"test_count", count}}));
      break;
    case Format::Junit:
      break;
  }
}

void Report::started(const CaseDescriptor& c) {
  if (options_.format == Format::Json) {
    out_.write(json_line({{"type", "test"}, {"event", "started"}, {"name", c.name}}));
  }
  // One case at a time: its line starts now, so that a case that hangs shows
  // which it is, and its uncaptured output stands before its result.
  if (options_.format == Format::Pretty && sequential_) {
    out_.write("test " + std::string(c.name) + " ... ");
  }
}

void Report::terse_progress() {
  out_.write(" " + std::to_string(done_) + "/" + std::to_string(total_) + "\n");
  column_ = 0;
}

// terse_mark writes one case's character; a line holds 87 of them and ends
// with how many cases are done of how many.
void Report::terse_mark(std::string_view mark, std::string_view colour) {
  constexpr std::size_t kMarksPerLine = 87;
  out_.write(paint(mark, colour));
  ++done_;
  if (++column_ == kMarksPerLine) terse_progress();
}

namespace {

// failure_block is a failed case's report as the failures section shows it:
// its captured output, then where it failed and why.
std::string failure_block(const Outcome& o) {
  std::string text = o.output;
  if (!text.empty() && text.back() != '\n') text += '\n';
  return text + o.failure + "\n";
}

}  // namespace

void Report::finished(const CaseDescriptor& c, const Outcome& outcome) {
  switch (options_.format) {
    case Format::Pretty: {
      std::string line = sequential_ ? "" : "test " + std::string(c.name) + " ... ";
      line += status_word(outcome.status);
      if (outcome.status == Status::Ignored && !outcome.ignore_message.empty()) {
        line += ", " + outcome.ignore_message;
      }
      out_.write(line + "\n");
      break;
    }
    case Format::Terse: {
      if (outcome.status == Status::Passed) terse_mark(".", kGreen);
      if (outcome.status == Status::Ignored) terse_mark("i", kYellow);
      if (outcome.status == Status::Failed) {
        // A failing case is named on a line of its own as it fails.
        if (column_ > 0) terse_progress();
        ++done_;
        out_.write(std::string(c.name) + " --- " + paint("FAILED", kRed) + "\n");
      }
      break;
    }
    case Format::Json: {
      static constexpr const char* kEvents[] = {"ok", "failed", "ignored"};
      nlohmann::ordered_json line = {{"type", "test"},
                                     {"name", c.name},
                                     {"event", kEvents[static_cast<std::size_t>(outcome.status)]},
                                     {"exec_time", outcome.seconds}};
      if (outcome.status == Status::Failed) {
        line["message"] = outcome.failure;
        line["stdout"] = failure_block(outcome);
      }
      if (outcome.status == Status::Ignored && !outcome.ignore_message.empty()) {
        line["message"] = outcome.ignore_message;
      }
      if (outcome.status == Status::Passed && !outcome.output.empty() && options_.show_output) {
        line["stdout"] = outcome.output;
      }
      out_.write(json_line(line));
      break;
    }
    case Format::Junit:
      break;
  }
}

void Report::sections(std::span<const CaseDescriptor* const> cases,
                      const std::vector<Outcome>& outcomes) {
  // A section names every case of its kind, after the blocks of those that
  // have something to show.
  const auto section = [&](Status wanted, std::string_view title) {
    std::string blocks;
    std::string names;
    for (std::size_t i = 0; i < cases.size(); ++i) {
      const Outcome& o = outcomes[i];
      if (o.status != wanted) continue;
      names += "    " + std::string(cases[i]->name) + "\n";
      const std::string text = wanted == Status::Failed ? failure_block(o) : o.output;
      if (text.empty()) continue;
      blocks += "---- " + std::string(cases[i]->name) + " stdout ----\n" + text + "\n";
    }
    std::string out = "\n" + std::string(title) + ":\n";
    if (!blocks.empty()) out += "\n" + blocks;
    out_.write(out + "\n" + std::string(title) + ":\n" + names);
  };
  if (options_.show_output) section(Status::Passed, "successes");
  if (std::any_of(outcomes.begin(), outcomes.end(),
                  [](const Outcome& o) { return o.status == Status::Failed; })) {
    section(Status::Failed, "failures");
  }
}

void Report::end(std::span<const CaseDescriptor* const> cases, const std::vector<Outcome>& outcomes,
                 std::size_t filtered_out, double seconds) {
  const Counts n = count(outcomes);
  switch (options_.format) {
    case Format::Pretty:
    case Format::Terse: {
      // A line of marks cut short is ended by the newline that starts what
      // follows it.
      sections(cases, outcomes);
      const std::string verdict = n.failed == 0 ? paint("ok", kGreen) : paint("FAILED", kRed);
      out_.write("\ntest result: " + verdict + ". " + std::to_string(n.passed) + " passed; " +
                 std::to_string(n.failed) + " failed; " + std::to_string(n.ignored) +
                 " ignored; 0 measured; " + std::to_string(filtered_out) +
                 " filtered out; finished in " + fixed(seconds, 2) + "s\n\n");
      break;
    }
    case Format::Json:
      out_.write(json_line({{"type", "suite"},
                            {"event", n.failed == 0 ? "ok" : "failed"},
                            {"passed", n.passed},
                            {"failed", n.failed},
                            {"ignored", n.ignored},
                            {"measured", 0},
                            {"filtered_out", filtered_out},
                            {"exec_time", seconds}}));
      break;
    case Format::Junit:
      junit(cases, outcomes, seconds);
      break;
  }
}

void Report::junit(std::span<const CaseDescriptor* const> cases,
                   const std::vector<Outcome>& outcomes, double seconds) {
  const Counts n = count(outcomes);
  const std::string suite = xml_escape(options_.program);
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites>\n";
  xml += "  <testsuite name=\"" + suite + "\" package=\"" + suite + "\" id=\"0\" errors=\"0\"" +
         " failures=\"" + std::to_string(n.failed) + "\" tests=\"" + std::to_string(cases.size()) +
         "\" skipped=\"" + std::to_string(n.ignored) + "\" time=\"" + fixed(seconds, 6) + "\">\n";
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Outcome& o = outcomes[i];
    xml += "    <testcase classname=\"" + suite + "\" name=\"" + xml_escape(cases[i]->name) +
           "\" time=\"" + fixed(o.seconds, 6) + "\"";
    if (o.status == Status::Passed && !(options_.show_output && !o.output.empty())) {
      xml += "/>\n";
      continue;
    }
    xml += ">\n";
    if (o.status == Status::Failed) {
      // The report's first line says where; the message proper follows it.
      const std::size_t header_end = o.failure.find('\n');
      const std::string message =
          header_end == std::string::npos ? o.failure : o.failure.substr(header_end + 1);
      const std::string first_line = message.substr(0, message.find('\n'));
      xml += "      <failure type=\"assert\" message=\"" + xml_escape(first_line) + "\">" +
             xml_escape(o.failure) + "</failure>\n";
    }
    if (o.status == Status::Ignored) xml += "      <skipped/>\n";
    if (!o.output.empty() && (o.status == Status::Failed || options_.show_output)) {
      xml += "      <system-out>" + xml_escape(o.output) + "</system-out>\n";
    }
    xml += "    </testcase>\n";
  }
  xml += "    <system-out/>\n    <system-err/>\n  </testsuite>\n</testsuites>\n";
  out_.write(xml);
}

std::string xml_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      // Multi-byte UTF-8 is kept when it is well formed; anything else would
      // make the document ill-formed, so it becomes U+FFFD.
      const std::size_t length = utf8_sequence_length(text.substr(i));
      out += length != 0 ? std::string(text.substr(i, length)) : std::string("\xEF\xBF\xBD");
      i += length != 0 ? length : 1;
      continue;
    }
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      case '\r':
        out += "&#13;";
        break;
      case '\n':
      case '\t':
        out += static_cast<char>(c);
        break;
      default:
        out += (c < 0x20 || c == 0x7F) ? std::string("\xEF\xBF\xBD")
                                       : std::string(1, static_cast<char>(c));
    }
    ++i;
  }
  return out;
}

}  // namespace checkrun::detail
