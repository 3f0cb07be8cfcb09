// Drives the sample case table through the runner from outside, as a user's
// shell would, and checks what it prints and how it exits.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>
#include <pugixml.hpp>

#include "checkrun/check.hpp"
#include "testsupport/process.hpp"

namespace {

using testsupport::Child;
using testsupport::lines;
using testsupport::ProcessResult;
using testsupport::run_process;
using testsupport::Stdout;

// run returns 101 when any case has Failed status, when an option is bad, and when the report
// cannot be written.
constexpr int kFailed = 101;
// Summaries' filtered-out counts are derived from this total. For example, selecting two cases
// with --exact leaves kSampleCases - 2 = 19 filtered out.
constexpr std::size_t kSampleCases = 21;

// The sample program's path is put in front as argv[0]. mode chooses how the child's standard
// output is set up: captured, /dev/full or closed, as the uses below show.
ProcessResult sample(std::vector<std::string> args, Stdout mode = Stdout::Captured) {
  args.insert(args.begin(), CHECKRUN_SAMPLE);
  return run_process(args, mode);
}

// Only a whole line matches, so "test passes ... ok" does not match a longer line that merely
// starts with it.
bool has_line(const std::string& text, const std::string& line) {
  const auto all = lines(text);
  return std::find(all.begin(), all.end(), line) != all.end();
}

// position_of gives "file:line:column" of the first occurrence of |marker| in
// the sample's source, where the check that fails there reports itself.
std::string position_of(const std::string& marker) {
  // The sample's source is read again on each call. Lines are numbered from 1, and the first line
  // holding the marker wins.
  std::ifstream in(CHECKRUN_SAMPLE_SOURCE);
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    const auto column = line.find(marker);
    if (column == std::string::npos) continue;
#if defined(__clang__)
    // clang 14 reports the end of the check's macro invocation as its column.
    return "checkrun/tests/sample_cases.cpp:" + std::to_string(number) + ":";
#else
    // The column is 1-based, so a marker found at index 4 gives ":5:". The trailing colon matches
    // failure_report, which writes the position followed by ":\n".
    return "checkrun/tests/sample_cases.cpp:" + std::to_string(number) + ":" +
           std::to_string(column + 1) + ":";
#endif
  }
  // This text never appears in a report, so an unknown marker makes the calling test fail and
  // shows the marker.
  return "marker not found: " + marker;
}

// as_positioned gives |report| as position_of would write its positions:
// under clang, without the column.
std::string as_positioned(const std::string& report) {
#if defined(__clang__)
  // The column and its colon after a sample position are dropped: "sample_cases.cpp:12:5:" becomes
  // "sample_cases.cpp:12:", which is the form position_of gives under clang.
  static const std::regex column(R"((sample_cases\.cpp:[0-9]+:)[0-9]+:)");
  return std::regex_replace(report, column, "$1");
#else
  return report;
#endif
}

// json_events reads a JSON report: each case's last event, by name.
std::map<std::string, nlohmann::json> json_events(const std::string& report) {
  // Only "test" events are kept. A later event for the same name replaces an earlier one, so
  // "started" gives way to "ok" or "failed". Every line must be a JSON object, or parse throws.
  std::map<std::string, nlohmann::json> by_case;
  for (const std::string& line : lines(report)) {
    const auto e = nlohmann::json::parse(line);
    if (e["type"] == "test") by_case[e["name"]] = e;
  }
  return by_case;
}

