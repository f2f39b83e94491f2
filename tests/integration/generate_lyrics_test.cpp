// When song generation creates lyrics, when it revises the user's own, and what it does when either
// fails: the generation route served in-process with a scripted lyric writer, against the stand-in
// engine.

#include "core/api_error.h"
#include "core/config.h"
#include "core/schema.h"
#include "generation/generation.h"
#include "generation/lyrics_preparation.h"
#include "http/router.h"
#include "tests/integration/library_database.h"
#include "tests/integration/standin_engine.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace studio::testing {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// A lyric writer that answers from a script and remembers what it was asked.
class ScriptedLyricsWriter : public LyricsPreparation {
 public:
  // Records the brief before the possible throw, so a failed call still counts in `created`. The
  // tests read the number of entries as the number of attempts.
  std::string create_lyrics(const LyricsBrief& brief) override {
    created.push_back(brief);
    // Throws a copy and leaves the optional set, so later calls fail as well until a test resets
    // it.
    if (create_failure) throw *create_failure;
    return "[Verse]\nGeschriebene Zeile über den Hafen\nNoch eine Zeile für den Refrain";
  }
  // Returns its input with one extra closing line. That line marks text that went through the
  // review, so a test can tell reviewed lyrics from the user's own or the engine's.
  std::string review_lyrics(const std::string& lyrics, const LyricsBrief& brief) override {
    reviewed.emplace_back(lyrics, brief);
    if (review_failure) throw *review_failure;
    return lyrics + "\nGeprüfte Schlusszeile am Kai";
  }

  // Briefs are stored by value because the reference passed in need not outlive the call. Entries
  // stay in call order across several requests of one test.
  std::vector<LyricsBrief> created;
  std::vector<std::pair<std::string, LyricsBrief>> reviewed;
  std::optional<ApiError> create_failure;
  std::optional<ApiError> review_failure;
};

class GenerateLyrics : public ::testing::Test {
 protected:
  // The order matters: the folders must exist before the database is created in them, and the
  // tables before the rows are inserted. The audio files carry the names from the `file_name`
  // columns, so a request naming `t1` or `v1` finds both row and file.
  GenerateLyrics() {
    config_ = load_config(temp_ / "root", {{"ZIVURERORED_DATA_DIR", (temp_ / "data").string()},
                                           {"ZIVURERORED_LOG_DIR", (temp_ / "logs").string()},
                                           {"ACESTEP_API_URL", engine_.url()}});
    create_base_directories(config_);
    init_db(config_.db_path);
    run_sql(config_.db_path, "INSERT INTO takes (id, name, file_name, original_name, created_at, consent) "
                             "VALUES ('t1', 'Riff', 't1.wav', 'riff.wav', '2026-01-01', 1);"
                             "INSERT INTO voices (id, name, file_name, original_name, created_at, consent) "
                             "VALUES ('v1', 'Stimme', 'v1.wav', 'stimme.wav', '2026-01-01', 1)");
    write_file(config_.take_dir / "t1.wav", "RIFF-take");
    write_file(config_.voice_dir / "v1.wav", "RIFF-voice");
    register_generation_routes(router_, config_, engine_client_, default_model_, writer_, jobs_);
  }

  // Hands the request straight to the router, without a socket. The header a client would send is
  // therefore set by hand, from the byte length of the serialized body.
  Response generate(Json fields) {
    Request request;
    request.method = "POST";
    request.path = "/api/generate";
    request.body = fields.dump();
    request.headers.add("Content-Length", std::to_string(request.body.size()));
    Response answer = router_.handle(request);
    // A queued task would block the next request.
    run_sql(config_.db_path, "UPDATE tasks SET status = 'succeeded'");
    return answer;
  }

  // Parses the engine's whole record anew on each call and copies out the matching entries in
  // recorded order. Results taken before a later `engine_.reset()` therefore stay usable.
  std::vector<Json> engine_calls(const std::string& path) {
    std::vector<Json> calls;
    for (const Json& record : Json::parse(engine_.requests())) {
      if (record["path"] == path) calls.push_back(record);
    }
    return calls;
  }

  // Needs at least one recorded release call, since it takes the last element without checking.
  // After several requests it shows the newest one.
  std::string sent_lyrics() { return engine_calls("/release_task").back()["form"]["lyrics"]; }

