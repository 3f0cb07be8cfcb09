// The checker against library variants that each carry one planted fault:
// each run must fail, naming the case that exists to catch that fault, with
// that check's exact failure text at that check's position. A checker that
// no longer catches a leak fails here.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "testsupport/process.hpp"

namespace {

using testsupport::lines;
using testsupport::run_process;

// position_of gives "file:line:column" of the check that begins with
// |marker| in the checker's source; only the line under clang, which reports
// the end of a check's macro invocation as its column.
std::string position_of(const std::string& marker) {
  std::ifstream in(NO_SECRET_LEAK_SOURCE);
  std::size_t number = 0;
  for (std::string line; std::getline(in, line);) {
    ++number;
    const auto column = line.find(marker);
    if (column == std::string::npos) continue;
    std::string at = "core/tests/no_secret_leak.cpp:" + std::to_string(number) + ":";
#if !defined(__clang__)
    at += std::to_string(column + 1) + ":";
#endif
    return at;
  }
  ADD_FAILURE() << "no check begins with " << marker;
  return {};
}

std::string repeat(const std::string& text, std::size_t n, const std::string& separator) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += (i == 0 ? "" : separator) + text;
  return out;
}

struct Variant {
  const char* fault;
  const char* name;    // the case that must catch it
  std::string marker;  // the check that must fail, as the source begins it
  std::string text;    // its failure text; for "..." see same_values below
};

// An inequality whose two sides are random blobs: the report's first line is
// fixed, and its left and right values must be one and the same.
constexpr const char* kSameValues = "...";

const std::vector<Variant>& variants() {
  static const std::vector<Variant> table = {
      {"plaintext_in_clear", "seal_at_rest_hides_plaintext_and_is_nondeterministic",
       "REQUIRE_MSG(!contains(blob, secret),",
       "the sealed blob contains the plaintext secret in the clear"},
      {"same_salt", "seal_at_rest_hides_plaintext_and_is_nondeterministic",
       "REQUIRE_NE_MSG(blob, blob2,",
       "assertion `left != right` failed: at-rest seal must be non-deterministic (per-write "
       "random salt)" +
           std::string(kSameValues)},
      {"master_key_ignored", "seal_at_rest_hides_plaintext_and_is_nondeterministic",
       "REQUIRE(!open_at_rest(kWrongKey",
       "assertion failed: !open_at_rest(kWrongKey, kLeakTestLabel, blob).has_value()"},
      {"identity_blob_holds_public_key", "identity_at_rest_is_ciphertext_not_plaintext",
       "REQUIRE_MSG(!contains(blob, id.public_key()),",
       "the sealed identity exposes key bytes in the clear"},
      {"identity_blobs_repeat", "identity_at_rest_is_ciphertext_not_plaintext",
       "REQUIRE_NE(blob, blob2)", "assertion `left != right` failed" + std::string(kSameValues)},
      {"identity_not_read_back", "identity_at_rest_is_ciphertext_not_plaintext",
       "REQUIRE_SOME(Identity::from_encrypted", "identity decrypt"},
      {"contacts_root_in_clear", "contacts_at_rest_hides_the_secret_pairwise_root",
       "REQUIRE_MSG(!contains(blob, root),",
       "the sealed contacts blob leaks the secret pairwise root"},
      {"contacts_root_lost", "contacts_at_rest_hides_the_secret_pairwise_root",
       "REQUIRE_EQ(back.root(\"alice\")",
       "assertion `left == right` failed\n  left: None\n right: Some([" + repeat("35", 32, ", ") +
           "])"},
      {"new_name_known", "contacts_at_rest_hides_the_secret_pairwise_root",
       "REQUIRE_EQ(c.verify_or_pin(\"alice\", peer)",
       "assertion `left == right` failed\n  left: Known\n right: New"},
  };
  return table;
}

// The failed event of |name| in a JSON report, or null.
nlohmann::json failed_event(const std::string& report, const std::string& name) {
  for (const std::string& line : lines(report)) {
    const auto event = nlohmann::json::parse(line);
    if (event.value("type", "") == "test" && event.value("name", "") == name &&
        event.value("event", "") == "failed") {
      return event;
    }
  }
  return nullptr;
}

TEST(FaultVariants, TheCheckerNamesEachPlantedFault) {
  for (const Variant& v : variants()) {
    SCOPED_TRACE(v.fault);
    const auto r = run_process(
        {std::string(FAULT_CHECKERS_DIR) + "/no_secret_leak_" + v.fault, "--format", "json"});
    EXPECT_EQ(r.status, 101) << r.out << r.err;
    const nlohmann::json event = failed_event(r.out, v.name);
    ASSERT_FALSE(event.is_null()) << v.name << " did not fail:\n" << r.out << r.err;
    const std::string message = event["message"];
    const std::string header =
        "case '" + std::string(v.name) + "' failed at " + position_of(v.marker);
    ASSERT_EQ(message.substr(0, header.size()), header) << message;
    const std::string text = message.substr(message.find('\n') + 1);
    const auto same = v.text.find(kSameValues);
    if (same == std::string::npos) {
      EXPECT_EQ(text, v.text);
      continue;
    }
    const std::string first = v.text.substr(0, same);
    ASSERT_EQ(text.substr(0, first.size() + 1), first + "\n") << text;
    const auto left = text.find("\n  left: ");
    const auto right = text.find("\n right: ");
    ASSERT_NE(left, std::string::npos) << text;
    ASSERT_NE(right, std::string::npos) << text;
    EXPECT_EQ(text.substr(left + 9, right - left - 9), text.substr(right + 9)) << text;
    EXPECT_EQ(text.substr(left + 9, 1), "[") << text;
  }
}

}  // namespace
