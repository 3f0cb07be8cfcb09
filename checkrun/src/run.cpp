#include "checkrun/run.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <iostream>
#include <mutex>
#include <streambuf>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "checkrun/check.hpp"
#include "options.hpp"
#include "report.hpp"

namespace checkrun {
namespace detail {
namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The capture of the running case's output on this thread, if any.
thread_local std::string* t_capture = nullptr;

// CaptureBuf stands in for a standard stream's buffer while cases run.
// Output on a thread that runs a case goes to that case's capture; any other
// output goes on to the original buffer. It keeps no buffer of its own, so
// threads share no state through it, and what a case writes to std::cout,
// std::cerr and std::clog reaches its capture in the order written.
class CaptureBuf : public std::streambuf {
 public:
  explicit CaptureBuf(std::streambuf* original) : original_(original) {}

 protected:
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    const char ch = traits_type::to_char_type(c);
    if (t_capture != nullptr) {
      t_capture->push_back(ch);
      return c;
    }
    return original_->sputc(ch);
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    if (t_capture != nullptr) {
      t_capture->append(s, static_cast<std::size_t>(n));
      return n;
    }
    return original_->sputn(s, n);
  }
  int sync() override { return t_capture != nullptr ? 0 : original_->pubsync(); }

 private:
  std::streambuf* original_;
};

// StreamCapture routes |stream| through a CaptureBuf for its lifetime.
class StreamCapture {
 public:
  explicit StreamCapture(std::ostream& stream)
      : stream_(stream), buf_(stream.rdbuf()), original_(stream.rdbuf(&buf_)) {}
  StreamCapture(const StreamCapture&) = delete;
  StreamCapture& operator=(const StreamCapture&) = delete;
  StreamCapture(StreamCapture&&) = delete;
  StreamCapture& operator=(StreamCapture&&) = delete;
  ~StreamCapture() {
    stream_.flush();
    stream_.rdbuf(original_);
  }

