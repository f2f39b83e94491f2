/*
 * Checks the catalogue tables and the functions that read them against expectations written out by
 * hand. The key lists are a second copy of the table keys in their order, so a row that is added,
 * removed, renamed or moved has to change in both places. The first tests compare these lists,
 * then the shape of the rows and some exact texts. The later ones cover normalisation, key lookup,
 * profile choice, guitar detection, voice adaptation and singing detection, mostly as rows of
 * input and expected result. The tests share nothing but constant lists, so they can run in any
 * order.
 */
#include "style/catalogue.h"

#include "core/text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

namespace studio {
namespace {

using Keys = std::vector<std::string>;

// Copies the key column of a table of row structs in row order, so that one EXPECT_EQ can compare
// a whole table and a failure prints both lists.
template <typename Table>
Keys keys_of(const Table& table) {
  Keys keys;
  for (const auto& row : table) keys.emplace_back(row.key);
  return keys;
}

// Tables of bare keys have no `key` member, so the template cannot read them; these non-template
// overloads win for their exact types. The extents 26 and 20 are part of those types: when such a
// table changes size, its overload stops matching, the template is chosen instead and the build
// fails at `row.key`.
Keys keys_of(const std::array<std::string_view, 26>& table) { return Keys(table.begin(), table.end()); }
Keys keys_of(const std::array<std::string_view, 20>& table) { return Keys(table.begin(), table.end()); }

// The order carries meaning, not only the content: "funk" stands before "rock", both have four
// letters, and this alone decides the "Rock mit Funk" case further down.
const Keys ALL_KEYS = {
    "heavy metal", "thrash metal", "death metal", "old school death metal", "melodic death metal",
    "technical death metal", "brutal death metal", "symphonic death metal", "black metal",
    "melodic black metal", "atmospheric black metal", "doom metal", "funeral doom", "sludge metal",
    "stoner metal", "power metal", "progressive metal", "groove metal", "metalcore", "deathcore",
    "djent", "industrial metal", "gothic metal", "nu metal", "folk viking metal", "post metal",
    "grindcore", "speed metal", "avant garde metal", "classic rock", "hard rock", "alternative rock",
    "indie rock", "grunge", "post rock", "garage rock", "punk rock", "hardcore punk", "post punk",
    "pop punk", "gothic rock", "pop", "indie pop", "synthpop", "synthwave", "dream pop",
    "dreamy indie pop", "electropop", "dance pop", "disco", "acoustic pop", "baroque pop",
    "chill pop", "old school hip hop", "boom bap", "trap", "conscious rap", "jazz rap", "r b",
    "neo soul", "funk", "soul", "reggaeton", "afrobeats", "techno", "melodic techno", "house",
    "deep house", "trance", "progressive house", "drum bass", "liquid dnb", "dubstep", "ambient",
    "dark electronic", "idm", "breakbeat", "downtempo", "jazz", "smooth jazz", "bebop",
    "jazz fusion", "big band", "delta blues", "electric blues", "swing", "folk", "irish folk",
    "celtic folk", "americana", "country", "bluegrass", "outlaw country", "reggae", "ska", "latin",
    "orchestral", "epic cinematic", "dark cinematic", "fantasy soundtrack", "horror score",
    "piano solo", "neo classical", "chamber music", "choir", "world music", "mediterranean",
    "experimental", "industrial", "noise rock", "post industrial", "minimal", "new age", "metal",
    "rock", "hip hop", "classical", "electronic"};

// No key may stand both here and in VOCAL_PROFILE_KEYS; the row shape test checks this by asking
// is_instrumental_style_key about each profile row. "choir" and "world music" are therefore absent
// here, since both have a vocal profile.
const Keys INSTRUMENTAL_KEYS = {
    "techno", "melodic techno", "house", "deep house", "trance", "progressive house", "drum bass",
    "liquid dnb", "dubstep", "ambient", "dark electronic", "idm", "breakbeat", "downtempo",
    "orchestral", "epic cinematic", "dark cinematic", "fantasy soundtrack", "horror score",
    "piano solo", "neo classical", "chamber music", "experimental", "post industrial", "minimal",
    "new age"};

// Sung styles missing here, such as "noise rock", "swing" and "electropop", rely on a family
// profile, and "hip hop" gets no profile at all. Giving one of them its own row also affects the
// expected verses in the VocalProfile test.
const Keys VOCAL_PROFILE_KEYS = {
    "heavy metal", "thrash metal", "death metal", "old school death metal", "melodic death metal",
    "technical death metal", "brutal death metal", "symphonic death metal", "black metal",
    "melodic black metal", "atmospheric black metal", "doom metal", "funeral doom", "sludge metal",
    "stoner metal", "power metal", "progressive metal", "groove metal", "metalcore", "deathcore",
    "djent", "industrial metal", "gothic metal", "nu metal", "folk viking metal", "post metal",
    "grindcore", "speed metal", "avant garde metal", "classic rock", "hard rock", "alternative rock",
    "indie rock", "grunge", "garage rock", "punk rock", "hardcore punk", "post punk", "pop punk",
    "gothic rock", "pop", "synthwave", "disco", "indie pop", "synthpop", "dream pop",
    "dreamy indie pop", "dance pop", "acoustic pop", "old school hip hop", "boom bap", "trap",
    "conscious rap", "jazz rap", "bebop", "big band", "r b", "neo soul", "soul", "funk", "reggaeton",
    "afrobeats", "latin", "world music", "mediterranean", "industrial", "delta blues",
    "electric blues", "folk", "irish folk", "celtic folk", "americana", "country", "outlaw country",
    "bluegrass", "reggae", "ska", "choir"};

// Profile rows with a phrase for all five sections. A row outside this set must leave both
// pre_chorus and final_chorus empty.
const std::set<std::string> FIVE_SECTION_KEYS = {
    "thrash metal", "death metal", "melodic death metal", "power metal", "metalcore", "classic rock",
    "hard rock", "synthwave", "disco", "bebop", "big band", "latin", "world music", "mediterranean",
    "industrial", "bluegrass"};

const Keys GUITAR_PROFILE_KEYS = {
    "heavy metal", "thrash metal", "death metal", "old school death metal", "melodic death metal",
    "technical death metal", "brutal death metal", "symphonic death metal", "black metal",
    "melodic black metal", "doom metal", "sludge metal", "stoner metal", "power metal",
    "progressive metal", "groove metal", "metalcore", "deathcore", "djent", "nu metal", "hard rock",
    "classic rock", "grunge", "punk rock", "pop punk", "garage rock", "gothic rock",
    "electric blues", "delta blues", "country", "outlaw country", "folk", "indie rock"};

// The same seven keys open CAPTION_CUE_KEYS; the three black metal styles that follow there have
// vocal cues but no fingerprint.
const Keys FINGERPRINT_KEYS = {
    "death metal", "old school death metal", "melodic death metal", "technical death metal",
    "brutal death metal", "symphonic death metal", "deathcore"};

const Keys CAPTION_CUE_KEYS = {
    "death metal", "old school death metal", "melodic death metal", "technical death metal",
    "brutal death metal", "symphonic death metal", "deathcore", "black metal", "melodic black metal",
    "atmospheric black metal"};

// The tag code compares the resolved key with these entries exactly, so a substyle inherits
// nothing: "pop" is listed, but a text that resolves to "indie pop" gets no call-and-response
// line.
const Keys CALL_AND_RESPONSE_KEYS = {
    "melodic death metal", "power metal", "progressive metal", "metalcore", "hard rock",
    "classic rock", "electric blues", "soul", "funk", "pop", "pop punk", "r b", "neo soul",
    "old school hip hop", "disco", "bluegrass", "latin", "world music", "mediterranean", "big band"};

// Vector equality covers length, spelling and order in one step. The two short profile tables have
// their keys inline because no other test needs them.
TEST(CatalogueTables, HoldExactlyTheirKeysInOrder) {
  EXPECT_EQ(keys_of(STYLE_SIGNATURES), ALL_KEYS);
  EXPECT_EQ(keys_of(INSTRUMENTAL_STYLE_KEYS), INSTRUMENTAL_KEYS);
  EXPECT_EQ(keys_of(STYLE_VOCAL_PROFILES), VOCAL_PROFILE_KEYS);
  EXPECT_EQ(keys_of(FAMILY_VOCAL_PROFILES), (Keys{"metal", "rock and punk", "jazz and swing", "pop"}));
  EXPECT_EQ(keys_of(VOCAL_STYLE_PROFILES),
            (Keys{"clean", "gritty", "growl", "scream", "spoken", "choir", "whisper"}));
  EXPECT_EQ(keys_of(STYLE_GUITAR_PROFILES), GUITAR_PROFILE_KEYS);
  EXPECT_EQ(keys_of(STYLE_CAPTION_FINGERPRINTS), FINGERPRINT_KEYS);
  EXPECT_EQ(keys_of(STYLE_VOCAL_CAPTION_CUES), CAPTION_CUE_KEYS);
  EXPECT_EQ(keys_of(CALL_AND_RESPONSE_STYLE_KEYS), CALL_AND_RESPONSE_KEYS);
}

// A key has to survive normalisation unchanged, since lookups search for it in normalised text. It
// must also not be hidden by another key: longer keys are tried first, so "death metal" resolves
// to itself only as long as no longer key occurs inside it.
TEST(CatalogueTables, EveryKeyResolvesToItselfAsKeyAndAsLabel) {
  for (const std::string& key : ALL_KEYS) {
    EXPECT_EQ(normalize_style_name(key), key);
    EXPECT_EQ(resolve_style_key(key), key);
    EXPECT_EQ(resolve_style_key(capitalize_style_key(key)), key);
  }
  // Every other table is keyed by catalogue keys.
  const std::set<std::string> known(ALL_KEYS.begin(), ALL_KEYS.end());
  // A misspelt key in one of these tables would never equal a resolved key, and its row would
  // silently have no effect.
  for (const Keys& keys : {INSTRUMENTAL_KEYS, VOCAL_PROFILE_KEYS, GUITAR_PROFILE_KEYS,
                           FINGERPRINT_KEYS, CAPTION_CUE_KEYS, CALL_AND_RESPONSE_KEYS}) {
    for (const std::string& key : keys) EXPECT_TRUE(known.count(key)) << key;
  }
}

// The rows written for this catalogue must keep the shape the caption and lyric code rely on.
TEST(CatalogueTables, RowsHaveTheShapeTheirUsersNeed) {
  for (const StyleSignature& row : STYLE_SIGNATURES) {
    EXPECT_FALSE(row.signature.empty()) << row.key;
    EXPECT_EQ(row.signature, trim(row.signature)) << row.key;
  }
  for (const VocalProfileRow& row : STYLE_VOCAL_PROFILES) {
    SCOPED_TRACE(std::string(row.key));
    EXPECT_FALSE(is_instrumental_style_key(row.key));
    // These three phrases have no substitute in the section tag code: an empty one would leave its
    // header without a delivery. The pre-chorus and final chorus have fallbacks there, so they may
    // be empty.
    EXPECT_FALSE(row.verse.empty());
    EXPECT_FALSE(row.chorus.empty());
    EXPECT_FALSE(row.bridge.empty());
    const bool five = FIVE_SECTION_KEYS.count(std::string(row.key)) > 0;
    // Comparing two bools makes the check work both ways: an extra phrase in a three-section row
    // fails just like a missing one in a five-section row.
    EXPECT_EQ(!row.pre_chorus.empty(), five);
    EXPECT_EQ(!row.final_chorus.empty(), five);
    // The caption quotes verse and chorus only when they fit 48 and 52 characters for either
    // voice; the quoted power metal row is longer by design and left out.
    if (row.key == "power metal") continue;
    // The limits apply to the adapted text because adaptation can lengthen a phrase: "high-tenor"
    // has 10 characters and its female form "bright upper-register female voice" has 34, so the
    // phrase grows by 24. Lengths are counted in code points, not bytes.
    for (std::string_view gender : {"male", "female"}) {
      EXPECT_LE(code_point_length(adapt_vocal_gender(row.verse, gender)), 48u) << row.verse;
      EXPECT_LE(code_point_length(adapt_vocal_gender(row.chorus, gender)), 52u) << row.chorus;
    }
  }
  for (const StyleGuitarProfile& row : STYLE_GUITAR_PROFILES) {
    // The separator must occur at least once, so each row holds two or more phrases.
    EXPECT_NE(row.techniques.find(", "), std::string_view::npos) << row.key;
  }
}

TEST(CatalogueTables, QuotedTextsAreKeptVerbatim) {
  EXPECT_EQ(style_signature("heavy metal"),
            "classic heavy metal; mid-gain tube-amp guitars, galloping riffs, twin-lead harmonies, "
            "picked bass and live drums; gritty verses, soaring high rock belting");
  EXPECT_EQ(style_signature("techno"),
            "driving four-on-the-floor kick, evolving synth sequences, controlled bass and gradual "
            "builds");
  EXPECT_EQ(style_guitar_profile("folk"),
            "natural acoustic guitar fingerpicking, audible string resonance and human finger "
            "movement");
  EXPECT_EQ(style_caption_fingerprint("deathcore"),
            "sub-low chugs, stop-start breakdowns, blast beats, half-time drops");
  const std::optional<VocalProfile> power = get_vocal_profile("Power Metal");
  // ASSERT leaves the test when there is no profile, so the optional is not dereferenced while
  // empty.
  ASSERT_TRUE(power);
  EXPECT_EQ(power->pre_chorus, "ascending sustained high notes building anticipation");
  EXPECT_EQ(power->final_chorus, "full soaring high-tenor belting with layered backing harmonies");
  EXPECT_EQ(get_vocal_profile("Trap")->bridge, "sparse half-time spoken flow");
}

// Symbols become spaces first and the runs collapse afterwards, so the emoji and both apostrophes
// in "🎸 Rock 'n' Roll" vanish and leave "rock n roll". Folding can change the length, as the
// capital sharp s turns into "ss", while umlauts stay as they are.
TEST(NormalizeStyleName, FoldsCaseAndTurnsSymbolsIntoSpaces) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Folk / Viking Metal", "folk viking metal"},
      {"Drum & Bass", "drum bass"},
      {"R&B", "r b"},
      {"Old School Hip-Hop", "old school hip hop"},
      {"  Post-Punk!!  ", "post punk"},
      {"Düstere STRAẞEN–Ballade", "düstere strassen ballade"},
      {"Avant_Garde\tMetal", "avant garde metal"},
      {"🎸 Rock 'n' Roll", "rock n roll"},
      {"", ""},
  };
  for (const auto& [label, normalized] : cases) EXPECT_EQ(normalize_style_name(label), normalized) << label;
}

