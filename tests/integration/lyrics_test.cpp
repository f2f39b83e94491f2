// POST /api/lyrics of the real server against the stand-in engine with scripted answers: which
// engine passes run with what, the mandatory review with its single repair, and which failure
// ends up in which answer.

#include "tests/integration/standin_engine.h"
#include "tests/integration/studio_client.h"
#include "tests/integration/studio_process.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace studio::testing {
namespace {

using Json = nlohmann::ordered_json;

const std::string DRAFT =
    "[Verse 1]\nDie Fähre legt um sechs Uhr ab\nIch trage meinen Koffer an Bord\n\n"
    "[Chorus]\nWir fahren los und schauen nicht zurück";
// Shares its chorus with DRAFT but not its verse, so a search for a verse line tells which pass
// supplied the answered text.
const std::string REVIEWED =
    "[Verse 1]\nDie Fähre legt im Nebel ab\nMein Koffer steht am nassen Deck\n\n"
    "[Chorus]\nWir fahren los und schauen nicht zurück";
// The mixed case of the phrase shows that stock phrases are found regardless of case. The added
// line is also the only difference from REVIEWED, so its absence proves that the repaired text was
// used.
const std::string WITH_CLICHE = REVIEWED + "\nMit bRoKeN wInGs über dem Meer";
// The repeated line differs in case and has a double space, and a section header and a
// parenthesised cue stand between the two copies. It still has to count as an adjacent duplicate,
// so the comparison must ignore case, spacing and unsung lines.
const std::string WITH_DUPLICATE =
    "[Verse 1]\nMein Koffer steht am nassen Deck\n\n[Chorus]\n(leise)\nmein koffer steht  am nassen Deck\nund los";
// Holds a header and a parenthesised cue but no sung line. The text is not empty, so a plain
// emptiness check would let it through.
const std::string NOT_SINGABLE = "[Verse]\n(guitar solo)";

// The client's own error text follows this prefix, so an HTTP failure reads "... ACE-Step:
// ACE-Step HTTP-Fehler: ..." with the name twice.
const std::string REVIEW_FAILED =
    "Der zweite Qualitätscheck des Songtexts ist fehlgeschlagen. Ein ungeprüfter Text wurde nicht übernommen. "
    "ACE-Step: ";
const std::string REPAIR_KEPT_DEFECT =
    "Der Songtext hat die abschließende Bedeutungs- und Wiederholungsprüfung nicht bestanden. Es wurde kein "
    "ungeprüfter Text übernommen.";

class LyricsRoute : public ::testing::Test {
 protected:
  // Members are built in declaration order, so the engine already has its URL and the project root
  // exists when the server starts. Teardown runs in reverse and ends the server before the engine
  // it calls. Moving server_ up would break both.
  LyricsRoute() : server_(root_, {{"ACESTEP_API_URL", engine_.url()}}) {}

  void script_lyrics(const std::vector<std::string>& answers) {
    // The texts are handed out in call order across both engine operations: with {DRAFT, REVIEWED}
    // the first pass gets DRAFT and the review gets REVIEWED.
    engine_.settings(Json{{"lyrics", answers}}.dump());
  }

  RawResponse post(const Json& body) { return StudioClient(server_.port()).post("/api/lyrics", body.dump()); }

  // The engine calls the server made, in order: (path, JSON body).
  std::vector<std::pair<std::string, Json>> engine_calls() const {
    std::vector<std::pair<std::string, Json>> calls;
    // The record is read afresh on each call, so a result kept in a variable does not grow with
    // later posts. Both keys must be present, because [] on a const Json does not insert a missing
    // one.
    for (const Json& record : Json::parse(engine_.requests())) {
      calls.emplace_back(record["path"].get<std::string>(), record["json"]);
    }
    return calls;
  }

  std::vector<std::string> called_paths() const {
    std::vector<std::string> paths;
    for (const auto& call : engine_calls()) paths.push_back(call.first);
    return paths;
  }

