// Tests of the leak checker: its byte search in process, and the program
// itself from outside.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "testsupport/process.hpp"

// The checker keeps contains and its cases in one source file with internal
// linkage; compiling that file here, with its main renamed, reaches them.
#define main no_secret_leak_main
#include "no_secret_leak.cpp"
#undef main

namespace {

using testsupport::lines;
using testsupport::run_process;

// Spells a small byte string inline, so each table row below stays on one line.
kestrom::Bytes bytes(std::initializer_list<std::uint8_t> list) {
  return kestrom::Bytes(list);
}

TEST(Contains, FindsOnlyWholeContiguousRuns) {
  struct Case {
    const char* why;
    kestrom::Bytes haystack;
    kestrom::Bytes needle;
    bool expected;
  };
  // Rows probe the length guard, the last start position, a run that begins inside an earlier
  // partial match, and order within a run.
  const std::vector<Case> table = {
      {"needle longer than haystack", kestrom::Bytes(32, 7), kestrom::Bytes(64, 7), false},
      {"empty haystack", {}, bytes({1}), false},
      {"equal lengths, identical", bytes({1, 2, 3}), bytes({1, 2, 3}), true},
      {"equal lengths, one byte differs", bytes({1, 2, 3}), bytes({1, 2, 4}), false},
      {"match at offset 0", bytes({5, 6, 7, 8}), bytes({5, 6}), true},
      {"match ending with the last byte", bytes({5, 6, 7, 8}), bytes({7, 8}), true},
      {"only a prefix stands at the end", bytes({5, 6, 7, 8}), bytes({8, 9}), false},
      {"match starts inside an earlier partial match", bytes({4, 4, 4, 9}), bytes({4, 4, 9}), true},
      {"same bytes, other order", bytes({1, 2, 3, 4}), bytes({2, 1}), false},
  };
  for (const Case& c : table) {
    EXPECT_EQ(contains(c.haystack, c.needle), c.expected) << c.why;
  }
}

// With no arguments every case runs; the summary must count all three as passed and none filtered
// out.
TEST(NoSecretLeak, RunsThreeCasesThatAllPass) {
  const auto r = run_process({NO_SECRET_LEAK});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("running 3 tests\n"), std::string::npos) << r.out;
  EXPECT_NE(
      r.out.find("test result: ok. 3 passed; 0 failed; 0 ignored; 0 measured; 0 filtered out;"),
      std::string::npos)
      << r.out;
}