// One-word keys may match inside a compound, which lets "Deutschrock" give "rock" and "Technobeat"
// give "techno". Keys of several words are held to a word start: "guitar ballad" and "for bass"
// both contain the letters "r b" across a gap, yet neither may name that style, whereas
// "R&B-Ballade" normalises to "r b ballade" and does.
TEST(ResolveStyleKey, LabelsAndFreeTextNameOneKey) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      // Preset labels and their spelling variants.
      {"Folk / Viking Metal", "folk viking metal"},
      {"Drum & Bass", "drum bass"},
      {"R&B", "r b"},
      {"Old School Hip-Hop", "old school hip hop"},
      {"Post-Punk", "post punk"},
      {"MELODIC death-metal", "melodic death metal"},
      // The longest key wins over the shorter keys inside it.
      {"Melodic Death Metal, dark story", "melodic death metal"},
      {"Hip Hop mit Jazz-Samples", "hip hop"},
      // Equal lengths: catalogue order decides, not the order in the text.
      {"Rock mit Funk", "funk"},
      // German free text, umlauts and compounds.
      {"Düsterer Deutschrock über Straßenkinder", "rock"},
      {"Heavy-Metal-Ballade über Abschied", "heavy metal"},
      {"Technobeat für die Nacht", "techno"},
      {"R&B-Ballade mit Gitarre", "r b"},
      // Several words must start at a word: "guitar ballad" holds "r b" only across two words.
      {"Dark guitar ballad for bass and strings", ""},
      {"Gitarrenballade über Sehnsucht", ""},
      {"", ""},
      {"!!!", ""},
  };
  for (const auto& [text, key] : cases) EXPECT_EQ(resolve_style_key(text), key) << text;
}

