// Inputs that once crashed a fuzz target or broke one of its rules, and
// hostile inputs made from the test vectors (tests/data/make_fixtures.py),
// kept under tests/data/regressions/CASE/ and run again through the same case
// of fuzz/cases.h. Under the sanitizer build they are checked as the fuzzers
// check them.
#include <gtest/gtest.h>

#include "fuzz/cases.h"
#include "support/archive_writer.h"

namespace {

TEST(Regressions, EveryKeptInputPassesItsCase) {
  const std::filesystem::path root = std::filesystem::path(KVR_TEST_DATA) / "regressions";
  ASSERT_TRUE(std::filesystem::is_directory(root)) << root;
  int inputs = 0;
  for (const auto& caseDir : std::filesystem::directory_iterator(root)) {
    if (!caseDir.is_directory()) continue;
    const kvr_fuzz::TFuzzCaseInfo* fuzzCase = kvr_fuzz::FindFuzzCase(caseDir.path().filename().string());
    ASSERT_NE(fuzzCase, nullptr) << "no fuzz case for " << caseDir.path();
    for (const auto& input : std::filesystem::directory_iterator(caseDir.path())) {
      ++inputs;
      EXPECT_EQ(fuzzCase->Run(testing_support::ReadFileBytes(input.path())), "") << input.path();
    }
  }
  EXPECT_GT(inputs, 0);
}

}  // namespace