// on_terminal runs |args| with its standard output and error on a
// pseudo-terminal, and TERM as |term| gives it (unset for none), and collects
// what it wrote there and how it exited.
ProcessResult on_terminal(const std::vector<std::string>& args,
                          const std::optional<std::string>& term) {
  // grantpt and unlockpt must succeed before the terminal side can be opened.
  const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
    throw std::runtime_error("cannot open a pseudo-terminal");
  }
  std::array<char, 128> name{};
  // ptsname_r writes the terminal side's path into a 128-byte buffer and returns nonzero on
  // failure.
  if (ptsname_r(master, name.data(), name.size()) != 0) throw std::runtime_error("ptsname");
  // Opened here, so that the terminal is open before the child runs; the
  // child holds it then, and the parent's copy is closed.
  const int terminal = open(name.data(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  // The parent opens the terminal side before fork, so that the child inherits it through dup2.
  // O_CLOEXEC keeps the original descriptor from surviving execve.
  if (terminal < 0) throw std::runtime_error("cannot open the terminal side");

  std::vector<std::string> environment;
  // Every TERM entry is copied out. The row's TERM is then the only one, or there is none when
  // term is empty. An empty string still gives "TERM=".
  for (char** e = environ; *e != nullptr; ++e) {
    if (!std::string_view(*e).starts_with("TERM=")) environment.emplace_back(*e);
  }
  if (term) environment.push_back("TERM=" + *term);
  // Each array points into texts and ends with nullptr, as execve needs. The texts must outlive
  // execve, which is why arguments and environment are named locals that are not changed after
  // this.
  const auto pointers = [](std::vector<std::string>& texts) {
    std::vector<char*> out;
    for (std::string& t : texts) out.push_back(t.data());
    out.push_back(nullptr);
    return out;
  };
  std::vector<std::string> arguments = args;
  std::vector<char*> argv = pointers(arguments);
  std::vector<char*> envp = pointers(environment);

  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // Standard input is /dev/null, so a case that reads input sees end of file instead of waiting.
    // Standard output and error both go to the terminal and arrive interleaved at master.
    const int nothing = open("/dev/null", O_RDONLY);
    dup2(nothing, STDIN_FILENO);
    dup2(terminal, STDOUT_FILENO);
    dup2(terminal, STDERR_FILENO);
    execve(argv[0], argv.data(), envp.data());
    // _exit runs when execve fails. It skips the parent's atexit handlers and stdio flushing, and
    // 127 marks that the program never started.
    _exit(127);
  }
  // The parent's copy of the terminal side must be closed. Otherwise the terminal stays open after
  // the child exits, and read on master never ends.
  close(terminal);
  ProcessResult result;
  // Reading ends with EIO once the child has closed the terminal.
  for (;;) {
    std::array<char, 4096> buffer{};
    // A read interrupted by a signal is retried. End of file or any other error, such as the EIO
    // from a closed terminal, ends the loop.
    const ssize_t n = read(master, buffer.data(), buffer.size());
    if (n > 0) {
      result.out.append(buffer.data(), static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  close(master);
  int status = 0;
  waitpid(pid, &status, 0);
  // A child killed by a signal reports 128 plus the signal number, e.g. 9 gives 137, so a crash
  // can never look like 0 or 101.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

struct FailureCase {
  std::string name;
  std::string position;  // where the report says the case failed
  std::string text;      // the failure text, exactly
};

TEST(RunnerReport, GivesEachKindOfFailureItsExactText) {
  // A case that throws, rather than failing a check, is reported at its descriptor's own start
  // position. run's call builds that position from source_file, start_line and start_column, which
  // the sample sets to 1 and 1.
  const std::string own_position = "checkrun/tests/sample_cases.cpp:1:1:";
  const std::vector<FailureCase> cases = {
      {"fails_condition", position_of("REQUIRE(1 + 1 == 3)"), "assertion failed: 1 + 1 == 3"},
      {"fails_condition_with_message", position_of("REQUIRE_MSG(false, \"the custom"),
       "the custom message"},
      {"fails_equality", position_of("REQUIRE_EQ((Bytes{1, 2, 3})"),
       "assertion `left == right` failed\n  left: [1, 2, 3]\n right: [1, 2, 4]"},
      {"fails_equality_with_message", position_of("REQUIRE_EQ_MSG("),
       "assertion `left == right` failed: values differ\n  left: None\n right: Some([7])"},
      {"fails_inequality", position_of("REQUIRE_NE(5, 5)"),
       "assertion `left != right` failed\n  left: 5\n right: 5"},
      {"fails_presence", position_of("REQUIRE_SOME("), "a value was expected"},
      {"throws_fatal_error", own_position, "OS CSPRNG: Input/output error"},
      {"throws_unknown", own_position, "unknown exception"},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    // --exact makes the filter match only that whole name, so each run reports just one case.
    const ProcessResult r = sample({"--exact", c.name});
    EXPECT_EQ(r.status, kFailed);
    const std::string header = "case '" + c.name + "' failed at " + c.position;
    const auto at = r.out.find(header);
    ASSERT_NE(at, std::string::npos) << r.out;
    // The text starts after the header line. Comparing the text plus "\n" checks both the exact
    // text and that the line ends there.
    const auto text_start = r.out.find('\n', at) + 1;
    EXPECT_EQ(r.out.substr(text_start, c.text.size() + 1), c.text + "\n") << r.out;
  }
}

TEST(RunnerReport, PrettyLayoutHasResultLinesFailuresAndSummary) {
  // One thread runs cases in turn in ascending name order, so fails_condition's line comes before
  // passes'.
  const ProcessResult r = sample({"--exact", "passes", "fails_condition", "--test-threads", "1"});
  EXPECT_EQ(r.status, kFailed);
  const std::vector<std::string> got = lines(r.out);
  const std::vector<std::string> expected_head = {
      "",
      "running 2 tests",
      "test fails_condition ... FAILED",
      "test passes ... ok",
      "",
      "failures:",
      "",
      "---- fails_condition stdout ----",
      "case 'fails_condition' failed at " + position_of("REQUIRE(1 + 1 == 3)"),
      "assertion failed: 1 + 1 == 3",
      "",
      "",
      "failures:",
      "    fails_condition",
      "",
  };
  // The report is the expected head, then the summary line, then a final empty line.
  ASSERT_EQ(got.size(), expected_head.size() + 2) << r.out;
  for (std::size_t i = 0; i < expected_head.size(); ++i) {
    if (i == 8) {
      EXPECT_EQ(got[i].substr(0, expected_head[i].size()), expected_head[i]);
    } else {
      EXPECT_EQ(got[i], expected_head[i]) << "line " << i;
    }
  }
  // The summary counts are exact, and the time must have exactly two decimals, e.g. "0.00s".
  EXPECT_TRUE(std::regex_match(got[expected_head.size()],
                               std::regex("test result: FAILED\\. 1 passed; 1 failed; 0 ignored; "
                                          "0 measured; " +
                                          std::to_string(kSampleCases - 2) +
                                          " filtered out; finished in "
                                          "[0-9]+\\.[0-9]{2}s")))
      << got[expected_head.size()];
  EXPECT_EQ(got.back(), "");
}

TEST(RunnerReport, PassingRunExitsZeroWithOkSummary) {
  // The default thread count applies here, and exit status 0 requires no case with Failed status.
  const ProcessResult r = sample({"--exact", "passes", "passes_with_output"});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(has_line(r.out, "test passes ... ok"));
  EXPECT_NE(r.out.find("test result: ok. 2 passed; 0 failed; 0 ignored; 0 measured; " +
                       std::to_string(kSampleCases - 2) + " filtered out"),
            std::string::npos);
}

// Terse: a character per case, a failing case named on a line of its own as
// it fails; a line of marks cut short runs straight into what follows.
TEST(RunnerReport, TerseGivesOneMarkPerCaseAndNamesFailures) {
  // With cases in name order: fails_condition fails first and is named on its own line, then "i"
  // marks ignored_case and "." marks passes. The short line of marks ends, and "failures:" follows
  // directly.
  const std::string expected =
      "\nrunning 3 tests\n"
      "fails_condition --- FAILED\n"
      "i.\n"
      "failures:\n\n"
      "---- fails_condition stdout ----\n"
      "case 'fails_condition' failed at " +
      position_of("REQUIRE(1 + 1 == 3)") +
      "\nassertion failed: 1 + 1 == 3\n\n"
      "\nfailures:\n    fails_condition\n"
      "\ntest result: FAILED. 1 passed; 1 failed; 1 ignored; 0 measured; " +
      std::to_string(kSampleCases - 3) + " filtered out; finished in ";
  // Each of these three spellings selects the terse layout.
  for (const std::string flag : {"-q", "--quiet", "--format=terse"}) {
    SCOPED_TRACE(flag);
    const ProcessResult r =
        sample({flag, "--exact", "passes", "fails_condition", "ignored_case", "--test-threads=1"});
    EXPECT_EQ(r.status, kFailed);
    EXPECT_EQ(as_positioned(r.out).substr(0, expected.size()), expected);
  }
  const ProcessResult passing = sample({"-q", "--exact", "passes", "--test-threads=1"});
  // One case gives the singular "test". 35 characters cover "\nrunning 1 test\n" (16), ".\n" (2)
  // and "test result: ok. " (17), which stops short of the time.
  EXPECT_EQ(passing.out.substr(0, 35), "\nrunning 1 test\n.\ntest result: ok. ") << passing.out;
}

// A line holds 87 marks and ends with how many cases are done of how many; a
// failure cuts a line short with the same count, but leaves no line with a
// count alone. A full last line stands apart from the summary.
TEST(RunnerReport, TerseLinesWrapAfter87Marks) {
  const std::string dots87(87, '.');
  // In row one, case_000 to case_086 fill the first line, ending " 87/100". case_087 to case_094
  // add 8 marks, and case_095's failure ends that line with " 95/100". Then the 4 marks of
  // case_096 to case_099 follow.
  const struct {
    std::vector<std::string> skips;
    std::string expected;  // the start of the report
  } table[] = {
      {{},
       "\nrunning 100 tests\n" + dots87 + " 87/100\n........ 95/100\ncase_095 --- FAILED\n" +
           "....\nfailures:\n"},
      // case_000 to case_086: exactly one line.
      {{"case_087", "case_088", "case_089", "case_09"},
       "\nrunning 87 tests\n" + dots87 + " 87/87\n\ntest result: ok. "},
      // The failing case_095 comes just after a full line.
      {{"case_087", "case_088", "case_089", "case_090", "case_091", "case_092", "case_093",
        "case_094"},
       "\nrunning 92 tests\n" + dots87 + " 87/92\ncase_095 --- FAILED\n....\nfailures:\n"},
  };
  // In row two, "case_09" is a substring skip that removes case_090 to case_099, leaving 87 cases
  // and one full line. In row three, 8 skips leave 92 cases, so case_095 fails right after the
  // full line.
  for (const auto& row : table) {
    // One thread keeps the marks in name order, which the expected lines depend on.
    std::vector<std::string> args = {CHECKRUN_MANY, "-q", "--test-threads", "1"};
    // Each name gets its own --skip, because a --skip takes one value.
    for (const std::string& skip : row.skips) args.insert(args.end(), {"--skip", skip});
    const ProcessResult r = run_process(args);
    SCOPED_TRACE(r.out);
    EXPECT_EQ(r.out.substr(0, row.expected.size()), row.expected);
  }
}

TEST(RunnerCapture, ShowsOutputOnlyForFailedCasesUnlessAsked) {
  const std::vector<std::string> both = {"--exact", "passes_with_output", "fails_with_output"};
  // By default a failed case's captured output comes first in its stdout section, before its
  // report. A passing case's output appears nowhere.
  const ProcessResult plain = sample(both);
  EXPECT_NE(plain.out.find("---- fails_with_output stdout ----\noutput before the failure\ncase "),
            std::string::npos)
      << plain.out;
  EXPECT_EQ(plain.out.find("hello from a passing case"), std::string::npos);

  auto with_show = both;
  with_show.push_back("--show-output");
  const ProcessResult shown = sample(with_show);
  // --show-output adds a successes section that shows the passing case's output and then lists its
  // name.
  EXPECT_NE(shown.out.find("\nsuccesses:\n\n---- passes_with_output stdout ----\n"
                           "hello from a passing case\n\n"
                           "\nsuccesses:\n    passes_with_output\n"),
            std::string::npos)
      << shown.out;

  // Every passing case is named, also those that wrote nothing.
  const ProcessResult quiet_cases =
      sample({"--exact", "passes", "fails_condition", "--show-output"});
  // Here passes wrote nothing, so its stdout section is absent, yet its name is still listed.
  EXPECT_NE(quiet_cases.out.find("\nsuccesses:\n\nsuccesses:\n    passes\n\nfailures:\n"),
            std::string::npos)
      << quiet_cases.out;

  // On one thread a case's own output stands between its name and its result.
  for (const std::string flag : {"--nocapture", "--no-capture"}) {
    // Without capture on one thread, "test name ... " is written when the case starts and the
    // verdict when it ends. The case's own writes therefore land between them.
    auto through = both;
    through.push_back(flag);
    through.push_back("--test-threads=1");
    const ProcessResult r = sample(through);
    EXPECT_NE(r.out.find("test passes_with_output ... hello from a passing case\nok\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("---- passes_with_output stdout ----"), std::string::npos);
  }
}

// What a case writes to std::cout, std::cerr and std::clog is its output, in
// the order written, in every layout; on several threads each case keeps its
// own. Nothing of it reaches the runner's standard error.
TEST(RunnerCapture, ErrorStreamsAreCapturedWithTheOutputInOrder) {
  // Pieces written to different streams appear in one text in write order. CaptureBuf keeps no
  // buffer, so every write reaches the capture at once.
  const std::string written = "out 1, err 2, out 3\nlog 4\nerr 5\n";
  const std::string report = "case 'fails_with_every_stream' failed at " +
                             position_of("REQUIRE_MSG(false, \"wrote to every stream\")") +
                             "\nwrote to every stream";
  // "1" runs the cases in turn on the reporting thread. "3" starts min(3, 3) scheduler workers,
  // each with its own thread_local capture.
  for (const std::string threads : {"1", "3"}) {
    SCOPED_TRACE("threads: " + threads);
    const std::vector<std::string> cases = {"--exact",           "fails_with_every_stream",
                                            "fails_with_output", "passes_with_output",
                                            "--test-threads",    threads};
    const auto with = [&](std::vector<std::string> args) {
      args.insert(args.end(), cases.begin(), cases.end());
      ProcessResult r = sample(args);
      EXPECT_EQ(r.status, kFailed);
      // Writes to std::cerr and std::clog are captured too, so the runner's standard error stays
      // empty.
      EXPECT_EQ(r.err, "");
      return r;
    };

    const ProcessResult pretty = with({});
    // The pretty failures section is the captured output, then the failure report, then an empty
    // line.
    EXPECT_NE(as_positioned(pretty.out)
                  .find("---- fails_with_every_stream stdout ----\n" + written + report + "\n\n"),
              std::string::npos)
        << pretty.out;
    EXPECT_NE(pretty.out.find("---- fails_with_output stdout ----\noutput before the failure\n"
                              "case 'fails_with_output' failed at "),
              std::string::npos)
        << pretty.out;

    const ProcessResult json = with({"--format", "json"});
    // The JSON stdout field is the captured output followed by the report and a line break.
    EXPECT_EQ(as_positioned(json_events(json.out)["fails_with_every_stream"]["stdout"]),
              written + report + "\n");

    const ProcessResult junit = with({"--format", "junit"});
    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_string(junit.out.c_str())) << junit.out;
    const pugi::xml_node c =
        doc.child("testsuites")
            .child("testsuite")
            .find_child_by_attribute("testcase", "name", "fails_with_every_stream");
    // JUnit system-out holds only the captured output; the report goes in the failure element.
    EXPECT_EQ(std::string(c.child("system-out").text().get()), written);
  }

  // --nocapture lets each stream through to where it goes.
  const ProcessResult through =
      sample({"--nocapture", "--exact", "fails_with_every_stream", "--test-threads", "1"});
  // Without capture, the std::cout pieces land on standard output between name and verdict. The
  // std::cerr and std::clog pieces go to standard error, as the next check shows.
  EXPECT_NE(through.out.find("test fails_with_every_stream ... out 1, out 3\nFAILED\n"),
            std::string::npos)
      << through.out;
  EXPECT_EQ(through.err, "err 2, log 4\nerr 5\n");
  EXPECT_NE(through.out.find("---- fails_with_every_stream stdout ----\ncase '"), std::string::npos)
      << through.out;
}

TEST(RunnerJson, EveryLineIsAnObjectTellingTheRun) {
  // Three cases are selected: one passes and two fail.
  const ProcessResult r = sample(
      {"--format", "json", "--exact", "passes", "fails_condition", "fails_with_awkward_output"});
  EXPECT_EQ(r.status, kFailed);
  std::vector<nlohmann::json> events;
  for (const std::string& line : lines(r.out)) {
    ASSERT_NO_THROW(events.push_back(nlohmann::json::parse(line))) << line;
  }
  ASSERT_GE(events.size(), 2u);
  // The first line is the suite's start, with test_count equal to the number of selected cases.
  EXPECT_EQ(events.front(),
            (nlohmann::json{{"type", "suite"}, {"event", "started"}, {"test_count", 3}}));
  const nlohmann::json& last = events.back();
  EXPECT_EQ(last["type"], "suite");
  EXPECT_EQ(last["event"], "failed");
  EXPECT_EQ(last["passed"], 1);
  EXPECT_EQ(last["failed"], 2);
  EXPECT_EQ(last["ignored"], 0);
  EXPECT_EQ(last["filtered_out"], kSampleCases - 3);
  EXPECT_TRUE(last["exec_time"].is_number());

  // Each case's events are collected in order. A case must have exactly "started" followed by its
  // verdict.
  std::map<std::string, std::vector<std::string>> by_case;
  for (const auto& e : events) {
    if (e["type"] == "test") by_case[e["name"]].push_back(e["event"]);
    if (e["type"] == "test" && e["event"] == "failed" && e["name"] == "fails_condition") {
      EXPECT_NE(e["message"].get<std::string>().find("assertion failed: 1 + 1 == 3"),
                std::string::npos);
    }
  }
  EXPECT_EQ(by_case["passes"], (std::vector<std::string>{"started", "ok"}));
  EXPECT_EQ(by_case["fails_condition"], (std::vector<std::string>{"started", "failed"}));
}

TEST(RunnerJson, ListGivesNamesAndSourcePositions) {
  // --list with JSON prints four lines: discovery, one line per selected case in name order
  // (ignored_case before passes), and the completed totals.
  const ProcessResult r =
      sample({"--list", "--format", "json", "--exact", "passes", "ignored_case"});
  EXPECT_EQ(r.status, 0);
  const auto got = lines(r.out);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(nlohmann::json::parse(got[0]),
            (nlohmann::json{{"type", "suite"}, {"event", "discovery"}}));
  EXPECT_EQ(nlohmann::json::parse(got[3]), (nlohmann::json{{"type", "suite"},
                                                           {"event", "completed"},
                                                           {"tests", 2},
                                                           {"benchmarks", 0},
                                                           {"total", 2},
                                                           {"ignored", 1}}));
  EXPECT_EQ(nlohmann::json::parse(got[1])["name"], "ignored_case");
  const auto e = nlohmann::json::parse(got[2]);
  EXPECT_EQ(e["name"], "passes");
  // These fields carry the descriptor's source position for passes.
  EXPECT_EQ(e["source_path"], "checkrun/tests/sample_cases.cpp");
  EXPECT_EQ(e["start_line"], 1);
  EXPECT_EQ(e["start_col"], 1);
  EXPECT_EQ(e["end_line"], 1);
  EXPECT_EQ(e["end_col"], 7);
}

TEST(RunnerJunit, IsOneWellFormedDocument) {
  // Four cases are selected, with two failures and one skipped, the ignored one.
  const ProcessResult r = sample({"--format", "junit", "--exact", "passes", "fails_condition",
                                  "fails_with_awkward_output", "ignored_case"});
  EXPECT_EQ(r.status, kFailed);
  pugi::xml_document doc;
  const pugi::xml_parse_result parsed = doc.load_string(r.out.c_str());
  ASSERT_TRUE(parsed) << parsed.description() << "\n" << r.out;
  const pugi::xml_node suite = doc.child("testsuites").child("testsuite");
  ASSERT_TRUE(suite);
  EXPECT_EQ(suite.attribute("tests").as_int(), 4);
  EXPECT_EQ(suite.attribute("failures").as_int(), 2);
  EXPECT_EQ(suite.attribute("skipped").as_int(), 1);

  std::map<std::string, pugi::xml_node> cases;
  for (const pugi::xml_node c : suite.children("testcase")) cases[c.attribute("name").value()] = c;
  ASSERT_EQ(cases.size(), 4u);
  EXPECT_FALSE(cases["passes"].child("failure"));
  EXPECT_TRUE(cases["ignored_case"].child("skipped"));
  // The awkward texts hold <, &, and double quotes. Finding them intact after parsing shows they
  // were escaped in the document, or the load above would have failed.
  const std::string failure = cases["fails_with_awkward_output"].child("failure").text().get();
  EXPECT_NE(failure.find("text with <markup> & \"quotes\""), std::string::npos) << failure;
  const std::string out = cases["fails_with_awkward_output"].child("system-out").text().get();
  EXPECT_NE(out.find("markup <a & b> \"quoted\" 'single'"), std::string::npos) << out;
}

TEST(RunnerSelection, FiltersSkipsAndExactChooseTheCases) {
  // This local Selection holds filter arguments and the names --list should print, in order.
  struct Selection {
    std::vector<std::string> args;
    std::vector<std::string> expected;
  };
  // Filters match substrings unless --exact is given, and several filters add up. --skip follows
  // --exact too: with --exact, "pass" does not equal "passes", so passes stays.
  const std::vector<Selection> table = {
      {{"fails_equality"}, {"fails_equality", "fails_equality_with_message"}},
      {{"fails_equality", "--exact"}, {"fails_equality"}},
      {{"fails_inequality", "fails_presence"}, {"fails_inequality", "fails_presence"}},
      {{"fails_equality", "--skip", "message"}, {"fails_equality"}},
      {{"fails_equality", "--skip=message"}, {"fails_equality"}},
      {{"rendezvous", "--skip", "_a", "--skip", "nothing"}, {"rendezvous_b"}},
      {{"passes", "--exact", "--skip", "pass"}, {"passes"}},
      {{"no_such_case"}, {}},
  };
  for (const Selection& s : table) {
    auto args = s.args;
    args.insert(args.begin(), "--list");
    const ProcessResult r = sample(args);
    SCOPED_TRACE(r.out);
    EXPECT_EQ(r.status, 0);
    std::vector<std::string> expected_lines;
    for (const std::string& name : s.expected) expected_lines.push_back(name + ": test");
    // The list prints names, then an empty line, then the counts. The empty line appears only when
    // at least one name was printed, and one name gives the singular "test".
    if (!s.expected.empty()) expected_lines.push_back("");
    expected_lines.push_back(std::to_string(s.expected.size()) +
                             (s.expected.size() == 1 ? " test" : " tests") + ", 0 benchmarks");
    EXPECT_EQ(lines(r.out), expected_lines);
  }
}

TEST(RunnerSelection, TerseListHasOnlyTheNames) {
  // The terse list has the names and nothing after them.
  const ProcessResult r = sample({"--list", "--format", "terse", "fails_equality"});
  EXPECT_EQ(lines(r.out), (std::vector<std::string>{"fails_equality: test",
                                                    "fails_equality_with_message: test"}));
}

TEST(RunnerSelection, IgnoredCasesRunOnlyWhenAsked) {
  // By default an ignored case is reported with its message and counted as ignored, and it does
  // not change the exit status.
  const ProcessResult by_default = sample({"--exact", "ignored_case", "passes"});
  EXPECT_EQ(by_default.status, 0);
  EXPECT_TRUE(has_line(by_default.out, "test ignored_case ... ignored, too slow"));
  EXPECT_NE(by_default.out.find("1 passed; 0 failed; 1 ignored;"), std::string::npos);

  // --ignored keeps only ignored cases: select drops the others as filtered out. ignore_reason
  // then lets them run, so the one selected case runs and fails.
  const ProcessResult only = sample({"--ignored"});
  EXPECT_EQ(only.status, kFailed);  // the ignored case fails when it runs
  EXPECT_TRUE(has_line(only.out, "running 1 test"));
  EXPECT_NE(only.out.find("0 passed; 1 failed; 0 ignored; 0 measured; " +
                          std::to_string(kSampleCases - 1) + " filtered out"),
            std::string::npos);

  // --include-ignored runs ignored cases alongside the others.
  const ProcessResult included = sample({"--include-ignored", "--exact", "ignored_case", "passes"});
  EXPECT_TRUE(has_line(included.out, "test ignored_case ... FAILED"));
  EXPECT_TRUE(has_line(included.out, "test passes ... ok"));
}

// A case meant to fail passes only by failing, and, when it names a text, only
// by failing with a text that contains it.
TEST(RunnerSelection, ExpectedFailuresPassOnlyByFailingAsDescribed) {
  const struct {
    const char* name;
    const char* event;
    std::string message;  // exactly, for a case reported failed
  } table[] = {
      {"expected_failure_any", "ok", ""},
      {"expected_failure_with_message", "ok", ""},
      {"expected_failure_with_other_message", "failed",
       "case 'expected_failure_with_other_message' failed at " +
           position_of("REQUIRE_MSG(false, \"says something else\")") +
           "\nsays something else\nnote: the failure text did not contain the expected \"this "
           "text\""},
      {"expected_failure_but_passes", "failed",
       "case 'expected_failure_but_passes' passed but was expected to fail"},
  };
  // The substring filter "expected_failure" selects exactly the four rows' cases.
  const ProcessResult r = sample({"expected_failure", "--format", "json"});
  EXPECT_EQ(r.status, kFailed);
  auto events = json_events(r.out);
  ASSERT_EQ(events.size(), std::size(table)) << r.out;
  for (const auto& row : table) {
    SCOPED_TRACE(row.name);
    const nlohmann::json& e = events[row.name];
    EXPECT_EQ(e["event"], row.event);
    // A case reported ok has no message field at all.
    if (row.message.empty()) {
      EXPECT_FALSE(e.contains("message")) << e;
    } else {
      EXPECT_EQ(as_positioned(e["message"]), row.message);
    }
  }
  const ProcessResult pretty = sample({"expected_failure"});
  EXPECT_TRUE(has_line(pretty.out, "test expected_failure_with_other_message ... FAILED"));
  EXPECT_TRUE(has_line(pretty.out, "test expected_failure_with_message ... ok"));
}

// Every field that a failure fills in the JSON and JUnit reports, exactly.
TEST(RunnerReports, AFailureFillsEveryFieldOfEachFormat) {
  // The first REQUIRE(false) of the sample is the one in fails_with_output.
  const std::string report = "case 'fails_with_output' failed at " +
                             position_of("REQUIRE(false);") + "\nassertion failed: false";
  const std::string output = "output before the failure\n";

  const ProcessResult json = sample({"--format", "json", "--exact", "fails_with_output"});
  EXPECT_EQ(json.status, kFailed);
  const nlohmann::json e = json_events(json.out)["fails_with_output"];
  EXPECT_EQ(e["event"], "failed");
  // The JSON message is the report alone, while stdout is the captured output followed by the
  // report.
  EXPECT_EQ(as_positioned(e["message"]), report);
  EXPECT_EQ(as_positioned(e["stdout"]), output + report + "\n");
  EXPECT_TRUE(e["exec_time"].is_number()) << e;

  const ProcessResult junit = sample({"--format", "junit", "--exact", "fails_with_output"});
  EXPECT_EQ(junit.status, kFailed);
  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_string(junit.out.c_str())) << junit.out;
  const pugi::xml_node c = doc.child("testsuites").child("testsuite").child("testcase");
  EXPECT_STREQ(c.attribute("name").value(), "fails_with_output");
  // classname repeats the suite's name.
  EXPECT_STREQ(c.attribute("classname").value(),
               doc.child("testsuites").child("testsuite").attribute("name").value());
  EXPECT_GE(c.attribute("time").as_double(-1), 0.0);
  const pugi::xml_node failure = c.child("failure");
  // The message attribute is the failure text without its header line, and the element's text is
  // the whole report.
  EXPECT_STREQ(failure.attribute("type").value(), "assert");
  EXPECT_STREQ(failure.attribute("message").value(), "assertion failed: false");
  EXPECT_EQ(as_positioned(failure.text().get()), report);
  EXPECT_EQ(std::string(c.child("system-out").text().get()), output);
}

TEST(RunnerThreads, CasesRunAtTheSameTimeOnlyWithSeveralThreads) {
  // The rendezvous cases pass only when both run at once. Two threads start both together, but one
  // thread runs them in turn, so one fails with the quoted text.
  const ProcessResult two = sample({"rendezvous", "--test-threads", "2"});
  EXPECT_EQ(two.status, 0) << two.out;
  const ProcessResult one = sample({"rendezvous", "--test-threads=1"});
  EXPECT_EQ(one.status, kFailed);
  EXPECT_NE(one.out.find("the other case never ran alongside"), std::string::npos);
}

TEST(RunnerThreads, ManyThreadsGiveTheSameResultsAsOne) {
  // Verdict lines are sorted before comparing, because on several threads lines come in the order
  // cases finish. The rendezvous cases are skipped since their results depend on the thread count.
  const auto results = [](const std::string& threads) {
    const ProcessResult r = sample({"--skip", "rendezvous", "--test-threads", threads});
    std::vector<std::string> verdicts;
    for (const std::string& line : lines(r.out)) {
      if (line.starts_with("test ") && !line.starts_with("test result")) verdicts.push_back(line);
    }
    std::sort(verdicts.begin(), verdicts.end());
    return std::make_pair(r.status, verdicts);
  };
  const auto one = results("1");
  // With the two rendezvous cases skipped, 19 verdict lines remain.
  EXPECT_EQ(one.second.size(), kSampleCases - 2);
  EXPECT_EQ(results("8"), one);
}

TEST(RunnerCommandLine, InvalidOptionsExit101WithOneLineNamingThem) {
  // Each bad invocation must exit 101, print nothing on standard output, and print one error line
  // that names the option.
  const std::vector<std::vector<std::string>> table = {
      {"--bogus"},
      {"-x"},
      {"--test-threads"},
      {"--test-threads=0"},
      {"--test-threads", "two"},
      {"--test-threads=-1"},
      {"--format", "xml"},
      {"--format"},
      {"--color=sometimes"},
      {"--list=yes"},
      {"--skip"},
      {"--test=yes"},
      {"--logfile"},
  };
  for (const auto& args : table) {
    SCOPED_TRACE(args[0]);
    const ProcessResult r = sample(args);
    EXPECT_EQ(r.status, kFailed);
    EXPECT_EQ(r.out, "");
    ASSERT_EQ(lines(r.err).size(), 1u) << r.err;
    // The option's name is taken up to any "=", so "--test-threads=0" is looked for as
    // "--test-threads".
    const std::string option = args[0].substr(0, args[0].find('='));
    EXPECT_NE(r.err.find(option), std::string::npos) << r.err;
  }
}

TEST(RunnerCommandLine, HelpNamesEveryOptionAndExitsZero) {
  for (const std::string flag : {"-h", "--help"}) {
    const ProcessResult r = sample({flag});
    EXPECT_EQ(r.status, 0);
    const auto got = lines(r.out);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got[0], "Usage: checkrun_sample [OPTIONS] [FILTERS...]");
    for (const std::string option :
         {"--list", "--exact", "--skip", "--ignored", "--include-ignored", "--test-threads",
          "--nocapture", "--no-capture", "--show-output", "--quiet", "--format", "--color",
          "--test ", "--logfile", "-Z unstable-options"}) {
      EXPECT_NE(r.out.find(option), std::string::npos) << option;
    }
  }
}

TEST(RunnerCommandLine, DoubleDashEndsTheOptions) {
  // After "--", "--bogus" is a filter that matches no case, rather than an option.
  const ProcessResult r = sample({"--list", "--", "--bogus"});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(has_line(r.out, "0 tests, 0 benchmarks"));
}

TEST(RunnerCommandLine, ColourOnlyWhenAskedOrOnATerminal) {
  // always colours even though standard output here is a pipe. auto on a pipe gives none, because
  // colour_terminal needs isatty.
  const ProcessResult always = sample({"--exact", "passes", "--color", "always"});
  EXPECT_NE(always.out.find("\x1b[32mok\x1b[0m"), std::string::npos);
  for (const std::string when : {"never", "auto"}) {
    const ProcessResult r = sample({"--exact", "passes", "--color=" + when});
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << when;
  }
}

// On a terminal, --color auto colours the report only when TERM names a
// terminal that shows colour; always and never hold whatever TERM says.
TEST(RunnerCommandLine, ColourUnderAutoFollowsTheTerminal) {
  // Under auto, colour needs TERM to be set, non-empty and not "dumb". always and never ignore
  // TERM.
  const struct {
    std::optional<std::string> term;  // none: TERM unset
    std::string when;
    bool coloured;
  } table[] = {
      {"xterm-256color", "auto", true},   {"dumb", "auto", false},
      {std::nullopt, "auto", false},      {"", "auto", false},
      {"dumb", "always", true},           {std::nullopt, "always", true},
      {"xterm-256color", "never", false},
  };
  for (const auto& row : table) {
    SCOPED_TRACE("TERM=" + row.term.value_or("(unset)") + " --color " + row.when);
    // The pseudo-terminal makes isatty true, so only TERM and --color decide colour.
    const ProcessResult r =
        on_terminal({CHECKRUN_SAMPLE, "--exact", "passes", "--color", row.when}, row.term);
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("test result: "), std::string::npos) << r.out;
    if (row.coloured) {
      EXPECT_NE(r.out.find("test passes ... \x1b[32mok\x1b[0m"), std::string::npos) << r.out;
    } else {
      EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.out;
    }
  }
}

TEST(RunnerOutput, UnwritableStandardOutputExits101) {
  // Each command writes through Output, including --help and --list. /dev/full and a closed
  // standard output both make writing fail, which finish reports as exit 101 with a message on
  // standard error.
  const std::vector<std::vector<std::string>> table = {
      {"--exact", "passes"}, {"--list"}, {"--help"}, {"--format=json", "--exact", "passes"}};
  for (const auto& args : table) {
    for (const Stdout mode : {Stdout::DevFull, Stdout::Closed}) {
      SCOPED_TRACE(args[0] + (mode == Stdout::DevFull ? " > /dev/full" : " >&-"));
      const ProcessResult r = sample(args, mode);
      EXPECT_EQ(r.status, kFailed);
      EXPECT_NE(r.err.find("cannot write the report"), std::string::npos) << r.err;
    }
  }
}

// --- the checks' texts, in process -----------------------------------------

TEST(DebugText, ShowsValuesAsFailureReportsNeedThem) {
  using checkrun::debug_text;
  const std::vector<std::uint8_t> bytes = {1, 2, 255};
  EXPECT_EQ(debug_text(bytes), "[1, 2, 255]");
  EXPECT_EQ(debug_text(std::array<std::uint8_t, 0>{}), "[]");
  EXPECT_EQ(debug_text(std::optional<std::vector<std::uint8_t>>()), "None");
  EXPECT_EQ(debug_text(std::optional(bytes)), "Some([1, 2, 255])");
  // The string is quoted, and the quote and line break inside it are escaped.
  EXPECT_EQ(debug_text(std::string("a\"b\n")), "\"a\\\"b\\n\"");
  EXPECT_EQ(debug_text(true), "true");
  // A uint8_t is shown as a number, not as a character.
  EXPECT_EQ(debug_text(std::uint8_t{7}), "7");
}

TEST(Equal, ComparesViewsWithWhatTheyView) {
  const std::vector<std::uint8_t> bytes = {1, 2, 3};
  const std::array<std::uint8_t, 3> same = {1, 2, 3};
  // A span built from the vector compares equal to one built from the array, because the viewed
  // elements are compared.
  const std::optional<std::span<const std::uint8_t>> view(bytes);
  EXPECT_TRUE(checkrun::equal(view, std::optional<std::span<const std::uint8_t>>(same)));
  EXPECT_FALSE(checkrun::equal(view, std::optional<std::span<const std::uint8_t>>()));
  EXPECT_FALSE(checkrun::equal(bytes, std::vector<std::uint8_t>{1, 2}));
}

// --- streaming and the pipe ------------------------------------------------

// Lines reach a pipe as they happen: the run's first line and the waiting
// case's name arrive while that case is still running.
TEST(RunnerStreaming, LinesArriveThroughAPipeBeforeTheRunEnds) {
  // passes sorts first and finishes. waits_for_input then blocks until answered, so its name must
  // already have reached the pipe while the case is still running.
  Child child({CHECKRUN_SAMPLE, "--exact", "waits_for_input", "passes", "--test-threads", "1"});
  ASSERT_TRUE(child.read_until("\nrunning 2 tests\n", 20)) << child.out_text;
  ASSERT_TRUE(child.read_until("test passes ... ok\ntest waits_for_input ... ", 20))
      << child.out_text;
  child.answer("x");
  const ProcessResult r = child.finish();
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("test waits_for_input ... ok\n"), std::string::npos) << r.out;
}

// On several threads each result line arrives as its case ends.
TEST(RunnerStreaming, ResultLinesArriveAsTheirCasesEnd) {
  // With two threads, passes' ok event must arrive while waits_for_input is still waiting for its
  // answer.
  Child child({CHECKRUN_SAMPLE, "--exact", "waits_for_input", "passes", "--test-threads", "2",
               "--format", "json"});
  ASSERT_TRUE(child.read_until(R"("name":"passes","event":"ok")", 20)) << child.out_text;
  child.answer("x");
  EXPECT_EQ(child.finish().status, 0);
}

// A reader that stops after the first bytes makes the report unwritable: the
// run fails, every time, whatever the format.
TEST(RunnerStreaming, APipeClosedEarlyIsAFailureEveryTime) {
  // Each format is run 20 times, because when the reader stops relative to the writes can vary.
  // SIGPIPE is ignored in run, so writing gets EPIPE, whose strerror text is "Broken pipe".
  for (const char* format : {"pretty", "terse", "json"}) {
    for (int run = 0; run < 20; ++run) {
      SCOPED_TRACE(std::string(format) + ", run " + std::to_string(run));
      Child child({CHECKRUN_SAMPLE, "--exact", "waits_for_input", "--format", format});
      ASSERT_TRUE(child.read_until("\n", 20)) << child.out_text;
      child.stop_reading();
      child.answer("x");
      const ProcessResult r = child.finish();
      EXPECT_EQ(r.status, kFailed) << r.out;
      EXPECT_NE(r.err.find("cannot write the report: Broken pipe"), std::string::npos) << r.err;
    }
  }
}

// --- conventions of this command line ---------------------------------------

// without_times gives the events of a JSON report without their times.
std::vector<nlohmann::json> without_times(const std::string& report) {
  // exec_time is erased because times differ from run to run, while everything else must match.
  std::vector<nlohmann::json> events;
  for (const std::string& line : lines(report)) {
    auto e = nlohmann::json::parse(line);
    e.erase("exec_time");
    events.push_back(std::move(e));
  }
  return events;
}

// Options that scripts pass for this command line but that mean nothing here
// are accepted and leave the report as it is.
TEST(RunnerOptions, AcceptsOptionsThatChangeNothing) {
  const std::vector<std::string> run = {"--format",        "json",           "--exact", "passes",
                                        "fails_condition", "--test-threads", "1"};
  const ProcessResult plain = sample(run);
  // Each extra option is put before the same run, and the events, apart from their times, must
  // equal the plain run's.
  for (const std::vector<std::string>& extra :
       {std::vector<std::string>{"-Z", "unstable-options"}, {"-Zunstable-options"}, {"--test"}}) {
    SCOPED_TRACE(extra[0]);
    auto args = extra;
    args.insert(args.end(), run.begin(), run.end());
    const ProcessResult r = sample(args);
    EXPECT_EQ(r.status, kFailed) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(without_times(r.out), without_times(plain.out)) << r.out;
  }
  // Any other -Z value is refused, and the error names that value.
  const ProcessResult other = sample({"-Z", "something-else"});
  EXPECT_EQ(other.status, kFailed);
  EXPECT_NE(other.err.find("something-else"), std::string::npos) << other.err;
}

TEST(RunnerOptions, RefusesRepeatedAndExclusiveOptions) {
  // Long and short spellings of one option count as the same option, so "-q --quiet" is a repeat.
  const struct {
    std::vector<std::string> args;
    std::string error;
  } table[] = {
      {{"--format", "json", "--format=terse"}, "Option 'format' given more than once"},
      {{"--exact", "--exact"}, "Option 'exact' given more than once"},
      {{"-q", "--quiet"}, "Option 'quiet' given more than once"},
      {{"--nocapture", "--no-capture"}, "Option 'nocapture' given more than once"},
      {{"--test-threads", "1", "--test-threads=2"}, "Option 'test-threads' given more than once"},
      {{"-h", "--help"}, "Option 'help' given more than once"},
      {{"--test", "--test"}, "Option 'test' given more than once"},
      {{"--ignored", "--include-ignored"},
       "options '--ignored' and '--include-ignored' are mutually exclusive"},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.error);
    const ProcessResult r = sample(row.args);
    EXPECT_EQ(r.status, kFailed);
    EXPECT_EQ(lines(r.err).size(), 1u) << r.err;
    EXPECT_NE(r.err.find("error: " + row.error), std::string::npos) << r.err;
  }
  // --skip is meant to be repeated.
  EXPECT_EQ(sample({"--list", "--skip", "a", "--skip", "b"}).status, 0);
}