// Walks the order of choice: an explicit vocal style first, then the style's own row, then its
// family, then nothing. An empty `verse` in a case means that no profile is expected.
TEST(VocalProfile, ComesFromOwnRowFamilyOrExplicitChoice) {
  struct Case {
    std::string style;
    std::string vocal_style;
    std::optional<std::string> verse;
  };
  // An empty vocal style and an unknown one such as "opera" both behave like "genre". An explicit
  // choice also beats the instrumental default: "Techno" alone has no profile, but " Growl " gives
  // it one after trimming and folding.
  const std::vector<Case> cases = {
      {"Pop", "genre", "clear intimate conversational pop singing"},
      {"Heavy Metal", "", "gritty chest-voice rock singing"},
      {"Metal", "genre", "style-appropriate harsh metal vocals"},          // family: metal
      {"Noise Rock", "genre", "authentic expressive rock singing"},         // family: rock and punk
      {"Smooth Jazz", "genre", "loose expressive jazz phrasing"},           // family: jazz and swing
      {"Swing", "genre", "loose expressive jazz phrasing"},
      {"Electropop", "genre", "clear intimate melodic pop singing"},        // family: pop
      {"Hip Hop", "genre", std::nullopt},                                   // no family
      {"Classical", "genre", std::nullopt},
      {"Techno", "genre", std::nullopt},                                    // instrumental
      {"irgendwas", "genre", std::nullopt},                                 // no key
      {"Techno", " Growl ", "low guttural growls with clear rhythmic consonants"},
      {"Pop", "WHISPER", "close-miked breathy whispered singing"},
      {"Pop", "opera", "clear intimate conversational pop singing"},        // unknown choice
  };
  for (const Case& c : cases) {
    const std::optional<VocalProfile> profile = vocal_profile_for_style(c.style, c.vocal_style);
    // Both sides must agree on whether a profile exists before the texts are compared; a mismatch
    // ends the test, so `*c.verse` is read only when it holds a value.
    ASSERT_EQ(profile.has_value(), c.verse.has_value()) << c.style << " / " << c.vocal_style;
    if (profile) {
      EXPECT_EQ(profile->verse, *c.verse) << c.style << " / " << c.vocal_style;
    }
  }
  // The family fallback carries all five sections.
  EXPECT_EQ(get_vocal_profile("Post Rock")->final_chorus, "full-voice belting with backing responses");
}