TEST(NoSecretLeak, AFilterRunsItsCaseAlone) {
  const struct {
    const char* filter;
    const char* name;
  } table[] = {
      {"seal_at_rest", "seal_at_rest_hides_plaintext_and_is_nondeterministic"},
      {"identity", "identity_at_rest_is_ciphertext_not_plaintext"},
      {"contacts", "contacts_at_rest_hides_the_secret_pairwise_root"},
  };
  // Each filter is a piece of exactly one case's name ("seal_at_rest" is not in the contacts
  // name), so the other two count as filtered out.
  for (const auto& row : table) {
    const auto r = run_process({NO_SECRET_LEAK, row.filter});
    EXPECT_EQ(r.status, 0) << row.filter;
    // The running header and that case's ok line must be adjacent, so no other case ran.
    EXPECT_NE(r.out.find("running 1 test\ntest " + std::string(row.name) + " ... ok\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("1 passed; 0 failed; 0 ignored; 0 measured; 2 filtered out"),
              std::string::npos)
        << r.out;
  }
}

// Under a random source that fails, every case must fail with the library's
// fatal failure and its error text, and the process must end normally.
TEST(NoSecretLeak, FailingRandomSourceFailsEveryCase) {
  struct Case {
    const char* errno_name;
    int error;
  };
  // A would-block error must fail a case just as a hard I/O error does.
  for (const Case c : {Case{"EIO", EIO}, Case{"EAGAIN", EAGAIN}}) {
    SCOPED_TRACE(c.errno_name);
    const auto r = run_process({GETRANDOM_FAILS, c.errno_name, "--", NO_SECRET_LEAK});
    EXPECT_EQ(r.status, 101) << r.out << r.err;
    // The names come from a separate listing run, so every case is checked even when cases are
    // added.
    const auto list = lines(run_process({NO_SECRET_LEAK, "--list", "--format=terse"}).out);
    const std::string text = "OS CSPRNG: " + std::string(std::strerror(c.error)) + "\n";
    for (const std::string& entry : list) {
      // Terse entries read "name: test"; the name ends at the colon.
      const std::string name = entry.substr(0, entry.find(':'));
      EXPECT_NE(r.out.find("test " + name + " ... FAILED\n"), std::string::npos) << r.out;
      const auto section = r.out.find("---- " + name + " stdout ----\n");
      ASSERT_NE(section, std::string::npos) << r.out;
      // The failure text starts on the line after this case's "failed at" header and must be the
      // strerror text for c.error.
      const auto failure = r.out.find("\n", r.out.find("failed at ", section)) + 1;
      EXPECT_EQ(r.out.substr(failure, text.size()), text) << r.out;
    }
    EXPECT_NE(r.out.find("0 passed; " + std::to_string(list.size()) + " failed;"),
              std::string::npos);
  }
}

// As with `no_secret_leak | head -c 10`: a reader that takes the first bytes
// and goes away leaves the report unwritten, which must fail every time.
TEST(NoSecretLeak, AReaderThatLeavesEarlyFailsTheRunEveryTime) {
  // Twenty runs, because when the reader leaves relative to the report's writes can vary; every
  // run must fail.
  for (int run = 0; run < 20; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    testsupport::Child child({NO_SECRET_LEAK});
    ASSERT_TRUE(child.read_some(10, 20)) << child.out_text;
    // With the read end gone, the report's next write fails with a broken pipe, as r.err must
    // show.
    child.stop_reading();
    const auto r = child.finish();
    EXPECT_EQ(r.status, 101) << r.out;
    EXPECT_NE(r.err.find("cannot write the report: Broken pipe"), std::string::npos) << r.err;
  }
}

TEST(NoSecretLeak, RefusesUnknownOptionsAndUnwritableOutput) {
  EXPECT_EQ(run_process({NO_SECRET_LEAK, "--bogus"}).status, 101);
  // Writes to the full device fail, so a report that cannot be written must fail the run too.
  EXPECT_EQ(run_process({NO_SECRET_LEAK}, testsupport::Stdout::DevFull).status, 101);
}

TEST(NoSecretLeak, ListsItsCasesInAscendingOrder) {
  const auto r = run_process({NO_SECRET_LEAK, "--list", "--format", "terse"});
  EXPECT_EQ(r.status, 0);
  const auto names = lines(r.out);
  // Ascending by name, the order kCases keeps and its comment requires.
  EXPECT_EQ(names, (std::vector<std::string>{
                       "contacts_at_rest_hides_the_secret_pairwise_root: test",
                       "identity_at_rest_is_ciphertext_not_plaintext: test",
                       "seal_at_rest_hides_plaintext_and_is_nondeterministic: test",
                   }));
}

// Each descriptor's line and columns must point at its case's name where the
// case's function is defined.
TEST(NoSecretLeak, DescriptorPositionsPointAtTheNames) {
  std::vector<std::string> source;
  {
    std::ifstream in(NO_SECRET_LEAK_SOURCE);
    for (std::string line; std::getline(in, line);) source.push_back(line);
  }
  const auto r = run_process({NO_SECRET_LEAK, "--list", "--format", "json"});
  ASSERT_EQ(r.status, 0);
  const auto listed = lines(r.out);
  ASSERT_FALSE(listed.empty());
  // The JSON listing opens with a discovery event and ends with a line counting three tests.
  EXPECT_EQ(nlohmann::json::parse(listed.front())["event"], "discovery");
  EXPECT_EQ(nlohmann::json::parse(listed.back())["tests"], 3);
  for (const std::string& line : listed) {
    const auto d = nlohmann::json::parse(line);
    // Only test lines are checked; suite lines are skipped.
    if (d["type"] == "suite") continue;
    const std::string name = d["name"];
    SCOPED_TRACE(name);
    EXPECT_EQ(d["source_path"], "core/tests/no_secret_leak.cpp");
    EXPECT_EQ(d["start_line"], d["end_line"]);
    // Lines and columns count from 1, hence row - 1 and start - 1 below.
    const std::size_t row = d["start_line"];
    const std::size_t start = d["start_col"];
    const std::size_t end = d["end_col"];
    ASSERT_GE(row, 1u);
    ASSERT_LE(row, source.size());
    ASSERT_GE(start, 1u);
    // end_col is start_col plus the name's length: the contacts case, starting at column 6 with 47
    // characters, ends at 53.
    ASSERT_EQ(end - start, name.size());
    const std::string& text = source[row - 1];
    EXPECT_EQ(text.substr(start - 1, name.size()), name) << text;
    // Exactly "void " before the name ties the position to the function's definition rather than
    // to a call or a descriptor.
    EXPECT_EQ(text.substr(0, start - 1), "void ") << "the line must define the case";
    // The name must be followed by its empty parameter list.
    EXPECT_EQ(text.substr(end - 1, 2), "()") << text;
  }
}

}  // namespace
