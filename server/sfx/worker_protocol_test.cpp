#include "sfx/worker_protocol.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace studio {
namespace {

TEST(SfxWorkerProtocol, ProgressAndStageLines) {
  struct Case {
    std::string line;
    std::optional<int> progress;  // nothing: the line reports nothing
    std::string message;
  };
  const std::string rendering(SFX_RENDERING_TEXT);
  const std::vector<Case> cases = {
      {"PROGRESS 40", 40, rendering},
      {"PROGRESS 150", 95, rendering},
      {"PROGRESS 1", 5, rendering},
      {"PROGRESS -7", 5, rendering},
      {"PROGRESS 99999999999999999999", 95, rendering},
      {"PROGRESS +12", 12, rendering},
      {"PROGRESS 12.5", std::nullopt, ""},
      {"PROGRESS viel", std::nullopt, ""},
      {"PROGRESS", std::nullopt, ""},
      {"progress 40", std::nullopt, ""},
      {"STAGE GPU bereit: 14.2 GB von 16.0 GB frei.", 7, "GPU bereit: 14.2 GB von 16.0 GB frei."},
      {"STAGE Lade separates MOSS-SoundEffect-Modell …", 12, "Lade separates MOSS-SoundEffect-Modell …"},
      {"STAGE Modell geladen; einzelner Soundeffekt wird erzeugt …", 28,
       "Modell geladen; einzelner Soundeffekt wird erzeugt …"},
      {"STAGE Schreibe isolierte Mono-Audiodatei …", 96, "Schreibe isolierte Mono-Audiodatei …"},
      {"STAGE Soundbeschreibung wird vorbereitet …", 10, "Soundbeschreibung wird vorbereitet …"},
      {"PROMPT_ENGLISH door slams", std::nullopt, ""},
      {"ERROR RuntimeError: kaputt", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    const auto report = report_of_line(c.line);
    ASSERT_EQ(report.has_value(), c.progress.has_value()) << c.line;
    if (!report) continue;
    EXPECT_EQ(report->progress, *c.progress) << c.line;
    EXPECT_EQ(report->message, c.message) << c.line;
  }
}

// Output arrives in pieces that split lines and even characters; each line is taken whole, trimmed
// and decoded with invalid bytes replaced.
TEST(SfxWorkerProtocol, ReadsLinesAcrossPieces) {
  std::vector<WorkerReport> reports;
  WorkerOutput output([&reports](const WorkerReport& report) { reports.push_back(report); });
  const std::string text =
      "  STAGE T\xC3\xBCr wird vorbereitet \xE2\x80\xA6  \r\n\n"
      "PROGRESS 150\nPROMPT_ENGLISH   a heavy door slams shut  \n"
      "Traceback \xFF line\nERROR RuntimeError: GPU weg\nletzte Zeile ohne Zeilenende";
  for (const char c : text) output.feed(std::string(1, c));
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].message, "Tür wird vorbereitet …");
  EXPECT_EQ(reports[0].progress, 10);
  EXPECT_EQ(reports[1].progress, 95);
  EXPECT_EQ(output.prompt_english(), "a heavy door slams shut");

  // The unterminated last line counts only once the output has ended.
  EXPECT_EQ(output.last_lines(12), (std::vector<std::string>{"Traceback \xEF\xBF\xBD line", "RuntimeError: GPU weg"}));
  output.finish();
  EXPECT_EQ(output.last_lines(12), (std::vector<std::string>{"Traceback \xEF\xBF\xBD line", "RuntimeError: GPU weg",
                                                             "letzte Zeile ohne Zeilenende"}));
}

// Only the last 30 lines are kept, and an error report takes the last 12 of them; report lines are
// not part of it. The English caption is cut to 1,000 characters.
TEST(SfxWorkerProtocol, KeepsTheLastLinesAndCutsTheCaption) {
  WorkerOutput output([](const WorkerReport&) {});
  for (int i = 1; i <= 40; ++i) output.feed("Zeile " + std::to_string(i) + "\nPROGRESS 50\nSTAGE weiter\n");
  std::string caption;
  for (int i = 0; i < 1100; ++i) caption += "\xC3\xA4";  // "ä": 1,100 characters, 2,200 bytes
  output.feed("PROMPT_ENGLISH " + caption + "\n");

  const std::vector<std::string> all = output.last_lines(100);
  ASSERT_EQ(all.size(), 30u);
  EXPECT_EQ(all.front(), "Zeile 11");
  EXPECT_EQ(all.back(), "Zeile 40");
  const std::vector<std::string> last = output.last_lines(12);
  ASSERT_EQ(last.size(), 12u);
  EXPECT_EQ(last.front(), "Zeile 29");
  EXPECT_EQ(output.prompt_english(), caption.substr(0, 2000));
}

}  // namespace
}  // namespace studio
