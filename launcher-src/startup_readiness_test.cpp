/*
 * Checks both JSON directions of the readiness record and, at the end, the text form of durations.
 * Decoding runs through a table of bodies, each with an expected problem and an expected change to
 * the defaults. Encoding is compared as exact text, and a round trip then joins the two
 * directions.
 */
#include "launcher-src/startup_readiness.h"

#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include "launcher-src/format.h"

namespace launcher {
namespace {

// The record in a form that compares all eight fields at once and prints readably.
std::string fields(const StartupReadiness& r) {
  // Each flag prints in both states, with a leading minus for false, so a failed comparison shows
  // which flag differs.
  return std::string(r.ready ? "ready " : "-ready ") + (r.appReady ? "app " : "-app ") +
         (r.libraryReady ? "library " : "-library ") + (r.aiConnected ? "ai " : "-ai ") + "stage=" + r.stage +
         " version=" + r.version + " message=" + r.message + " detail=" + r.detail;
}

// Each row decodes into a fresh record and applies `expect` to a copy of the defaults. Comparing
// all the fields also proves that those the row does not mention kept their defaults.
TEST(StartupReadinessDecode, FollowsTheRulesOfAStreamingDecoderIntoARecord) {
  const StartupReadiness defaults;
  struct Case {
    std::string body;
    std::string problem;  // a part of the reported problem; empty: none
    std::function<void(StartupReadiness&)> expect;
  };
  const std::vector<Case> cases = {
      {R"({"ready":true})", "", [](StartupReadiness& r) { r.ready = true; }},
      {R"({"ready":true,"stage":"database","version":"1.1.5","app_ready":true,"library_ready":true,)"
       R"("ai_connected":true,"message":"m","detail":"d","library_count":3})",
       "",
       [](StartupReadiness& r) {
         // The values follow the order of the struct's fields: ready, stage, version, the three
         // remaining flags, message, detail. The unknown library_count in the body must leave no
         // trace.
         r = {true, "database", "1.1.5", true, true, true, "m", "d"};
       }},
      // Only the first value counts; what follows it is never looked at.
      {R"({"ready":true,"stage":"ai"} {"stage":"x"} garbage)", "", [](StartupReadiness& r) {
         r.ready = true;
         r.stage = "ai";
       }},
      // Names match without regard to case when no exact name fits; null leaves the default.
      {R"({"READY":true,"Stage":"ai","detail":null})", "", [](StartupReadiness& r) {
         r.ready = true;
         r.stage = "ai";
       }},
      {"null", "", [](StartupReadiness&) {}},
      // A member of the wrong type is the problem; the others are still read.
      {R"({"ready":true,"stage":5,"app_ready":"yes","message":"m"})", "\"stage\" ist ein Zahl statt Text",
       [](StartupReadiness& r) {
         // Both stage and app_ready have the wrong type here. Only stage, the first in the body,
         // is reported, and both keep their defaults.
         r.ready = true;
         r.message = std::string("m");
       }},
      {R"([{"ready":true}])", "Array, kein JSON-Objekt", [](StartupReadiness&) {}},
      {R"("ready")", "Text, kein JSON-Objekt", [](StartupReadiness&) {}},
      // A value that is not complete changes nothing, not even the members before the fault.
      {R"({"ready":true,"stage":"ai")", "parse error", [](StartupReadiness&) {}},
      {"", "parse error", [](StartupReadiness&) {}},
      {"<html>", "parse error", [](StartupReadiness&) {}},
  };
  for (const Case& c : cases) {
    StartupReadiness record;
    const std::string problem = decodeStartupReadiness(c.body, record);
    StartupReadiness expected = defaults;
    c.expect(expected);
    EXPECT_EQ(fields(record), fields(expected)) << c.body;
    if (c.problem.empty()) {
      EXPECT_EQ(problem, "") << c.body;
    } else {
      // A part of the text is enough, so the rows do not depend on the position and details that
      // the JSON library adds to its message.
      EXPECT_NE(problem.find(c.problem), std::string::npos) << c.body << " gave: " << problem;
    }
  }
}

TEST(StartupReadinessEncode, AllMembersInFixedOrderWithMarkupCharactersEscaped) {
  EXPECT_EQ(encodeStartupReadiness(StartupReadiness{}),
            R"({"ready":false,"stage":"server","version":"","app_ready":false,"library_ready":false,)"
            R"("ai_connected":false,"message":"Warte auf den ZivurErored-Webserver.",)"
            R"("detail":"Der lokale Server wird gestartet."})"
            "\n");

  StartupReadiness record;
  record.ready = true;
  record.aiConnected = true;
  record.stage = "<script>&";
  record.message = "Zeile\n\"zitiert\" \\ \t\x01 \xE2\x80\xA8 Größe";
  // 0xC3 starts a two-byte sequence, but a space follows. Only the one byte is replaced, and the
  // space must survive.
  record.detail = std::string("kaputt \xC3 ende");
  EXPECT_EQ(encodeStartupReadiness(record),
            R"({"ready":true,"stage":"\u003cscript\u003e\u0026","version":"","app_ready":false,)"
            R"("library_ready":false,"ai_connected":true,)"
            R"("message":"Zeile\n\"zitiert\" \\ \t\u0001 \u2028 Größe","detail":"kaputt \ufffd ende"})"
            "\n");
}

TEST(StartupReadinessEncode, WhatIsWrittenReadsBackUnchanged) {
  StartupReadiness record{true, "ai", "1.1.5", false, true, false, "a <b> & c", "ü \"q\""};
  // Every field starts out different from the one in `record`, so a member that is not written or
  // not read back shows up in the comparison.
  StartupReadiness back{false, "other", "", true, false, true, "other", "other"};
  EXPECT_EQ(decodeStartupReadiness(encodeStartupReadiness(record), back), "");
  EXPECT_EQ(fields(back), fields(record));
}

// Once a larger unit appears, the smaller ones are written even when zero, as in 12m0s. Below one
// second the unit changes to ms, except for zero. 3723000 ms is 3600 + 120 + 3 seconds, hence
// 1h2m3s.
TEST(DurationText, CompactHoursMinutesSeconds) {
  using std::chrono::milliseconds;
  const std::vector<std::pair<long long, std::string>> cases = {
      {45000, "45s"}, {720000, "12m0s"}, {3600000, "1h0m0s"}, {3723000, "1h2m3s"},
      {1500, "1.5s"}, {300, "300ms"},    {0, "0s"},           {60000, "1m0s"},
  };
  for (const auto& [ms, text] : cases) EXPECT_EQ(durationText(milliseconds(ms)), text) << ms;
}

}  // namespace
}  // namespace launcher