// Covers the separate routes to true: blank text, a guitar profile, the signature of the resolved
// style, and guitar words in the text itself. "Funk" and "Ska" have no guitar profile, so they
// depend on the signature route, while the two German guitar texts depend on the word route.
TEST(GuitarOrientation, FollowsProfilesSignaturesAndWords) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"", true},  {"   ", true},
      {"Heavy Metal", true},                 // guitar profile
      {"Funk", true},       {"Ska", true},   // only through their signatures
      {"Funeral Doom", true}, {"Grindcore", true}, {"Indie Pop", true}, {"Reggae", true},
      {"Dream Pop", false},                  // "shimmering guitar textures" is a passing texture
      {"Pop", false},       {"Disco", false}, {"Techno", false}, {"Synthwave", false},
      {"Afrobeats", false}, {"Latin", false}, {"Choir", false},
      {"Sanfte Akustikgitarre am Lagerfeuer", true},  // words in the text itself
      {"Ballade mit E-Gitarren-Solo", true},
      {"Klavierballade", false},
  };
  for (const auto& [style, expected] : cases) EXPECT_EQ(is_guitar_oriented_style(style), expected) << style;
}

// The bare word "guitar" is not enough. "clipped rhythm guitar" and "guitar skank" count as parts,
// but "guitar textures" and "guitar licks" do not. "cleaner guitars" and "guitar riffing" guard
// against matching just the beginning of a longer word, and the doubled blanks show that spacing
// does not matter.
TEST(GuitarOrientation, SignatureMustNameARealGuitarPart) {
  EXPECT_TRUE(signature_names_guitar_part("tight grooves, clipped rhythm guitar, slap bass"));
  EXPECT_TRUE(signature_names_guitar_part("mid-gain tube-amp guitars"));
  EXPECT_TRUE(signature_names_guitar_part("raw  abrasive  guitars"));
  EXPECT_TRUE(signature_names_guitar_part("bright Guitar-Led hooks"));
  EXPECT_TRUE(signature_names_guitar_part("offbeat guitar skank"));
  EXPECT_FALSE(signature_names_guitar_part("shimmering guitar textures"));
  EXPECT_FALSE(signature_names_guitar_part("bright guitar licks"));
  EXPECT_FALSE(signature_names_guitar_part("cleaner guitars"));
  EXPECT_FALSE(signature_names_guitar_part("guitar riffing"));
}

