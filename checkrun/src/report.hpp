// The runner's report, in each of its formats.
#pragma once

#include <cstdio>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "checkrun/case.hpp"
#include "options.hpp"

namespace checkrun::detail {

enum class Status { Passed, Failed, Ignored };

struct Outcome {
  Status status = Status::Passed;
  std::string output;          // what the case wrote to std::cout, std::cerr and std::clog,
                               // in the order written, when captured
  std::string failure;         // the failure report, for a failed case
  std::string ignore_message;  // why it was not run, for an ignored case
  double seconds = 0;
};

// Output writes to a stdio stream as the report happens, each piece flushed
// at once and checked, and remembers the first error.
class Output {
 public:
  explicit Output(std::FILE* stream) : stream_(stream) {}
  void write(std::string_view text);
  // finish makes sure the report reached its reader: when the stream is a
  // pipe, it waits (a second at most) until the reader has taken every byte,
  // and a reader that went away first is an error. Returns false when
  // anything could not be written.
  bool finish();
  int error() const noexcept { return error_; }

 private:
  std::FILE* stream_;
  int error_ = 0;
};

class Report {
 public:
  // |colour_terminal| tells whether the report goes to a terminal that shows
  // colour, which --color auto follows.
  Report(const Options& options, Output& out, bool colour_terminal);

  void list(std::span<const CaseDescriptor* const> cases);
  // begin starts the run of |count| cases; |sequential| when they run one
  // after another on one thread, so that each case's line can start as the
  // case starts.
  void begin(std::size_t count, bool sequential);
  void started(const CaseDescriptor& c);
  void finished(const CaseDescriptor& c, const Outcome& outcome);
  void end(std::span<const CaseDescriptor* const> cases, const std::vector<Outcome>& outcomes,
           std::size_t filtered_out, double seconds);

 private:
  std::string paint(std::string_view text, std::string_view colour) const;
  std::string status_word(Status status) const;
  void sections(std::span<const CaseDescriptor* const> cases, const std::vector<Outcome>& outcomes);
  void junit(std::span<const CaseDescriptor* const> cases, const std::vector<Outcome>& outcomes,
             double seconds);

  void terse_mark(std::string_view mark, std::string_view colour);
  void terse_progress();

  const Options& options_;
  Output& out_;
  bool colour_;
  bool sequential_ = false;
  std::size_t total_ = 0;
  // Terse mode: cases reported so far, and characters on the current line.
  std::size_t done_ = 0;
  std::size_t column_ = 0;
};

// xml_escape makes |text| safe inside an XML attribute or element. Characters
// that XML 1.0 cannot carry at all (most control characters) become U+FFFD.
std::string xml_escape(std::string_view text);

}  // namespace checkrun::detail