  // Declaration order is part of the setup: `engine_client_` is built from `engine_.url()`, so
  // `engine_` has to come first. Destruction runs backwards, so the router goes before the objects
  // its routes were registered with.
  StandinEngine engine_;
  TempDir temp_;
  Config config_;
  AceClient engine_client_{engine_.url(), ""};
  DefaultModel default_model_;
  ScriptedLyricsWriter writer_;
  JobRunner jobs_;
  Router router_;
};

// `created` grows over the whole test: one entry after the simple song, two after custom mode with
// formatting, still two after the four requests that need no new lyrics, three after the style
// reference.
TEST_F(GenerateLyrics, NewLyricsAreWrittenOnlyForASungSongWithoutSourceOrLyrics) {
  const Json simple = {{"mode", "simple"}, {"description", "Ein Lied über den Hamburger Hafen"},
                       {"style_preset", "Pop"}, {"title", "Hafenlied"}, {"lyrics_theme", "Abschied am Kai"},
                       {"language", "en"}, {"vocal_gender", "female"}, {"vocal_style", "clean"}};
  ASSERT_EQ(generate(simple).status, 200);
  ASSERT_EQ(writer_.created.size(), 1u);
  // This reference is valid just until the next request, because another `push_back` may move the
  // vector's elements.
  const LyricsBrief& brief = writer_.created[0];
  EXPECT_EQ(brief.prompt, "Ein Lied über den Hamburger Hafen");
  EXPECT_EQ(brief.style_preset, "Pop");
  EXPECT_EQ(brief.language, "en");
  EXPECT_EQ(brief.vocal_gender, "female");
  EXPECT_EQ(brief.vocal_style, "clean");
  EXPECT_EQ(brief.title, "Hafenlied");
  EXPECT_EQ(brief.theme, "Abschied am Kai");
  // The written lyrics go to the engine with their delivery tags.
  EXPECT_NE(sent_lyrics().find("\nGeschriebene Zeile über den Hafen\n"), std::string::npos) << sent_lyrics();
  // The scripted text holds no such words, so the tag must have been added on the way to the
  // engine, from the gender in the request.
  EXPECT_NE(sent_lyrics().find("female vocalist"), std::string::npos) << sent_lyrics();

  // Custom mode writes lyrics only when the engine's formatting is asked for; a voice profile
  // makes the singer the reference voice.
  ASSERT_EQ(generate({{"prompt", "Synthpop"}, {"use_format", true}, {"voice_id", "v1"}}).status, 200);
  ASSERT_EQ(writer_.created.size(), 2u);
  EXPECT_EQ(writer_.created[1].prompt, "Synthpop");
  EXPECT_EQ(writer_.created[1].vocal_gender, "reference");

  // No lyrics are written for an instrumental, for a song from a source recording, for lyrics the
  // user gave, or in custom mode without formatting.
  for (const Json& fields : {Json{{"mode", "simple"}, {"description", "Hafen"}, {"instrumental", true}},
                             Json{{"mode", "simple"}, {"description", "Hafen"}, {"source_take_id", "t1"}},
                             Json{{"mode", "simple"}, {"description", "Hafen"}, {"lyrics", "[Verse]\nMeine Zeile"}},
                             Json{{"prompt", "Synthpop"}}}) {
    ASSERT_EQ(generate(fields).status, 200) << fields.dump();
  }
  EXPECT_EQ(writer_.created.size(), 2u);
  // One of the requests did set `use_format`, but it had no lyrics. Without a text to revise, the
  // engine's formatting route is not used.
  EXPECT_TRUE(engine_calls("/format_input").empty());
  EXPECT_TRUE(writer_.reviewed.empty());

  // A style reference is no source: a simple song with one still gets lyrics.
  ASSERT_EQ(generate({{"mode", "simple"}, {"description", "Hafen"}, {"source_take_id", "t1"},
                      {"source_mode", "style_reference"}})
                .status,
            200);
  EXPECT_EQ(writer_.created.size(), 3u);
}

// The writer's status reaches the client unchanged, and its message is extended by a diagnosis ID.
// The ID varies, so the check compares just the beginning of the text: `rfind(..., 0)` gives 0
// when the prefix matches.
TEST_F(GenerateLyrics, AFailedLyricWriterEndsTheRequest) {
  writer_.create_failure = ApiError(502, "ACE-Step hat keinen singbaren Songtext geliefert.");
  const Response answer = generate({{"mode", "simple"}, {"description", "Hafen"}});
  EXPECT_EQ(answer.status, 502);
  EXPECT_EQ(Json::parse(answer.body)["detail"].get<std::string>().rfind(
                "ACE-Step hat keinen singbaren Songtext geliefert. (Diagnose-ID ", 0),
            0u)
      << answer.body;
  EXPECT_TRUE(engine_calls("/release_task").empty());
}