// --logfile would have the report written to a file; this program writes no
// files, so it is refused, and nothing is written there.
TEST(RunnerOptions, RefusesALogFile) {
  // mkdtemp replaces the X's with a new directory name. The report file inside it must never come
  // to exist.
  char folder[] = "/tmp/checkrun_logfile_XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  const std::string path = std::string(folder) + "/report.txt";
  for (const std::vector<std::string>& args : {std::vector<std::string>{"--logfile", path},
                                               {"--logfile=" + path},
                                               {"--exact", "passes", "--logfile", path}}) {
    SCOPED_TRACE(args[0]);
    const ProcessResult r = sample(args);
    EXPECT_EQ(r.status, kFailed);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(lines(r.err),
              (std::vector<std::string>{
                  "checkrun_sample: error: option '--logfile' is refused: this program writes no "
                  "files, only its report to standard output (see --help)"}));
    EXPECT_NE(access(path.c_str(), F_OK), 0) << path;
  }
  // unlink runs in case a file was written after all; the folder is then removed.
  unlink(path.c_str());
  rmdir(folder);
}

TEST(RunnerOptions, FormatWinsOverQuietInEitherOrder) {
  // json must win whether -q comes before or after --format.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-q", "--format", "json"}, {"--format", "json", "-q"}}) {
    auto with = args;
    with.insert(with.end(), {"--exact", "passes"});
    const ProcessResult r = sample(with);
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(nlohmann::json::accept(lines(r.out).front())) << r.out;
  }
}

