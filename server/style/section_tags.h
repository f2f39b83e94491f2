#pragma once
// Delivery cues in the section headers of lyrics ("[Verse 1]" becomes
// "[Verse 1 - male vocalist, clear intimate conversational pop singing]"). The sung words are never
// touched; only header lines, one "[call and response]" line and, where needed, a leading cue
// line and a closing outro header are added.
//
// Both passes run in this order, delivery tags first, on every lyric text that goes to the engine
// for a sung song and on lyrics created or refined for the user.

#include <string>
#include <string_view>

namespace studio {

// The kind of a section header, told by the beginning of its normalised label. German labels
// ("Strophe 2", "Refrain", "Vorrefrain", "Finaler Refrain", "Zwischenspiel") count as their
// English counterparts, since users write their own lyrics in German.
enum class SectionKind {
  Other,
  Intro,
  Verse,
  PreChorus,
  Chorus,
  FinalChorus,
  Bridge,
  Outro,
  Instrumental,
  Interlude,
};

// The kind of the header label `label` (the text between the brackets).
SectionKind section_kind(std::string_view label);

// `lyrics` (trimmed) with the delivery for `style_text` and `vocal_style` added to each verse,
// pre-chorus, chorus, final chorus, bridge and outro header:
// - the cue is "<gender tag>, <delivery>" with the gender tag "male vocalist", "female vocalist"
//   or "reference vocalist" (`vocal_gender` "male", "female" or "reference"); the delivery phrases
//   are adapted to a male or female voice, never to a reference voice;
// - it is appended after ", " when the label already holds " - ", else after " - ", and not at all
//   when the label already contains it; indentation and trailing blanks are kept;
// - for the call-and-response styles with vocal style "genre", "[call and response]" follows the
//   first chorus header;
// - lyrics without any recognised verse, chorus, bridge or outro header get a first line
//   "[<gender tag>, <verse phrase>]".
// A style without a profile keeps its lyrics unchanged when it is instrumental (and the style text
// asks for no singing) or when an explicit vocal style other than "genre" was chosen; otherwise
// it uses the free-form profile. Empty lyrics give "". Lines are joined with "\n".
std::string apply_style_vocal_tags(std::string_view lyrics, std::string_view style_text,
                                   std::string_view vocal_gender, std::string_view vocal_style);

// `lyrics` (trimmed) with breathing room added once per sung section: sung headers gain
// ", human phrasing with natural breaths between phrases" and an outro header gains
// ", relaxed final vocal phrase, natural breath and gentle note release" (unless they already speak
// of breath, phrasing, release or decay). When there is no outro and the song ends on a sung
// section (or has no recognised sections at all), an empty line and a closing outro header are
// appended. Empty lyrics give "".
std::string apply_natural_vocal_delivery_tags(std::string_view lyrics);

}  // namespace studio