 private:
  std::ostream& stream_;
  CaptureBuf buf_;
  std::streambuf* original_;
};

// OutputCapture captures the standard output and error streams of the
// threads that run cases, while it lives.
class OutputCapture {
  StreamCapture cout_{std::cout};
  StreamCapture cerr_{std::cerr};
  StreamCapture clog_{std::clog};
};

std::string position_text(std::string_view file, std::size_t line, std::size_t column) {
  return std::string(file) + ":" + std::to_string(line) + ":" + std::to_string(column);
}

std::string failure_report(const CaseDescriptor& c, std::string_view where,
                           std::string_view message) {
  return "case '" + std::string(c.name) + "' failed at " + std::string(where) + ":\n" +
         std::string(message);
}

// call runs the case function and turns whatever ends it into a text, or
// nothing when it passed.
std::optional<std::string> call(const CaseDescriptor& c) {
  const std::string own_position = position_text(c.source_file, c.start_line, c.start_column);
  try {
    if (c.function == nullptr) return failure_report(c, own_position, "case has no function");
    const CaseResult result = c.function();
    if (result.passed()) return std::nullopt;
    return failure_report(c, own_position, result.failure_text());
  } catch (const CheckFailure& failure) {
    const SourcePosition& at = failure.where();
    return failure_report(c, position_text(at.file, at.line, at.column), failure.message());
  } catch (const std::exception& e) {
    return failure_report(c, own_position, e.what());
  } catch (...) {
    return failure_report(c, own_position, "unknown exception");
  }
}

// judge applies the case's expected failure to how its function ended.
Outcome judge(const CaseDescriptor& c, std::optional<std::string> failure) {
  Outcome outcome;
  switch (c.expected_failure) {
    case ExpectedFailure::None:
      outcome.status = failure ? Status::Failed : Status::Passed;
      if (failure) outcome.failure = std::move(*failure);
      break;
    case ExpectedFailure::Any:
    case ExpectedFailure::WithMessage:
      if (!failure) {
        outcome.status = Status::Failed;
        outcome.failure = "case '" + std::string(c.name) + "' passed but was expected to fail";
      } else if (c.expected_failure == ExpectedFailure::WithMessage &&
                 failure->find(c.expected_message) == std::string::npos) {
        outcome.status = Status::Failed;
        outcome.failure = *failure + "\nnote: the failure text did not contain the expected " +
                          checkrun::debug_text(c.expected_message);
      } else {
        outcome.status = Status::Passed;
      }
      break;
  }
  return outcome;
}

Outcome run_one(const CaseDescriptor& c, bool capture) {
  std::string output;
  const Clock::time_point start = Clock::now();
  if (capture) t_capture = &output;
  std::optional<std::string> failure = call(c);
  t_capture = nullptr;
  Outcome outcome = judge(c, std::move(failure));
  outcome.output = std::move(output);
  outcome.seconds = seconds_since(start);
  return outcome;
}

bool matches(std::string_view name, const std::string& filter, bool exact) {
  return exact ? name == filter : name.find(filter) != std::string_view::npos;
}

struct Selection {
  std::vector<const CaseDescriptor*> cases;
  std::size_t filtered_out = 0;
};

Selection select(std::span<const CaseDescriptor* const> table, const Options& o) {
  Selection s;
  for (const CaseDescriptor* c : table) {
    const auto hit = [&](const std::string& f) { return matches(c->name, f, o.exact); };
    const bool wanted = o.filters.empty() || std::any_of(o.filters.begin(), o.filters.end(), hit);
    const bool skipped = std::any_of(o.skips.begin(), o.skips.end(), hit);
    const bool by_ignore = o.ignored && !o.include_ignored && !c->ignored;
    if (wanted && !skipped && !by_ignore) {
      s.cases.push_back(c);
    } else {
      ++s.filtered_out;
    }
  }
  // Cases run and are reported in ascending order of names, whatever the
  // order of the table.
  std::stable_sort(
      s.cases.begin(), s.cases.end(),
      [](const CaseDescriptor* a, const CaseDescriptor* b) { return a->name < b->name; });
  return s;
}

// ignore_reason tells why a selected case is not run, if it is not.
std::optional<std::string> ignore_reason(const CaseDescriptor& c, const Options& o) {
  if (c.compile_fail) return std::string("compile-fail cases are not run");
  if (c.no_run) return std::string("no-run");
  if (c.ignored && !o.ignored && !o.include_ignored) {
    return std::string(c.ignore_message.value_or(""));
  }
  return std::nullopt;
}

struct Event {
  std::size_t index;
  bool finished;
  Outcome outcome;
};

// Scheduler runs cases on worker threads and hands their events, started and
// finished, to the reporting thread in the order they happen.
class Scheduler {
 public:
  Scheduler(const std::vector<std::size_t>& order, std::span<const CaseDescriptor* const> cases,
            std::size_t threads, bool capture)
      : order_(order), cases_(cases), capture_(capture) {
    const std::size_t n = std::min(threads, order.size());
    for (std::size_t i = 0; i < n; ++i) workers_.emplace_back([this] { work(); });
  }
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;
  ~Scheduler() {
    for (std::thread& t : workers_) t.join();
  }

  Event next() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [this] { return !events_.empty(); });
    Event e = std::move(events_.front());
    events_.pop_front();
    return e;
  }

 private:
  void work() {
    for (;;) {
      const std::size_t slot = next_.fetch_add(1);
      if (slot >= order_.size()) return;
      const std::size_t index = order_[slot];
      post({index, false, {}});
      post({index, true, run_one(*cases_[index], capture_)});
    }
  }
  void post(Event e) {
    {
      std::lock_guard lock(mutex_);
      events_.push_back(std::move(e));
    }
    ready_.notify_one();
  }

  const std::vector<std::size_t>& order_;
  std::span<const CaseDescriptor* const> cases_;
  bool capture_;
  std::atomic<std::size_t> next_{0};
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Event> events_;
  std::vector<std::thread> workers_;
};

std::size_t default_threads() {
  const unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : n;
}