// Runs one request through success, engine failure, review failure and a late refusal.
// `engine_.reset()` empties the engine's call record between rounds, while `writer_.reviewed`
// keeps counting.
TEST_F(GenerateLyrics, OwnLyricsAreRevisedAndReviewedOrKeptWhenThatFails) {
  const std::string own = "[Verse]\nMeine eigene Zeile am Wasser\nUnd eine zweite Zeile dazu";
  // The lyrics are padded with blanks and a line break to show that they are trimmed before the
  // engine gets them.
  const Json request = {{"prompt", "Synthpop"}, {"lyrics", "  " + own + "\n"}, {"use_format", true},
                        {"voice_id", "v1"}, {"vocal_gender", "female"}, {"language", "fr"}};
  engine_.settings(R"({"lyrics": "[Verse]\nÜberarbeitete Zeile am Wasser"})");
  ASSERT_EQ(generate(request).status, 200);
  const std::vector<Json> format_calls = engine_calls("/format_input");
  ASSERT_EQ(format_calls.size(), 1u);
  const Json& sent = format_calls[0]["json"];
  EXPECT_EQ(sent["prompt"], engine_calls("/release_task")[0]["form"]["prompt"]) << "the caption";
  EXPECT_EQ(sent["lyrics"], own);
  EXPECT_EQ(sent["temperature"], 0.75);
  // The language travels as a string containing JSON, not as a nested object, so even the blank
  // after the colon is compared.
  EXPECT_EQ(sent["param_obj"], R"({"language": "fr"})");
  ASSERT_EQ(writer_.reviewed.size(), 1u);
  // The review works on the engine's revision, not on the text the user sent.
  EXPECT_EQ(writer_.reviewed[0].first, "[Verse]\nÜberarbeitete Zeile am Wasser");
  EXPECT_EQ(writer_.reviewed[0].second.vocal_gender, "female") << "the review pass takes the request's gender";
  EXPECT_NE(sent_lyrics().find("\nÜberarbeitete Zeile am Wasser\nGeprüfte Schlusszeile am Kai"), std::string::npos)
      << sent_lyrics();

  // Neither a failed engine call nor a failed review costs the user their lyrics.
  engine_.reset();
  engine_.fault("format_input", R"({"kind":"http_error","status":500,"times":1})");
  ASSERT_EQ(generate(request).status, 200);
  EXPECT_NE(sent_lyrics().find("\nMeine eigene Zeile am Wasser\nUnd eine zweite Zeile dazu"), std::string::npos);
  // Still one: with no revision from the engine there is nothing to review, so the second pass is
  // skipped.
  EXPECT_EQ(writer_.reviewed.size(), 1u);

  engine_.reset();
  writer_.review_failure = ApiError(502, "Der zweite Qualitätscheck ist fehlgeschlagen.");
  ASSERT_EQ(generate(request).status, 200);
  // The count rises although the review failed, because the writer notes the call before it
  // throws. The next two checks show that the engine's revision is dropped along with the failed
  // review.
  EXPECT_EQ(writer_.reviewed.size(), 2u);
  EXPECT_NE(sent_lyrics().find("\nMeine eigene Zeile am Wasser\nUnd eine zweite Zeile dazu"), std::string::npos);
  EXPECT_EQ(sent_lyrics().find("Schlusszeile"), std::string::npos);

  // The fixed-seed check comes after the lyrics were prepared.
  engine_.reset();
  writer_.review_failure.reset();
  Json without_seed = request;
  without_seed["use_random_seed"] = false;
  const Response refused = generate(without_seed);
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(Json::parse(refused.body)["detail"],
            "Bitte gib für einen festen Startwert eine Zahl ein oder aktiviere Zufallsstartwerte.");
  // One formatting call and no release call place the refusal between the two steps.
  EXPECT_EQ(engine_calls("/format_input").size(), 1u);
  EXPECT_TRUE(engine_calls("/release_task").empty());
}

}  // namespace
}  // namespace studio::testing