  StandinEngine engine_;
  ProjectRoot root_;
  StudioProcess server_;
};

// Suits answers whose detail is a string. The detail of a 422 is an array, on which value() with a
// string default throws, so the validation test reads the array itself.
std::string detail_of(const RawResponse& answer) { return Json::parse(answer.body).value("detail", ""); }

TEST_F(LyricsRoute, CreatesReviewsAndTagsNewLyrics) {
  script_lyrics({DRAFT, REVIEWED});
  const RawResponse answer = post({{"prompt", "  Ballade über eine Fähre "},
                                   {"language", " EN "},
                                   {"style_preset", " Pop "},
                                   {"vocal_gender", "female"},
                                   {"title", " Letzte Fähre "},
                                   {"theme", "  "}});
  ASSERT_EQ(answer.status, 200) << answer.body;
  const Json result = Json::parse(answer.body);
  // The padded inputs come back trimmed, and the language also in lower case: " EN " becomes "en".
  EXPECT_EQ(result["prompt"], "Ballade über eine Fähre");
  EXPECT_EQ(result["language"], "en");
  EXPECT_EQ(result["action"], "created");
  EXPECT_EQ(result["quality_checked"], true);
  EXPECT_EQ(result["quality_check_passes"], 2);
  // The request names no tempo, key, metre or length, so these four values can only come from the
  // engine's first pass.
  EXPECT_EQ(result["bpm"], 120);
  EXPECT_EQ(result["key_scale"], "A minor");
  EXPECT_EQ(result["time_signature"], "4");
  EXPECT_EQ(result["duration"], 180);

  // The reviewed text, not the draft, with the delivery on its section headers.
  const std::string lyrics = result["lyrics"];
  // rfind with position 0 tests for a prefix without searching further. The header "[Verse 1]" has
  // been widened to carry the delivery notes.
  EXPECT_EQ(lyrics.rfind("[Verse 1 - female vocalist, ", 0), 0u) << lyrics;
  EXPECT_NE(lyrics.find("natural breaths"), std::string::npos) << lyrics;
  EXPECT_NE(lyrics.find("\nMein Koffer steht am nassen Deck\n"), std::string::npos) << lyrics;
  EXPECT_EQ(lyrics.find("Ich trage meinen Koffer"), std::string::npos) << lyrics;

  const auto calls = engine_calls();
  // Asserted rather than expected, because the lines below index calls[0] and calls[1].
  ASSERT_EQ(called_paths(), (std::vector<std::string>{"/v1/create_sample", "/format_input"}));
  const Json& create = calls[0].second;
  EXPECT_EQ(create["vocal_language"], "en");
  EXPECT_EQ(create["instrumental"], false);
  // The temperature identifies the pass: 0.72 creates, 0.55 refines, 0.35 reviews and 0.25
  // repairs.
  EXPECT_EQ(create["temperature"], 0.72);
  const std::string query = create["query"];
  // Matching the blank lines on both sides pins this down as a paragraph of its own, built from
  // the trimmed style first and the trimmed prompt second.
  EXPECT_NE(query.find("\n\nMusical genre and emotional frame: Pop, Ballade über eine Fähre.\n\n"), std::string::npos);
  EXPECT_NE(query.find("\n\nWrite every sung line in English;"), std::string::npos);
  EXPECT_NE(query.find("\n\nSong title or central phrase: Letzte Fähre. It"), std::string::npos);
  EXPECT_EQ(query.find("Required story subject"), std::string::npos) << "a blank theme is no subject";

  const Json& review = calls[1].second;
  EXPECT_EQ(review["lyrics"], DRAFT);
  EXPECT_EQ(review["temperature"], 0.35);
  // param_obj is a string that contains JSON, not a nested object, so the space after the colon is
  // part of what is compared.
  EXPECT_EQ(review["param_obj"], R"({"language": "en"})");
  const std::string review_prompt = review["prompt"];
  EXPECT_EQ(review_prompt.rfind("Act as a strict human song editor.", 0), 0u);
  EXPECT_NE(review_prompt.find("\n\nRequired sung language: English only.\n\n"), std::string::npos);
  EXPECT_NE(review_prompt.find("\n\nSelected lead vocalist: female;"), std::string::npos);
}

TEST_F(LyricsRoute, SuggestionsComeFromTheFirstPassUnderEitherName) {
  // The fault replaces the whole first answer, so DRAFT sits in its body and the script below
  // holds just the review text. The body spells the keys without underscores, yet the values must
  // appear under key_scale and time_signature.
  engine_.fault("create_sample",
                Json{{"kind", "json"},
                     {"body", {{"data", {{"lyrics", DRAFT}, {"keyscale", "C major"}, {"timesignature", "3"}}}}}}
                    .dump());
  script_lyrics({REVIEWED});
  const RawResponse answer = post({{"prompt", "Walzer"}});
  ASSERT_EQ(answer.status, 200) << answer.body;
  const Json result = Json::parse(answer.body);
  EXPECT_EQ(result["key_scale"], "C major");
  EXPECT_EQ(result["time_signature"], "3");
  // Values the engine leaves out are answered as null, not filled with a default. The language, in
  // contrast, falls back to "de" when the request has none.
  EXPECT_TRUE(result["bpm"].is_null());
  EXPECT_TRUE(result["duration"].is_null());
  EXPECT_EQ(result["language"], "de");
}

TEST_F(LyricsRoute, RefiningADraftNeverCallsCreate) {
  script_lyrics({DRAFT, REVIEWED});
  const std::string user_lyrics = "  Mein Entwurf hat zwei Zeilen\nund noch eine\n";
  const RawResponse answer = post({{"prompt", "Folk"}, {"lyrics", user_lyrics}, {"theme", " Abschied "}});
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(Json::parse(answer.body)["action"], "refined");

  const auto calls = engine_calls();
  ASSERT_EQ(called_paths(), (std::vector<std::string>{"/format_input", "/format_input"}));
  const Json& refine = calls[0].second;
  // The user's draft reaches the engine with its leading spaces and final newline intact, although
  // theme is trimmed in the same request.
  EXPECT_EQ(refine["lyrics"], user_lyrics);
  EXPECT_EQ(refine["prompt"], "Folk\n\nRequired story subject: Abschied");
  EXPECT_EQ(refine["temperature"], 0.55);
  EXPECT_EQ(refine["param_obj"], R"({"language": "de"})");
  // The review works on what the refining pass returned, not on the text the user sent.
  EXPECT_EQ(calls[1].second["lyrics"], DRAFT);
  EXPECT_EQ(calls[1].second["temperature"], 0.35);
}

TEST_F(LyricsRoute, CreateFailuresOfTheEngine) {
  struct Case {
    std::string fault;
    int status;
    std::string detail;
  };
  const std::vector<Case> cases = {
      // An engine without the operation: its answer carries no "404" text, only the status.
      {R"({"kind":"http_error","status":404,"body":{"detail":"Not Found"}})", 503,
       "Deine ACE-Step-API unterstützt /v1/create_sample noch nicht. Bitte ACE-Step aktualisieren und ZivurErored "
       "danach vollständig neu starten."},
      {R"({"kind":"http_error","status":500,"body":"Modell lädt"})", 502, "ACE-Step HTTP-Fehler: Modell lädt"},
      {R"({"kind":"envelope_error","error":"GPU belegt"})", 502, "ACE-Step: GPU belegt"},
  };
  for (const Case& c : cases) {
    engine_.reset();
    engine_.fault("create_sample", c.fault);
    const RawResponse answer = post({{"prompt", "Rock"}});
    EXPECT_EQ(answer.status, c.status) << c.fault;
    EXPECT_EQ(detail_of(answer), c.detail) << c.fault;
    // A failed first pass ends the run: there is no second attempt and no review of a missing
    // text.
    EXPECT_EQ(called_paths(), std::vector<std::string>{"/v1/create_sample"}) << c.fault;
  }
}

TEST_F(LyricsRoute, LyricsWithoutEnoughToSingAreRefused) {
  struct Case {
    std::vector<std::string> scripted;
    // Tells which pass was refused: 1 means the run stopped before any review, 2 means the
    // review's own answer was unusable. An unsingable review gets no repair call.
    std::size_t engine_calls;
    std::string detail;
  };
  const std::vector<Case> cases = {
      {{NOT_SINGABLE}, 1,
       "ACE-Step hat keinen singbaren Songtext geliefert. Es kamen nur leere Abschnitte oder "
       "Regie-/Instrumentenhinweise zurück. Bitte versuche es erneut oder ergänze ein konkretes Thema."},
      {{DRAFT, NOT_SINGABLE}, 2,
       "Der zweite Qualitätscheck hat keinen vollständigen, singbaren Songtext zurückgegeben. Bitte erneut "
       "versuchen oder das Thema konkretisieren."},
      {{DRAFT, ""}, 2,
       "Der zweite Qualitätscheck hat keinen vollständigen, singbaren Songtext zurückgegeben. Bitte erneut "
       "versuchen oder das Thema konkretisieren."},
  };
  for (const Case& c : cases) {
    engine_.reset();
    script_lyrics(c.scripted);
    const RawResponse answer = post({{"prompt", "Rock"}});
    EXPECT_EQ(answer.status, 502) << c.scripted.back();
    EXPECT_EQ(detail_of(answer), c.detail);
    EXPECT_EQ(engine_calls().size(), c.engine_calls);
  }
}

TEST_F(LyricsRoute, ADefectInTheReviewedTextGetsExactlyOneRepair) {
  struct Case {
    std::string reviewed;
    std::string defects;
  };
  const std::vector<Case> cases = {
      {WITH_CLICHE, "stock AI lyric phrase"},
      {WITH_DUPLICATE, "accidentally duplicated adjacent lyric line"},
  };
  for (const Case& c : cases) {
    engine_.reset();
    script_lyrics({DRAFT, c.reviewed, REVIEWED});
    const RawResponse answer = post({{"prompt", "Rock"}});
    ASSERT_EQ(answer.status, 200) << answer.body;
    // The repaired text is the one answered.
    const std::string lyrics = Json::parse(answer.body)["lyrics"];
    // For the duplicate row this line proves the repair, since WITH_DUPLICATE lacks it.
    // WITH_CLICHE contains it too, so that row depends on the next check instead.
    EXPECT_NE(lyrics.find("\nDie Fähre legt im Nebel ab\n"), std::string::npos) << lyrics;
    EXPECT_EQ(lyrics.find("über dem Meer"), std::string::npos) << lyrics;
    EXPECT_EQ(lyrics.find("und los"), std::string::npos) << lyrics;

    const auto calls = engine_calls();
    ASSERT_EQ(called_paths(), (std::vector<std::string>{"/v1/create_sample", "/format_input", "/format_input"}));
    const Json& repair = calls[2].second;
    EXPECT_EQ(repair["lyrics"], c.reviewed);
    EXPECT_EQ(repair["temperature"], 0.25);
    // The repair prompt is the review prompt with the defect named at its end. Comparing it with
    // the recorded review call keeps the full review wording out of this test.
    EXPECT_EQ(repair["prompt"], calls[1].second["prompt"].get<std::string>() +
                                    "\n\nFINAL REPAIR CHECK: The previous edit still contains these objective "
                                    "defects: " +
                                    c.defects +
                                    ". Correct them now. Re-read every line for sense and continuity; return only "
                                    "the complete corrected lyrics.");
  }
}

TEST_F(LyricsRoute, ARepairThatKeepsTheDefectReturnsNoLyrics) {
  // The review has the stock phrase in each round, while the repair returns the same defect, a
  // different one or nothing singable. All three end in the same answer.
  for (const std::string& kept : {WITH_CLICHE, WITH_DUPLICATE, NOT_SINGABLE}) {
    engine_.reset();
    script_lyrics({DRAFT, WITH_CLICHE, kept});
    const RawResponse answer = post({{"prompt", "Rock"}});
    EXPECT_EQ(answer.status, 502) << kept;
    // Comparing the whole body also proves that no rejected text is sent along under another key.
    EXPECT_EQ(answer.body, (Json{{"detail", REPAIR_KEPT_DEFECT}}.dump())) << kept;
    EXPECT_EQ(engine_calls().size(), 3u) << "one repair only";
  }
}

TEST_F(LyricsRoute, FailedReviewCallsAreWrappedButEngineErrorsAreNot) {
  struct Case {
    std::string fault;
    std::string detail;  // the whole detail, or its beginning when it ends in "…"
  };
  // An engine error inside a well-formed envelope passes through bare when the review fails, but
  // is wrapped when the repair fails. With "after":1 the first format_input call succeeds and
  // returns WITH_CLICHE, so the fault hits the repair.
  const std::vector<Case> cases = {
      {R"({"kind":"http_error","status":500,"body":"Modell abgestürzt"})",
       REVIEW_FAILED + "ACE-Step HTTP-Fehler: Modell abgestürzt"},
      {R"({"kind":"invalid_json"})", REVIEW_FAILED + "ACE-Step antwortet nicht korrekt: …"},
      {R"({"kind":"json_array"})", REVIEW_FAILED + "Unerwartete Antwort des ACE-Step-Servers."},
      {R"({"kind":"envelope_error","error":"GPU belegt"})", "ACE-Step: GPU belegt"},
      // The repair call after a review that still has a stock phrase.
      {R"({"kind":"http_error","status":500,"body":"kaputt","after":1})",
       "Der abschließende Songtext-Prüfschritt ist fehlgeschlagen: ACE-Step HTTP-Fehler: kaputt"},
      {R"({"kind":"envelope_error","error":"GPU belegt","after":1})",
       "Der abschließende Songtext-Prüfschritt ist fehlgeschlagen: ACE-Step: GPU belegt"},
  };
  for (const Case& c : cases) {
    engine_.reset();
    script_lyrics({DRAFT, WITH_CLICHE});
    engine_.fault("format_input", c.fault);
    const RawResponse answer = post({{"prompt", "Rock"}});
    EXPECT_EQ(answer.status, 502) << c.fault;
    const std::string detail = detail_of(answer);
    const std::string ellipsis = "…";
    if (c.detail.ends_with(ellipsis)) {
      // size() counts bytes, so all three bytes of the UTF-8 ellipsis are cut off before the
      // prefix comparison.
      EXPECT_EQ(detail.rfind(c.detail.substr(0, c.detail.size() - ellipsis.size()), 0), 0u) << detail;
    } else {
      EXPECT_EQ(detail, c.detail) << c.fault;
    }
    EXPECT_EQ(Json::parse(answer.body).contains("lyrics"), false);
  }
}

TEST_F(LyricsRoute, InvalidRequestsReachNoEngine) {
  const RawResponse answer = post({{"prompt", "ab"},
                                   {"vocal_gender", "alto"},
                                   {"vocal_style", "opera"},
                                   {"title", std::string(121, 'x')},
                                   {"style_preset", std::string(81, 'x')}});
  ASSERT_EQ(answer.status, 422) << answer.body;
  std::vector<std::string> fields;
  // Copied into a variable because [] returns a reference into the temporary parse result, which
  // would be gone while a loop ran directly over it.
  const Json errors = Json::parse(answer.body)["detail"];
  for (const Json& error : errors) fields.push_back(error["loc"][1]);
  // All faulty fields are reported in one answer and in the server's own order: style_preset is
  // sent last but listed second.
  EXPECT_EQ(fields, (std::vector<std::string>{"prompt", "style_preset", "vocal_gender", "vocal_style", "title"}));

  EXPECT_EQ(post(Json::object()).status, 422);
  EXPECT_TRUE(engine_calls().empty());
}

}  // namespace
}  // namespace studio::testing
