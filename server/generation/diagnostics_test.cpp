#include "generation/diagnostics.h"

#include <gtest/gtest.h>

namespace studio {
namespace {

TEST(GenerationDiagnostics, UserTextsAreRedactedInEveryFormTheyReachAnError) {
  const std::vector<std::string> texts = {"Jonas am Deich", "[Verse]\nDer Wind reißt an der Jacke\nKurz", "abc"};
  const struct {
    std::string error;
    std::string redacted;
  } cases[] = {
      {"HTTP 500: Jonas am Deich", "HTTP 500: [redacted user text]"},
      // The whole text wins over its lines; in JSON its line break and quotes are escaped.
      {R"({"lyrics": "[Verse]\nDer Wind reißt an der Jacke\nKurz"})", R"({"lyrics": "[redacted user text]"})"},
      // A line of 8 characters or more on its own; shorter lines and texts stay.
      {"Zeile 'Der Wind reißt an der Jacke' zu lang; Kurz; abc", "Zeile '[redacted user text]' zu lang; Kurz; abc"},
      // An error body cut off inside a user text.
      {"ACE-Step HTTP-Fehler: kann nicht singen: Der Wind rei", "ACE-Step HTTP-Fehler: kann nicht singen: [redacted user text]"},
      {"ACE-Step HTTP-Fehler: Der Wi", "ACE-Step HTTP-Fehler: Der Wi"},
      {"nichts davon", "nichts davon"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_user_texts(c.error, texts), c.redacted) << c.error;
}

}  // namespace
}  // namespace studio
