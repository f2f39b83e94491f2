/*
 * Checks the log functions against short literal logs and one large file on disk. The summary and
 * hint tests pass text directly, while the tail test writes a log far larger than the window that
 * is read, with a two-byte character in each line so that byte and character counts differ.
 */
#include "training/training_log.h"

#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace studio {
namespace {

// Turns the summary into a vector because PreprocessSummary has no equality operator, while
// optional vectors compare and print directly in EXPECT_EQ.
std::optional<std::vector<long long>> summary_of(const std::string& log) {
  const auto summary = training_preprocess_summary(log);
  if (!summary) return std::nullopt;
  return std::vector<long long>{summary->processed, summary->total, summary->failed};
}

TEST(TrainingLog, PreprocessSummaryTakesTheLastReport) {
  using Counts = std::optional<std::vector<long long>>;
  const std::vector<std::pair<std::string, Counts>> cases = {
      {"Preprocessing complete: 0/1 processed, 1 failed\n", std::vector<long long>{0, 1, 1}},
      {"PREPROCESSING   COMPLETE:  3 /  4 processed,   1 failed", std::vector<long long>{3, 4, 1}},
      // The last complete report wins, even over a later progress line.
      {"Preprocessing complete: 1/2 processed, 1 failed\nPreprocessing complete: 2/2 processed, 0 failed\n"
       "Processed: 9/9\n",
       std::vector<long long>{2, 2, 0}},
      // Progress lines: the failures on the following line, none when absent.
      {"Processed: 1/3\nFailed: 2\n", std::vector<long long>{1, 3, 2}},
      {"Processed: 2/5\nFailed: 1\nProcessed: 4/5 (80%)\n  pass 2 Failed: 1\n", std::vector<long long>{4, 5, 1}},
      {"Processed: 7/7\n", std::vector<long long>{7, 7, 0}},
      {"Training started\nEpoch 1/3\n", std::nullopt},
  };
  for (const auto& [log, expected] : cases) EXPECT_EQ(summary_of(log), expected) << log;
}

TEST(TrainingLog, FailureHintKeepsTheLastFiveTellingLines) {
  std::string log;
  // Seven failure lines and the closing report make eight marked lines. Keeping five drops takes 1
  // to 3, and the "loading ..." lines carry no marker.
  for (int i = 1; i <= 7; ++i) log += "  [Pass 1 FAIL] take" + std::to_string(i) + ".wav  \nloading ...\n";
  log += "Preprocessing complete: 0/7 processed, 7 failed\n";
  EXPECT_EQ(training_preprocess_failure_hint(log),
            "[Pass 1 FAIL] take4.wav | [Pass 1 FAIL] take5.wav | [Pass 1 FAIL] take6.wav | [Pass 1 FAIL] take7.wav | "
            "Preprocessing complete: 0/7 processed, 7 failed");
  // Only the last 120 lines are looked at.
  std::string old = "Traceback (most recent call last):\n";
  // These 120 lines push the traceback line just out of the window that is searched.
  for (int i = 0; i < 120; ++i) old += "step\n";
  EXPECT_EQ(training_preprocess_failure_hint(old), "");
  EXPECT_EQ(training_preprocess_failure_hint("No audio files found in /data\nerror: x\n"),
            "No audio files found in /data | error: x");
}

TEST(TrainingLog, TailsComeFromTheEndOfALargeLog) {
  testing::TempDir scratch;
  const auto log = scratch.path() / "training.log";
  {
    // The inner scope closes the stream, so the whole log is written out before it is read back.
    std::ofstream out(log, std::ios::binary);
    // Well beyond what a tail reads; the window starts in the middle of these lines.
    for (int i = 0; i < 200000; ++i) out << "Zeile " << i << " mit Überlänge\n";
  }
  const std::string tail = training_log_tail(log, 3, 16000);
  EXPECT_EQ(tail, "Zeile 199997 mit Überlänge\nZeile 199998 mit Überlänge\nZeile 199999 mit Überlänge");
  // A character cut counts characters, never bytes.
  EXPECT_EQ(training_log_tail(log, 80, 5), "länge");
  // The eight characters include the final line break, which training_log_end keeps. They take
  // nine bytes because of the "ä".
  EXPECT_EQ(training_log_end(log, 8), "erlänge\n");
  EXPECT_EQ(training_log_tail(scratch.path() / "missing.log", 80, 16000), "");
}

// The value with nine significant digits shows the rounding: 0.000123456789 becomes 0.00012345679.
// "%g" changes to exponent form below 0.0001, hence "1e-05".
TEST(TrainingLog, LearningRateTextUsesEightSignificantDigits) {
  const std::vector<std::pair<double, std::string>> cases = {
      {0.0001, "0.0001"}, {0.00001, "1e-05"}, {0.0002, "0.0002"}, {0.000123456789, "0.00012345679"}, {0.01, "0.01"}};
  for (const auto& [rate, text] : cases) EXPECT_EQ(training_learning_rate_text(rate), text);
}

}  // namespace
}  // namespace studio