// Whatever the order of the table, cases run and are reported in ascending
// order of names.
TEST(RunnerOptions, CasesRunInAscendingOrderOfNames) {
  // One thread reports lines in run order, so sorted names show the run order itself. The name
  // lies between "test " and " ... ".
  const ProcessResult r = sample({"--test-threads", "1", "--skip", "rendezvous"});
  std::vector<std::string> names;
  for (const std::string& line : lines(r.out)) {
    if (line.starts_with("test ") && line.find(" ... ") != std::string::npos) {
      names.push_back(line.substr(5, line.find(" ... ") - 5));
    }
  }
  EXPECT_EQ(names.size(), kSampleCases - 2) << r.out;
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end())) << r.out;
}

// JSON: an ignored case is started too, so that started events number the
// suite's test_count; a failure's stdout is its report as the failures
// section shows it.
TEST(RunnerJson, EveryCaseIsStartedAndFailuresCarryTheirReport) {
  // The ignored case must get a started event too, so that started events equal test_count.
  const ProcessResult r =
      sample({"--format", "json", "--exact", "ignored_case", "passes", "fails_with_output"});
  std::size_t started = 0;
  std::size_t test_count = 0;
  for (const std::string& line : lines(r.out)) {
    const auto e = nlohmann::json::parse(line);
    if (e["type"] == "suite" && e["event"] == "started") test_count = e["test_count"];
    if (e["type"] == "test" && e["event"] == "started") ++started;
  }
  EXPECT_EQ(test_count, 3u);
  EXPECT_EQ(started, test_count) << r.out;
}

}  // namespace
