/*
 * Turns a LyricsBrief into the two English prompts for writing and then reviewing song lyrics.
 * Both builders work alike: they collect paragraphs in a vector, some filled from the brief and
 * some taken from the fixed guidance tables, and join them with blank lines at the end. The genre
 * line, the singer and the vocal delivery come from shared helpers, so both prompts describe the
 * same song. The order of the paragraphs is part of the result, and no state is kept between
 * calls.
 */
#include "lyrics/lyric_prompts.h"

#include "caption/guidance.h"

#include <array>
#include <vector>

namespace studio {
namespace {

// One vocal style with its wording for each prompt. The two wordings may differ: growl has "clear
// rhythmic consonants" for new lyrics but "rhythmic consonants" for the review. The views point at
// string literals, so entries can be copied or referenced without owning any text.
struct Delivery {
  // The key, compared exactly and with case, so "Growl" does not match "growl".
  std::string_view vocal_style;
  // Goes into the middle of a sentence in the creation query, so it has no capital and no full
  // stop.
  std::string_view in_brief;
  // The same for the review prompt.
  std::string_view in_review;
};

// The first entry is also what an unknown vocal style gets.
constexpr std::array<Delivery, 8> DELIVERIES = {{
    {"genre", "follow the authentic vocal performance of the selected genre", "authentic genre-specific singing"},
    {"clean", "clean melodic singing with clear pitch", "clean melodic singing"},
    {"gritty", "raspy gravelly chest-voice singing", "raspy gravelly chest-voice singing"},
    {"growl", "guttural growls with clear rhythmic consonants", "guttural growls with rhythmic consonants"},
    {"scream", "powerful harsh screams and shouted accents", "harsh screams and shouted accents"},
    {"spoken", "rhythmic spoken-sung or rap delivery", "rhythmic spoken-sung or rap delivery"},
    {"choir", "layered multi-part choir harmonies", "layered multi-part choir harmonies"},
    {"whisper", "close-miked breathy whispered singing", "close-miked breathy whispered singing"},
}};

// Searches the table from the front and falls back to its first entry, so the "genre" entry has to
// stay first. An empty style ends up there too. The reference stays valid for the whole run
// because the table has static storage.
const Delivery& delivery_for(std::string_view vocal_style) {
  for (const Delivery& delivery : DELIVERIES) {
    if (delivery.vocal_style == vocal_style) return delivery;
  }
  return DELIVERIES.front();
}

// Everything except "female" becomes "male", including an empty value and "reference". Both
// builders therefore handle "reference" themselves before they call this; otherwise a supplied
// voice would be described as male.
std::string_view singer(const LyricsBrief& brief) { return brief.vocal_gender == "female" ? "female" : "male"; }

// The separator goes in only once there is text before it, so the result neither starts nor ends
// with a blank line: "a" and "b" give "a\n\nb", and an empty list gives an empty string.
std::string join_paragraphs(const std::vector<std::string>& paragraphs) {
  std::string text;
  for (const std::string& paragraph : paragraphs) {
    if (!text.empty()) text += "\n\n";
    text += paragraph;
  }
  return text;
}

// What the model is told about the story and its craft when it writes new lyrics.
constexpr std::array<std::string_view, 9> CREATION_GUIDANCE = {
    "Tell one coherent story with one identifiable protagonist. Give it a concrete place and time, a clear "
    "point of view and a personal reason to act. Build it on a specific event, an obstacle, a choice and its "
    "consequence, and keep the same people, objects, location and timeline from the first line to the last.",

    "Order the song by cause and effect and give every section a fixed role: Verse 1 sets up the situation, "
    "Verse 2 moves the same story forward, the chorus states the central conflict in plain, memorable words, "
    "the bridge reveals a decision or its consequence, and the final chorus reflects what has changed.",

    "Use concrete, observable details: things a listener could see, hear or touch in that place. Use a "
    "metaphor only where it grows out of the events of the story.",

    "Write in natural spoken grammar. A rhyme must never force an unnatural word order or bend the meaning "
    "of a line; choose another rhyme or none.",

    "Leave out filler lines, slogans, unrelated images and generic AI or movie-trailer language.",

    "Avoid these worn-out phrases and any variation of them: echoes in the night, shadows of the past, "
    "broken wings, silent screams, fire inside, chains of fate, rise above, endless darkness, lost in the "
    "storm, whispers of destiny, eternal flames, fading echoes. Do not swap one cliché for another; write "
    "what actually happens instead.",

    "Do not string together disconnected dramatic nouns. Every verse must be about something that happens "
    "to the same person.",

    "Match the real vocal delivery of the genre and leave instrumental answer spaces between the vocal "
    "phrases: harsh, guttural phrasing for death metal; for melodic death metal, let the rhythm of the "
    "vocal lines answer the lead guitar.",

    "Use simple section markers: [Verse 1], [Pre-Chorus], [Chorus], [Verse 2], [Bridge], [Final Chorus], "
    "[Outro]. Put singable words in every vocal section, and use [Instrumental] only for a real "
    "instrumental break.",
};

// What the editor of the review pass checks and changes.
constexpr std::array<std::string_view, 6> REVIEW_GUIDANCE = {
    "Read the whole draft twice. First reconstruct the story in plain prose and check the people, the point "
    "of view, the order in time, the place, the objects and the conflict. Then check every single line for "
    "its literal meaning, grammar, natural language and singability.",

    "Every line must be a sensible sentence or a singable fragment that fits the lines around it. Every "
    "pronoun needs a clear referent, every image must make sense, and idioms must sound native.",

    "Check the chronology and the chain of cause and effect, then the emotional logic and whether the "
    "ending follows from what came before. Remove contradictions, random combinations, lines that exist "
    "only for the rhyme, filler, repetitions and unexplained changes of scene.",

    "Remove stock AI phrasing such as echoes in the night, shadows of the past, broken wings, silent "
    "screams, fire inside, chains of fate, rise above, endless darkness, lost in the storm, whispers of "
    "destiny and eternal flames, and replace it with concrete details of this story.",

    "Check the meaning line by line: who or what each line refers to, whether what it describes is "
    "physically possible, why it follows the previous line, and whether a native speaker would choose "
    "these words.",

    "Keep the language consistent: do not translate, add no English fragments, no second narrator and no "
    "change of theme. Keep the strong lines and rewrite only what is unclear, clichéd, ungrammatical, "
    "contradictory or unsingable. Stay musical rather than literary: no forced rhymes, one clear thought in "
    "the chorus, and keep the section markers and instrumental breaks.",
};

}  // namespace

// Without the check, an empty preset would leave the genre line starting with a stray comma.
std::string lyrics_style_line(const LyricsBrief& brief) {
  return brief.style_preset.empty() ? brief.prompt : brief.style_preset + ", " + brief.prompt;
}

// Five opening paragraphs, nine of guidance and the output rule come first, then the title if
// there is one, and a story subject in either case. That makes 17 paragraphs with a title and 16
// without. The brief's texts go in unchanged, so a blank line inside one of them would look like a
// paragraph break.
std::string build_lyrics_creation_query(const LyricsBrief& brief) {
  const std::string language = lyrics_language_name(brief.language);
  std::vector<std::string> paragraphs = {
      "Write a complete original song as a believable human story, not as generic mood poetry.",
      "Musical genre and emotional frame: " + lyrics_style_line(brief) + ".",
      "Write every sung line in " + language + "; do not switch language or insert English filler.",
  };
  // A reference voice has no stated gender, so this branch asks to keep the voice's own timbre and
  // register instead of naming male or female.
  if (brief.vocal_gender == "reference") {
    paragraphs.emplace_back(
        "The selected lead vocalist is the supplied reference voice; preserve its timbre, identity and natural "
        "register while writing phrasing suited to the chosen genre.");
  } else {
    // The view is turned into a std::string because a string literal and a string_view cannot be
    // joined with +.
    paragraphs.push_back("The selected lead vocalist is " + std::string(singer(brief)) +
                         "; write a natural, believable register and phrasing for that vocalist and the chosen genre.");
  }
  paragraphs.push_back("Vocal delivery requirement: " + std::string(delivery_for(brief.vocal_style).in_brief) +
                       ". Make the performance clearly audible in the section structure; do not replace it with "
                       "generic pop singing.");
  // Builds a std::string from each view in the table; these become paragraphs 5 to 13, counted
  // from 0.
  paragraphs.insert(paragraphs.end(), CREATION_GUIDANCE.begin(), CREATION_GUIDANCE.end());
  paragraphs.emplace_back(
      "Return only the song title and complete lyrics. No explanation, no production notes and no commentary.");
  // An empty title adds no paragraph at all, since a sentence with a gap would still ask the model
  // to honour a title.
  if (!brief.title.empty()) {
    paragraphs.push_back("Song title or central phrase: " + brief.title + ". It must fit the story naturally.");
  }
  // One of the two branches always applies, so the query ends with a subject: the one required by
  // the brief, or the task to invent one that avoids stock imagery.
  if (!brief.theme.empty()) {
    paragraphs.push_back("Required story subject: " + brief.theme +
                         ". Stay faithful to this subject from beginning to end.");
  } else {
    paragraphs.emplace_back(
        "Invent one distinctive, plausible everyday or life-changing human event that fits the genre. Do not "
        "default to generic darkness, battle, destiny or inner-fire imagery.");
  }
  return join_paragraphs(paragraphs);
}

// Follows the layout of the creation query, but with the six review paragraphs and the output rule
// after the story subject. It has 14 paragraphs with a title and 13 without. The draft itself is
// not part of the text, so whoever sends this prompt has to supply the draft along with it.
std::string build_lyrics_review_prompt(const LyricsBrief& brief) {
  std::vector<std::string> paragraphs = {
      "Act as a strict human song editor. This is the second, independent quality-control pass, not a new "
      "free-style generation.",
      "Required sung language: " + lyrics_language_name(brief.language) + " only.",
  };
  if (brief.vocal_gender == "reference") {
    paragraphs.emplace_back(
        "Selected lead vocalist: supplied reference voice; preserve its timbre, identity and natural register "
        "while matching the selected genre.");
  } else {
    paragraphs.push_back("Selected lead vocalist: " + std::string(singer(brief)) +
                         "; preserve this vocal identity and a natural register suited to the selected genre.");
  }
  // Takes the review wording of the delivery, so that the editor does not smooth growls or
  // whispers into ordinary singing.
  paragraphs.push_back("Required vocal delivery: " + std::string(delivery_for(brief.vocal_style).in_review) +
                       ". Preserve this delivery in the reviewed lyrics; do not normalize it into generic pop singing.");
  paragraphs.push_back("Genre: " + lyrics_style_line(brief) + ".");
  // Without a theme the editor must keep the story of the draft, the opposite of the creation
  // query, which asks for a new one. The parentheses are needed because + binds tighter than ?:,
  // and the first text is a std::string so that both branches have one type.
  paragraphs.push_back("Required story subject: " +
                       (brief.theme.empty() ? std::string("keep the concrete story that the draft already tells, "
                                                          "with its people, place and events; do not invent a new one")
                                            : brief.theme) +
                       ".");
  paragraphs.insert(paragraphs.end(), REVIEW_GUIDANCE.begin(), REVIEW_GUIDANCE.end());
  paragraphs.emplace_back(
      "Return only the corrected complete lyrics. Do not include a critique, checklist, explanations, markdown "
      "fences or production notes.");
  // Here the title comes last, after the output rule; it is left out when empty.
  if (!brief.title.empty()) {
    paragraphs.push_back("Keep the title/central phrase aligned with the story: " + brief.title + ".");
  }
  return join_paragraphs(paragraphs);
}

}  // namespace studio
