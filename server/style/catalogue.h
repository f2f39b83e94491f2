#pragma once
// The built-in style catalogue: about 120 music styles, each with a compact English sound
// description, most sung styles with a vocal delivery per song section, guitar styles with amp and
// playing technique, and a few extreme-metal styles with a riff fingerprint and vocal cues.
//
// Everything here is pure: the tables are constant data (defined in catalogue_data.cpp), and the
// functions only read them. The texts are English because the music engine is prompted in English.
// Every table is keyed by a normalised style name (see normalize_style_name) and keeps a fixed
// order.

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace studio {

// -------------------------------------------------------------------------------------------------
// Tables

struct StyleSignature {
  std::string_view key;
  std::string_view signature;
};

// The delivery phrases of one vocal profile as stored in a table; an empty view means the section
// has no phrase of its own.
struct VocalProfileRow {
  std::string_view key;
  std::string_view verse;
  std::string_view pre_chorus;
  std::string_view chorus;
  std::string_view bridge;
  std::string_view final_chorus;
};

struct StyleGuitarProfile {
  std::string_view key;
  std::string_view techniques;  // comma-separated amp and technique phrases, most typical first
};

struct StyleCaptionFingerprint {
  std::string_view key;
  std::string_view fingerprint;
};

struct StyleVocalCaptionCue {
  std::string_view key;
  std::string_view verse;
  std::string_view chorus;
};

// Every catalogue key with its sound description. The order is significant: among keys of equal
// length, the earlier one wins when a text is resolved to a key.
extern const std::array<StyleSignature, 118> STYLE_SIGNATURES;

// Keys whose music has no lead vocal by default.
extern const std::array<std::string_view, 26> INSTRUMENTAL_STYLE_KEYS;

// The vocal delivery per section of the sung styles that have their own profile.
extern const std::array<VocalProfileRow, 78> STYLE_VOCAL_PROFILES;

// Profiles for sung styles without their own row, keyed "metal", "rock and punk",
// "jazz and swing" and "pop".
extern const std::array<VocalProfileRow, 4> FAMILY_VOCAL_PROFILES;

// The explicit vocal styles a user can choose instead of "genre".
extern const std::array<VocalProfileRow, 7> VOCAL_STYLE_PROFILES;

// The profile for a sung style that has no profile at all while the vocal style is "genre"
// (its key is empty).
extern const VocalProfileRow FREE_FORM_SUNG_PROFILE;

extern const std::array<StyleGuitarProfile, 33> STYLE_GUITAR_PROFILES;

// Short riff fingerprints that replace the signature in the caption.
extern const std::array<StyleCaptionFingerprint, 7> STYLE_CAPTION_FINGERPRINTS;

// Verse and chorus cues for harsh-vocal styles, used in the caption.
extern const std::array<StyleVocalCaptionCue, 10> STYLE_VOCAL_CAPTION_CUES;

// Styles whose first chorus is followed by a "[call and response]" line when the vocal style is
// "genre".
extern const std::array<std::string_view, 20> CALL_AND_RESPONSE_STYLE_KEYS;

// -------------------------------------------------------------------------------------------------
// Functions

// A vocal profile with owned texts, as handed to callers (possibly adapted to a voice). An empty
// text means the section has no phrase of its own.
struct VocalProfile {
  std::string verse;
  std::string pre_chorus;
  std::string chorus;
  std::string bridge;
  std::string final_chorus;

  bool operator==(const VocalProfile&) const = default;
};

// The catalogue form of a style name: case-folded, every character that is not a letter or digit
// ("&", "/", "-" included) turned into a space, runs of spaces collapsed, ends trimmed.
// "Folk / Viking Metal" gives "folk viking metal", "R&B" gives "r b", "Straße" gives "strasse".
std::string normalize_style_name(std::string_view text);

// The catalogue key that a style label or free text names, or "" when it names none. Keys are
// tried from the longest to the shortest (equal lengths in catalogue order); the first one found
// in the normalised text wins, so "Melodic Death Metal, dark story" gives "melodic death metal".
// A key of several words must begin at the start of a word ("guitar ballad" does not name "r b").
std::string resolve_style_key(std::string_view text);

// The catalogue signature of `key` ("" for an unknown key).
std::string_view style_signature(std::string_view key);

// Whether `key` is one of INSTRUMENTAL_STYLE_KEYS.
bool is_instrumental_style_key(std::string_view key);

// The guitar techniques of `key`, or "" when the style has no guitar profile.
std::string_view style_guitar_profile(std::string_view key);

// The caption fingerprint of `key`, or "" when it has none.
std::string_view style_caption_fingerprint(std::string_view key);

// The caption cues of `key`, or nullptr when it has none.
const StyleVocalCaptionCue* style_vocal_caption_cue(std::string_view key);

// The vocal profile that the style named by `text` implies: none for no key or an instrumental key,
// the style's own row when it has one, else the family profile (metal for keys with "metal" and
// for grindcore and djent, then rock and punk, jazz and swing, pop), else none.
std::optional<VocalProfile> get_vocal_profile(std::string_view text);

// The profile of an explicitly chosen vocal style ("clean", "growl", …, compared trimmed and
// without regard to case), else get_vocal_profile(style_text). "genre" means no explicit choice.
std::optional<VocalProfile> vocal_profile_for_style(std::string_view style_text,
                                                    std::string_view vocal_style = "genre");

// Whether a style calls for real guitars: true for empty text, for styles with a guitar profile,
// for styles whose signature names a real guitar part ("distorted guitars", "guitar skank", not a
// passing "guitar textures"), and for texts that mention guitar, metal, rock, punk and similar.
bool is_guitar_oriented_style(std::string_view style_text);

// Whether a signature names a real guitar part (the signature half of is_guitar_oriented_style).
bool signature_names_guitar_part(std::string_view signature);

// Whether a style text asks for singing (the whole words vocal, vocals, voice, singer, singing,
// gesang, stimme, gesangsstimme or gesungen, in any case).
bool mentions_singing(std::string_view style_text);

// `text` with register words adapted to the chosen voice, so that built-in phrases never
// contradict it: baritone, high-tenor (or "high tenor"), tenor, mezzo, female and male, as whole
// words in any case, become the male or female phrase of their rule. `gender` "female" selects
// the female phrases; any other value the male ones. Each occurrence is replaced once; text that
// already carries its adaptation is left as it is.
std::string adapt_vocal_gender(std::string_view text, std::string_view gender);

// The same adaptation applied to every phrase of a profile.
VocalProfile adapt_vocal_profile(const VocalProfile& profile, std::string_view gender);

// The Title Case form of a catalogue key ("melodic death metal" gives "Melodic Death Metal").
std::string capitalize_style_key(std::string_view key);

}  // namespace studio