// ignored_outcome is the outcome of a case that is not run, if it is not.
std::optional<Outcome> ignored_outcome(const CaseDescriptor& c, const Options& o) {
  auto reason = ignore_reason(c, o);
  if (!reason) return std::nullopt;
  Outcome outcome;
  outcome.status = Status::Ignored;
  outcome.ignore_message = std::move(*reason);
  return outcome;
}

// run_in_turn runs the cases one after another on this thread, each reported
// as it starts and as it ends.
void run_in_turn(std::span<const CaseDescriptor* const> cases, const Options& o, Report& report,
                 std::vector<Outcome>& outcomes) {
  std::optional<OutputCapture> capture;
  if (!o.nocapture) capture.emplace();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    report.started(*cases[i]);
    std::optional<Outcome> ignored = ignored_outcome(*cases[i], o);
    outcomes[i] = ignored ? std::move(*ignored) : run_one(*cases[i], !o.nocapture);
    report.finished(*cases[i], outcomes[i]);
  }
}

// colour_terminal tells whether standard output is a terminal that shows
// colour: not one whose TERM is unset, empty or "dumb".
bool colour_terminal() {
  if (isatty(STDOUT_FILENO) != 1) return false;
  const char* term = std::getenv("TERM");  // NOLINT(concurrency-mt-unsafe): no thread runs yet
  return term != nullptr && *term != '\0' && std::string_view(term) != "dumb";
}

int run_selected(const Selection& selection, const Options& o, Report& report) {
  const std::span<const CaseDescriptor* const> cases(selection.cases);
  const Clock::time_point start = Clock::now();
  std::vector<Outcome> outcomes(cases.size());
  std::vector<std::size_t> to_run;
  const std::size_t threads = o.threads == 0 ? default_threads() : o.threads;

  report.begin(cases.size(), threads == 1);
  if (threads == 1) {
    run_in_turn(cases, o, report, outcomes);
  } else {
    for (std::size_t i = 0; i < cases.size(); ++i) {
      if (auto ignored = ignored_outcome(*cases[i], o)) {
        outcomes[i] = std::move(*ignored);
        report.started(*cases[i]);
        report.finished(*cases[i], outcomes[i]);
      } else {
        to_run.push_back(i);
      }
    }
    std::optional<OutputCapture> capture;
    if (!o.nocapture) capture.emplace();
    Scheduler scheduler(to_run, cases, threads, !o.nocapture);
    for (std::size_t done = 0; done < to_run.size();) {
      Event e = scheduler.next();
      if (!e.finished) {
        report.started(*cases[e.index]);
        continue;
      }
      outcomes[e.index] = std::move(e.outcome);
      report.finished(*cases[e.index], outcomes[e.index]);
      ++done;
    }
  }

  report.end(cases, outcomes, selection.filtered_out, seconds_since(start));
  const bool all_passed = std::none_of(outcomes.begin(), outcomes.end(),
                                       [](const Outcome& x) { return x.status == Status::Failed; });
  return all_passed ? 0 : 101;
}

}  // namespace
}  // namespace detail

int run(std::span<const CaseDescriptor* const> table, int argc, const char* const* argv) {
  using namespace detail;
  // A reader that goes away must make writing fail with EPIPE, which is then
  // reported through the exit status, rather than kill the process.
  std::signal(SIGPIPE, SIG_IGN);

  const ParseResult parsed = parse_options(argc, argv);
  if (parsed.error) {
    std::fprintf(stderr, "%s: error: %s (see --help)\n", parsed.options.program.c_str(),
                 parsed.error->c_str());
    return 101;
  }
  const Options& o = parsed.options;
  Output out(stdout);
  int status = 0;
  if (o.help) {
    out.write(help_text(o.program));
  } else {
    const Selection selection = select(table, o);
    Report report(o, out, colour_terminal());
    if (o.list) {
      report.list(selection.cases);
    } else {
      status = run_selected(selection, o, report);
    }
  }
  if (!out.finish()) {
    std::fprintf(stderr, "%s: error: cannot write the report: %s\n", o.program.c_str(),
                 std::strerror(out.error()));
    return 101;
  }
  return status;
}

}  // namespace checkrun