// Several replacements contain the word they replace, so a second pass over the output could
// double it: "mezzo" becomes "mezzo voice", which must not grow to "mezzo voice voice".
// "high-tenor" has to be taken as one unit, or the "tenor" inside it would be replaced again.
TEST(AdaptVocalGender, ReplacesRegisterWordsOnceWithoutDoubling) {
  struct Case {
    std::string text;
    std::string gender;
    std::string expected;
  };
  // "female-fronted male choir" shows that both gender words move to the chosen side, giving
  // "male-fronted male choir" for a male voice. The gender argument itself is compared without
  // regard to case, as "FEMALE" shows.
  const std::vector<Case> cases = {
      {"clear agile high-tenor melodic singing", "female",
       "clear agile bright upper-register female voice melodic singing"},
      {"clear agile high-tenor melodic singing", "male",
       "clear agile high-tenor male voice melodic singing"},
      {"dramatic controlled high tenor over strings", "male",
       "dramatic controlled high-tenor male voice over strings"},
      {"Tenor lines and BARITONE verses", "male", "male tenor lines and lower-register male voice verses"},
      {"tenor lines and baritone verses", "female",
       "upper-register female voice lines and lower-register female voice verses"},
      {"mezzo warmth", "male", "lower-register male voice warmth"},
      {"mezzo warmth", "female", "mezzo voice warmth"},
      {"female-fronted male choir", "male", "male-fronted male choir"},
      {"female-fronted male choir", "FEMALE", "female-fronted female choir"},
      // Text that already carries its adaptation stays as it is.
      {"high-tenor male voice and male tenor", "male", "high-tenor male voice and male tenor"},
      {"mezzo voice", "female", "mezzo voice"},
      // Words that only contain a register word are not touched.
      {"tenors, baritones, intenorate", "female", "tenors, baritones, intenorate"},
  };
  for (const Case& c : cases) EXPECT_EQ(adapt_vocal_gender(c.text, c.gender), c.expected) << c.text;
}

// A hyphen ends a word, so "house-voice" counts, but the plural "voices" does not because only
// whole listed words match. "Stimmung" (mood) must not be taken for "Stimme" (voice).
TEST(MentionsSinging, WholeWordsInEnglishAndGerman) {
  EXPECT_TRUE(mentions_singing("Techno with VOCALS"));
  EXPECT_TRUE(mentions_singing("Ambient mit Gesang"));
  EXPECT_TRUE(mentions_singing("Trance, weibliche Gesangsstimme"));
  EXPECT_TRUE(mentions_singing("house-voice"));
  EXPECT_FALSE(mentions_singing("Techno mit Stimmung"));
  EXPECT_FALSE(mentions_singing("Ambient voices"));
  EXPECT_FALSE(mentions_singing(""));
}

}  // namespace
}  // namespace studio
