/*
 * Checks the caption builder and the remaster caption against literal expected texts, from inputs
 * made by the real guidance builders or written by hand. Short requests pin the order and wording
 * of the pieces. The shortening tests instead stretch one piece, the reference or the brief, until
 * the caption lands exactly on 512 characters, then add one character and expect the next shorter
 * form. The free space is computed from the expected text, so a changed wording in the catalogue
 * or the guidance moves those lengths along with the literals. Inputs are local to each test, but
 * several tests change them in place from one check to the next.
 */
#include "caption/caption.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "caption/guidance.h"
#include "core/text.h"

namespace studio {
namespace {

// `count` copies of a multi-byte letter: every test text that sits at the limit is longer in bytes
// than in characters, so a byte count anywhere would show.
std::string letters(std::size_t count, std::string_view letter) {
  // The letter is appended as a whole string, so it may hold more than one character: 400 copies
  // of "ä " give 800 characters. A count of zero gives an empty string, which the brief loop
  // starting at length 0 relies on.
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += letter;
  return out;
}

std::string join(const std::vector<std::string>& pieces) {
  std::string out;
  // The separator depends on the text so far, not on the piece, so an empty piece after the first
  // still adds ". ". The room calculations need this: an empty placeholder already counts the two
  // characters that the real piece will bring. The parentheses matter too, because without them
  // the first piece would be lost, the text would stay empty and no piece would ever be added.
  for (const std::string& piece : pieces) out += (out.empty() ? "" : ". ") + piece;
  return out;
}

// The pieces that song generation passes for a request with these settings (no reference).
CaptionInputs song_inputs(const GuidanceSettings& settings, std::string raw_prompt) {
  // Both style pieces are always filled in, so the builder takes them as given, even when they are
  // empty. Tempo, reference and exclusion stay unset, and a test that wants them adds them
  // afterwards.
  CaptionInputs inputs;
  inputs.raw_prompt = std::move(raw_prompt);
  inputs.style_preset = settings.style_preset;
  inputs.performance = build_performance_guidance(settings);
  inputs.instruments = build_instrument_guidance(settings);
  inputs.vocal = build_vocal_guidance(settings);
  inputs.style_guitar = build_style_guitar_guidance(settings.style_preset, settings.guitar_drive,
                                                    settings.guitar_tone);
  inputs.style_vocal = build_style_vocal_guidance(settings.style_preset, settings.vocal_gender,
                                                  settings.vocal_style);
  inputs.vocal_gender = settings.vocal_gender;
  inputs.guitar_tone = settings.guitar_tone;
  // Tests that need the space, or the intro hint among the instruments, must clear this opening
  // again.
  inputs.opening = "full_power";
  return inputs;
}

GuidanceSettings with_style(std::string style_preset) {
  GuidanceSettings settings;
  // Everything else keeps the defaults of GuidanceSettings. The expected slider texts, such as
  // "Drums:65%; Bass:80%", come from those defaults, so changing one breaks the literals in many
  // tests here.
  settings.style_preset = std::move(style_preset);
  return settings;
}

TEST(MusicCaption, PiecesComeInTheirFixedOrder) {
  GuidanceSettings settings = with_style("Pop");
  settings.vocal_gender = "female";
  // The prompt starts with the chosen style's label. The lead already names the style, so the
  // expected brief begins after "Pop: ".
  CaptionInputs inputs = song_inputs(settings, "Pop: ein Lied über den Sommer am See");
  inputs.bpm = 120;
  inputs.opening = "intro";
  inputs.reference = "match the warm tape sound of the reference";
  inputs.exclusion = "autotune; spoken intro";
  EXPECT_EQ(
      build_music_generation_prompt(inputs),
      "Pop: memorable vocal hooks, clear verse-to-chorus lift and balanced contemporary "
      "production. "
      "Tempo: exactly 120 BPM, energetic steady pulse. "
      "match the warm tape sound of the reference. "
      "Short musical intro. "
      "Drums:65%; Bass:80% thick punchy bass, kick distinct; Percussion:30%; E-piano:off; user "
      "controls win. "
      "natural phrasing and expressive dynamics. "
      "female lead vocals: clear intimate conversational pop singing; German only. "
      "ein Lied über den Sommer am See. "
      "Avoid: autotune; spoken intro");

  // Without style vocals the vocal piece keeps its place between them and the brief.
  inputs.style_vocal = "";
  // Clearing three inputs at once also shows that an absent piece leaves no stray ". " behind: the
  // lead is followed directly by the opening.
  inputs.reference.clear();
  inputs.exclusion.clear();
  inputs.bpm.reset();
  EXPECT_EQ(
      build_music_generation_prompt(inputs),
      "Pop: memorable vocal hooks, clear verse-to-chorus lift and balanced contemporary "
      "production. Short musical intro. Drums:65%; Bass:80% thick punchy bass, kick distinct; "
      "Percussion:30%; E-piano:off; user controls win. natural phrasing and expressive "
      "dynamics. Vocals: female lead voice; German only; natural phrasing. ein Lied über den "
      "Sommer am See");
}

TEST(MusicCaption, GuitarStyleGetsGuitarCharacterAndOpeningReplacesIntroHint) {
  CaptionInputs inputs = song_inputs(with_style("Hard Rock"), "Ein Lied über Freiheit");
  // This opening states how the song begins, so the intro hint of the instrument text has to go.
  // With an empty opening the hint stays, as the Ska test shows with "organic intro".
  inputs.opening = "solo";
  const std::string caption = build_music_generation_prompt(inputs);
  EXPECT_LE(code_point_length(caption), ACE_CAPTION_MAX_CHARS);
  EXPECT_NE(caption.find("Open with instrumental solo"), std::string::npos) << caption;
  EXPECT_EQ(caption.find("organic intro"), std::string::npos) << caption;
  EXPECT_EQ(caption.find("guitar-bass intro"), std::string::npos) << caption;
  EXPECT_NE(caption.find("Guitar character: "), std::string::npos) << caption;
  EXPECT_NE(caption.find("Guitar:60%"), std::string::npos) << caption;
  EXPECT_TRUE(caption.ends_with("Ein Lied über Freiheit")) << caption;

  // Pop gets neither a guitar piece nor a guitar part among the instruments.
  const std::string pop = build_music_generation_prompt(song_inputs(with_style("Pop"), "Sommer"));
  EXPECT_EQ(pop.find("Guitar"), std::string::npos) << pop;
  EXPECT_NE(pop.find("Drums:65%; Bass:80% thick punchy bass, kick distinct; Percussion:30%; "
                     "E-piano:off; user controls win"),
            std::string::npos)
      << pop;
}

TEST(MusicCaption, FastTempoFollowsTheLeadAndRewordsSlowSignatures) {
  CaptionInputs inputs;
  inputs.style_preset = "Doom Metal";
  inputs.raw_prompt = "Kurz";
  // Empty is not the same as unset: an unset piece would be built for the style, and a vocal text
  // would then stand in the caption.
  inputs.style_guitar = "";
  inputs.style_vocal = "";
  inputs.bpm = 220;
  const std::string caption = build_music_generation_prompt(inputs);
  EXPECT_TRUE(caption.starts_with(
      "Doom Metal: fast crushing down-tuned riffs, heavy sustained power chords, deep bass and "
      "mournful leads. Tempo: 220 BPM, full-speed from bar one; no slow intro or half-time. "))
      << caption;

  // Below 160 BPM the signature keeps its words; each tempo band has its own wording.
  const std::vector<std::pair<int, std::string>> bands = {
      {159,
       "Doom Metal: slow crushing down-tuned riffs, heavy sustained power chords, deep bass and "
       "mournful leads. Tempo: 159 BPM, fast pulse from bar one; no slow intro; maintain speed. "},
      {144,
       "Doom Metal: slow crushing down-tuned riffs, heavy sustained power chords, deep bass and "
       "mournful leads. Tempo: exactly 144 BPM, energetic steady pulse. "},
      {81,
       "Doom Metal: slow crushing down-tuned riffs, heavy sustained power chords, deep bass and "
       "mournful leads. Tempo: exactly 81 BPM, steady mid-tempo pulse. "},
      {80,
       "Doom Metal: slow crushing down-tuned riffs, heavy sustained power chords, deep bass and "
       "mournful leads. Tempo: exactly 80 BPM, deliberately slow pulse. "},
  };
  // The inputs are reused and only the tempo changes. 80 and 81 lie on either side of a band edge,
  // so an off-by-one in that comparison fails here. Each expected start ends in ". ", which also
  // proves that nothing follows the tempo wording within its piece.
  for (const auto& [bpm, start] : bands) {
    inputs.bpm = bpm;
    EXPECT_TRUE(build_music_generation_prompt(inputs).starts_with(start)) << bpm;
  }
}

TEST(MusicCaption, LeadBriefAndSignatureLabel) {
  CaptionInputs inputs;
  // The signature's own genre label is not repeated after the chosen label.
  inputs.style_preset = "Folk / Viking Metal";
  inputs.style_vocal = "";
  // An empty guitar piece does not keep the guitar character out for this style: the expected text
  // still carries the generic one. The same empty piece with the prompt "Klavier" in the next test
  // adds nothing.
  inputs.style_guitar = "";
  // The label is written in lower case and followed by a dash. Both must go, so the comparison
  // ignores case and the brief starts at "with".
  inputs.raw_prompt = "folk / viking metal – with Nyckelharpa und Chören";
  EXPECT_EQ(
      build_music_generation_prompt(inputs),
      "Folk / Viking Metal: heavy amp-driven guitar riffs with modal fiddle and folk-pipe "
      "melodies. Guitar character: recorded guitar appropriate to the genre, natural pick attack "
      "and fret detail. with Nyckelharpa und Chören");
  // Without a preset the key found in the prompt becomes the label; the prompt stays the brief.
  inputs.style_preset.clear();
  // The hyphens in "Gothic-Metal-Duett" must not hide the style "Gothic Metal". As the label was
  // found rather than chosen, it is not cut out of the sentence, which would no longer read as
  // German.
  inputs.raw_prompt = "Ein Gothic-Metal-Duett über Nebel";
  EXPECT_EQ(build_music_generation_prompt(inputs),
            "Gothic Metal: heavy distorted guitars with dark keyboards. Guitar character: recorded "
            "guitar appropriate to the genre, natural pick attack and fret detail. Ein "
            "Gothic-Metal-Duett über Nebel");
  // A prompt that only repeats the style leaves no brief.
  inputs.style_preset = "Techno";
  // The surrounding spaces and the capitals are ignored in the comparison. The empty style pieces
  // set at the top still apply, and this style gets no generic guitar character, so the lead
  // stands alone without a trailing separator.
  inputs.raw_prompt = " TECHNO ";
  EXPECT_EQ(build_music_generation_prompt(inputs),
            "Techno: driving four-on-the-floor kick, evolving synth sequences, controlled bass and "
            "gradual builds");
}

TEST(MusicCaption, EmptyInputs) {
  // With nothing chosen, nothing rules out guitars, and the vocals stay generic.
  EXPECT_EQ(
      build_music_generation_prompt(CaptionInputs{}),
      "Guitar character: recorded guitar appropriate to the genre, natural pick attack and fret "
      "detail. male lead vocals: genre-fit phrasing, preserve voice tone, chorus genre-fit "
      "chorus, not generic pop");
  // The default inputs above leave both optional pieces unset, so the builder makes them itself.
  // Setting them to empty text switches them off, and a prompt without a known style gives no
  // lead, so only the brief is left.
  CaptionInputs none;
  none.style_guitar = "";
  none.style_vocal = "";
  none.raw_prompt = "Klavier";
  EXPECT_EQ(build_music_generation_prompt(none), "Klavier");
}

// The example case of the product description: a full-length description with every switch on.
TEST(MusicCaption, LongStoryWithMelodicDeathMetalFitsAndKeepsItsBeginning) {
  std::string story =
      "Eine Geschichte über einen Schmied, der nachts in der verlassenen Stadt seine letzte Klinge "
      "schmiedet und an seine Tochter denkt. ";
  while (code_point_length(story) < 512) story += "Funken fliegen über glühendes Eisen. ";
  // The loop adds whole sentences and may overshoot 512, so the story is cut afterwards to exactly
  // that length. The cut counts characters, since the text contains umlauts.
  story = cut_code_points(story, 512);
  const std::string caption =
      build_music_generation_prompt(song_inputs(with_style("Melodic Death Metal"), story));
  // The story loses its end, at a word boundary, while each slider keeps its number in the
  // shortened instrument text. The general vocal piece is missing because the style vocals take
  // its place.
  EXPECT_EQ(caption,
            "Melodic Death Metal: melodic tremolo riffs, harmonized minor-key leads, low chugs, "
            "double-kick drums. Full band from beat one. Drums:65%; Guitar:60% sat. "
            "rhythm/lead+solo; Bass:80% thick/punch; Percussion:30%; E-piano:off; controls win. "
            "Guitar character: amp/cab texture; riff doubles; gain saturated; pick/fret; solo; no "
            "MIDI. human timing variation. male-fronted harsh vocals: mid-low growls; German only. "
            "Eine Geschichte über einen Schmied, der nachts in der verlassenen Stadt seine letzte "
            "Klinge");
  EXPECT_LE(code_point_length(caption), ACE_CAPTION_MAX_CHARS);
}

// Steps 1 (style-vocal filler), 3 (performance), 6 (lead) and the reference's short form, each
// applied only once the caption would pass 512 characters. The reference is the knob.
TEST(MusicCaptionShortening, StylePerformanceLeadThenReferenceAtTheLimit) {
  GuidanceSettings settings = with_style("Pop");
  CaptionInputs inputs;
  inputs.style_preset = "Pop";
  inputs.raw_prompt =
      "Pop: Ein Sommerlied über Fähren, Möwen und Grüße vom Strand, die nie ankamen, weil die Post "
      "streikte";
  inputs.bpm = 100;
  inputs.instruments = build_instrument_guidance(settings);
  inputs.performance = "loose ensemble timing, warm room ambience, gentle swells";
  // The expected wording further down lacks "verse " and has a comma for the semicolon, which
  // makes it 6 characters shorter than this input. Sizing the reference by the input's own wording
  // would miss the limit by those 6 characters.
  inputs.style_vocal = "male lead vocals: verse raw cavernous growls; chorus rough snarled growls";

  const std::string lead =
      "Pop: memorable vocal hooks, clear verse-to-chorus lift and balanced "
      "contemporary production";
  const std::string short_lead = "Pop: memorable vocal hooks";
  const std::string performance = "loose ensemble timing, warm room ambience, gentle swells";
  const std::string short_performance = "loose ensemble timing, warm room";
  const std::string vocals = "male lead vocals: raw cavernous growls, chorus rough snarled growls";
  const std::string short_vocals = "male lead vocals: growls, snarled growls";
  // Builds the expected caption with the reference as a free slot. Passing an empty reference
  // keeps its separator, so 512 minus that length is exactly the space a reference can fill. The
  // brief ends at "Post" in each stage: 86 of its 95 characters after the label are kept, even
  // when the caption is not yet full.
  const auto caption = [&](const std::string& lead_piece, const std::string& reference,
                           const std::string& performance_piece, const std::string& vocal_piece) {
    return join(
        {lead_piece, "Tempo: exactly 100 BPM, steady mid-tempo pulse", reference,
         "Drums:65%; Bass:80% thick punchy bass, kick distinct; Percussion:30%; "
         "E-piano:off; user controls win",
         performance_piece, vocal_piece,
         "Ein Sommerlied über Fähren, Möwen und Grüße vom Strand, die nie ankamen, weil die "
         "Post"});
  };
  // One expected combination of forms. Each row of the table differs from the row before it in a
  // single field, so a failing stage points at one shortening step.
  struct Stage {
    std::string lead;
    std::string performance;
    std::string vocals;
  };
  const std::vector<Stage> stages = {{lead, performance, vocals},
                                     {lead, performance, short_vocals},
                                     {lead, short_performance, short_vocals},
                                     {short_lead, short_performance, short_vocals}};

  for (std::size_t k = 0; k < stages.size(); ++k) {
    const Stage& stage = stages[k];
    SCOPED_TRACE("stage " + std::to_string(k));
    // The reference length at which this stage's caption has exactly 512 characters.
    const std::size_t room =
        ACE_CAPTION_MAX_CHARS -
        code_point_length(caption(stage.lead, "", stage.performance, stage.vocals));
    // The rooms come out as 54, 81, 105 and 170. In the first stage the pieces and separators take
    // 458 characters, leaving 54; the shorter vocals then free 27, the shorter performance 24 and
    // the shorter lead 65.
    ASSERT_LE(room, 176u);

    inputs.reference = letters(room - 1, "ä");
    std::string result = build_music_generation_prompt(inputs);
    EXPECT_EQ(result, caption(stage.lead, inputs.reference, stage.performance, stage.vocals));
    EXPECT_EQ(code_point_length(result), 511u);

    inputs.reference = letters(room, "ä");
    result = build_music_generation_prompt(inputs);
    EXPECT_EQ(result, caption(stage.lead, inputs.reference, stage.performance, stage.vocals));
    EXPECT_EQ(code_point_length(result), 512u);
    // The comparison is strict because the brief brings two-byte letters of its own, on top of
    // those in the reference.
    EXPECT_GT(result.size(), 512u + room);  // bytes: every "ä" takes two

    // One character too many must trigger exactly the next step and no more. The reference itself
    // is still expected uncut, now with the following row's forms around it.
    inputs.reference = letters(room + 1, "ä");
    result = build_music_generation_prompt(inputs);
    if (k + 1 < stages.size()) {
      const Stage& next = stages[k + 1];
      EXPECT_EQ(result, caption(next.lead, inputs.reference, next.performance, next.vocals));
    } else {
      // No longer form of the other pieces is left to give up, so the reference is replaced. Its
      // short form is a fixed sentence of 120 characters that keeps nothing of the 171 letters
      // passed in.
      EXPECT_EQ(result,
                caption(short_lead,
                        "Audible reference throughout: match instrument/amp/synth, drums/bass, "
                        "effects, room, vocals, mix; new melody/arrangement",
                        short_performance, short_vocals));
    }
  }
}

// Steps 2 (vocal piece), 4 (guitar character, with its long-brief variant) and 5 (instruments).
// The user's brief is the knob.
TEST(MusicCaptionShortening, VocalGuitarThenInstrumentsAsTheBriefGrows) {
  GuidanceSettings settings = with_style("Ska");
  CaptionInputs inputs = song_inputs(settings, "");
  // Without an opening the intro hint stays in the instrument text, and no extra piece takes up
  // room.
  inputs.opening.clear();
  // Empty style vocals let the general vocal piece into the caption, which is the piece this test
  // wants to see dropped first.
  inputs.style_vocal = "";
  const std::string lead =
      "Ska: upbeat offbeat guitar skank, walking bass, punchy horn section and fast bouncy rhythm";
  const std::string instruments =
      "Drums:65%; Guitar:60% saturated separate rhythm/lead + solo; Bass:80% thick punchy bass, "
      "kick distinct; Percussion:30%; E-piano:off; no E-piano; organic intro; user controls win";
  const std::string short_instruments =
      "Drums:65%; Guitar:60% saturated separate rhythm/lead + solo; Bass:80% thick punchy bass; "
      "Percussion:30%; E-piano:off; no E-piano; organic intro; mix wins";
  const std::string guitar =
      "Guitar character: recorded guitar appropriate to the genre, natural pick attack and fret "
      "detail";
  const std::string vocal = "Vocals: male lead voice; German only; natural phrasing";
  const auto brief_of = [](std::size_t length) { return letters(length, "ß"); };
  const auto build = [&](std::size_t brief_length) {
    inputs.raw_prompt = brief_of(brief_length);
    return build_music_generation_prompt(inputs);
  };

  // At 100 BPM the vocal piece goes first, exactly when the caption would pass 512 characters.
  inputs.bpm = 100;
  const std::string slow = "Tempo: exactly 100 BPM, steady mid-tempo pulse";
  // The expected pieces with their separators take 496 characters, so the room is 16. A brief of
  // 17 makes 513, and the whole vocal piece goes rather than part of it.
  std::size_t room =
      ACE_CAPTION_MAX_CHARS - code_point_length(join({lead, slow, instruments, guitar,
                                                      "human timing variation", vocal, ""}));
  EXPECT_EQ(build(room), join({lead, slow, instruments, guitar, "human timing variation", vocal,
                               brief_of(room)}));
  EXPECT_EQ(code_point_length(build(room)), 512u);
  EXPECT_EQ(build(room + 1),
            join({lead, slow, instruments, guitar, "human timing variation", brief_of(room + 1)}));

  // At 150 BPM the vocal piece is gone from the start; the guitar character is next.
  inputs.bpm = 150;
  const std::string fast = "Tempo: 150 BPM, fast pulse from bar one; no slow intro; maintain speed";
  // With the longer tempo wording the caption would have 518 characters with the vocal piece and
  // no brief at all, so that piece cannot stay. Without it the pieces take 464, which leaves a
  // room of 48.
  room = ACE_CAPTION_MAX_CHARS -
         code_point_length(join({lead, fast, instruments, guitar, "human timing variation", ""}));
  // The next check uses a brief one character longer than the room, 49 here. It must stay within
  // 55, or the shorter guitar technique would be chosen and the expected text would be wrong.
  ASSERT_LE(room, 55u);
  EXPECT_EQ(code_point_length(build(room)), 512u);
  EXPECT_EQ(build(room + 1),
            join({lead, fast, instruments,
                  "Guitar character: high-gain; double-tracked rhythm; pick/fret; solo; no MIDI",
                  "human timing variation", brief_of(room + 1)}));
  // A brief over 55 characters asks for the shortest guitar technique.
  const std::string short_guitar =
      "Guitar character: high-gain; riff doubles; pick/fret; solo; no MIDI";
  // The choice depends on the length of the brief, not on need: with the longer technique this
  // caption would have 501 characters and would still fit.
  EXPECT_EQ(build(56),
            join({lead, fast, instruments, short_guitar, "human timing variation", brief_of(56)}));

  // The shortest guitar technique raises the room to 76. At 77 the instrument text gives way,
  // losing "kick distinct" and shortening its closing words, while the slider values stay.
  room = ACE_CAPTION_MAX_CHARS - code_point_length(join({lead, fast, instruments, short_guitar,
                                                         "human timing variation", ""}));
  EXPECT_EQ(code_point_length(build(room)), 512u);
  EXPECT_EQ(build(room + 1), join({lead, fast, short_instruments, short_guitar,
                                   "human timing variation", brief_of(room + 1)}));
}

// With a reference the last-resort forms follow one another as the brief grows.
TEST(MusicCaptionShortening, LastResortFormsInOrder) {
  CaptionInputs inputs = song_inputs(with_style("Melodic Death Metal"), "");
  inputs.opening.clear();
  inputs.reference =
      "reference sound must be clearly audible throughout: match instrument timbres, amp/cab and "
      "synth tones, drum/bass character, effects, room and mix; match vocal texture only where it "
      "does not conflict with the selected vocal delivery; compose a new melody and arrangement";

  // Each marker is the form one step leaves behind, in the order of the steps.
  const std::vector<std::string> markers = {
      "Audible reference throughout: match instrument/amp/synth, drums/bass, effects, room, "
      "vocals, "
      "mix; new melody/arrangement",
      "Drums:65%; Guitar:60% sat. rhythm/lead+solo; Bass:80% thick/punch; Percussion:30%; "
      "E-piano:off; controls win",
      "Guitar: amp/cab, high-gain, doubled riffs, pick detail; no MIDI",
      ". human timing. ",
      "Melodic Death Metal: tremolo riffs, harmonized minor-key leads. ",
      "male-fronted guttural growls; German only",
  };
  // The largest value of the type marks a step that has not been seen. It would pass a "greater
  // than" comparison, so the order check at the end cannot detect a missing step and each entry is
  // tested against it separately.
  constexpr std::size_t NEVER = std::string::npos;
  std::vector<std::size_t> first_needed_at(markers.size(), NEVER);
  for (std::size_t length = 0; length <= 92; ++length) {
    inputs.raw_prompt = letters(length, "ö");
    const std::string caption = build_music_generation_prompt(inputs);
    ASSERT_LE(code_point_length(caption), ACE_CAPTION_MAX_CHARS) << length;
    EXPECT_TRUE(caption.ends_with(inputs.raw_prompt)) << length;
    // Counts how many markers are present without a gap from the front. A marker found after the
    // first missing one means that a later step ran before an earlier one, which the next loop
    // reports.
    std::size_t steps = 0;
    while (steps < markers.size() && caption.find(markers[steps]) != std::string::npos) ++steps;
    for (std::size_t later = steps; later < markers.size(); ++later) {
      EXPECT_EQ(caption.find(markers[later]), std::string::npos)
          << "step out of order at " << length;
    }
    for (std::size_t k = 0; k < steps; ++k) {
      // Only the first length is kept. The lengths rise through the loop, so this is the shortest
      // brief that needs the step.
      if (first_needed_at[k] == NEVER) first_needed_at[k] = length;
    }
  }
  // Every step was needed at some length of the brief, the later ones only for longer briefs.
  for (std::size_t k = 0; k < markers.size(); ++k) EXPECT_NE(first_needed_at[k], NEVER) << k;
  // Starts at 2, so the first two steps are not compared with each other and may both be needed at
  // the same length, even with an empty brief.
  for (std::size_t k = 2; k < markers.size(); ++k) {
    EXPECT_GT(first_needed_at[k], first_needed_at[k - 1]) << k;
  }

  // With a tempo as well, even the shortest forms leave little room: the brief keeps its
  // beginning, cut at a word, instead of the song being refused.
  inputs.bpm = 100;
  inputs.raw_prompt =
      "Grabräuber im Nebel über dem Moor, Laternen flackern, und niemand weiß, wer "
      "zuerst gerufen hat";
  const std::string caption = build_music_generation_prompt(inputs);
  EXPECT_TRUE(
      caption.ends_with("male-fronted guttural growls; German only. Grabräuber im Nebel über "
                        "dem Moor, Laternen"))
      << caption;
  EXPECT_LE(code_point_length(caption), ACE_CAPTION_MAX_CHARS);
  // The next word would not have fitted.
  EXPECT_GT(code_point_length(caption + " flackern"), ACE_CAPTION_MAX_CHARS);
}

TEST(MusicCaptionShortening, DropsTheShortGuitarPieceLastRatherThanRefuseTheSong) {
  // Once refused with the caption limit error: a style reference, a guitar style and a fast tempo.
  CaptionInputs inputs = song_inputs(with_style("Melodic Death Metal"), "");
  // With these settings the shortest forms add up to 518 characters, 6 over the limit, before
  // there is any brief. Dropping the guitar piece of 63 and its separator brings the caption to
  // 453.
  inputs.bpm = 150;
  inputs.opening = "no_intro";
  inputs.reference = "reference sound must be clearly audible throughout, match the mix";
  std::string caption = build_music_generation_prompt(inputs);
  EXPECT_LE(code_point_length(caption), ACE_CAPTION_MAX_CHARS);
  EXPECT_TRUE(caption.starts_with("Melodic Death Metal: tremolo riffs, harmonized minor-key leads. Tempo: 150 BPM"))
      << caption;
  EXPECT_NE(caption.find("Audible reference throughout"), std::string::npos) << caption;
  EXPECT_NE(caption.find("No intro; main section first"), std::string::npos) << caption;
  EXPECT_EQ(caption.find("Guitar: amp/cab"), std::string::npos) << caption;
  EXPECT_NE(caption.find("Guitar:60%"), std::string::npos) << "the guitar slider stays" << caption;

  // The brief gets the room the guitar piece leaves.
  inputs.raw_prompt = "Ein Wal singt unter dem Packeis";
  caption = build_music_generation_prompt(inputs);
  EXPECT_TRUE(caption.ends_with(". Ein Wal singt unter dem Packeis")) << caption;
  EXPECT_EQ(caption.find("Guitar: amp/cab"), std::string::npos) << caption;

  // One opening less and the short guitar piece fits.
  inputs.raw_prompt.clear();
  // This opening's text is 19 characters instead of 28, which turns 518 into 509. The guitar piece
  // must then stay, so it is dropped only when really needed.
  inputs.opening = "intro";
  caption = build_music_generation_prompt(inputs);
  EXPECT_LE(code_point_length(caption), ACE_CAPTION_MAX_CHARS);
  EXPECT_NE(caption.find("Guitar: amp/cab, high-gain, doubled riffs, pick detail; no MIDI"), std::string::npos)
      << caption;
}

TEST(MusicCaption, ExclusionIsAppendedWholeOrNotAtAll) {
  CaptionInputs inputs;
  inputs.style_preset = "Pop";
  inputs.style_vocal = "";
  inputs.raw_prompt = "Sommer";
  // Cut to 54 characters at a word: "crackle" is followed by ";" as the 55th character.
  inputs.exclusion =
      "  unwanted background hiss, hum, static, digital crackle; auto-tune on every "
      "word ";
  const std::string lead =
      "Pop: memorable vocal hooks, clear verse-to-chorus lift and balanced contemporary production";
  EXPECT_EQ(build_music_generation_prompt(inputs),
            lead + ". Sommer. Avoid: unwanted background hiss, hum, static, digital");

  // A reference sized so that the exclusion fits exactly, then by one character too few.
  inputs.exclusion = "autotune";
  inputs.bpm = 100;
  inputs.performance = "natural phrasing and expressive dynamics";
  inputs.instruments = build_instrument_guidance(with_style("Pop"));
  inputs.raw_prompt = letters(90, "ö");
  const auto caption = [&](const std::string& reference) {
    return join({lead, "Tempo: exactly 100 BPM, steady mid-tempo pulse", reference,
                 "Drums:65%; Bass:80% thick punchy bass, kick distinct; Percussion:30%; "
                 "E-piano:off; user controls win",
                 "natural phrasing and expressive dynamics", letters(90, "ö")});
  };
  // The pieces with an empty reference take 377 characters and the exclusion with its separator
  // and label 17, so the room is 118.
  const std::size_t room = ACE_CAPTION_MAX_CHARS - code_point_length(caption("")) -
                           code_point_length(". Avoid: autotune");
  ASSERT_LE(room, 176u);
  inputs.reference = letters(room, "é");
  EXPECT_EQ(build_music_generation_prompt(inputs), caption(inputs.reference) + ". Avoid: autotune");
  // One letter more drops the exclusion entirely. No other piece is shortened to make space for
  // it, although the caption without it has only 496 characters.
  inputs.reference = letters(room + 1, "é");
  EXPECT_EQ(build_music_generation_prompt(inputs), caption(inputs.reference));
}

TEST(MusicCaption, MaximalSettingsStayWithinTheLimit) {
  GuidanceSettings settings = with_style(
      "Old School Death Metal aus dem Süden mit Orgel, Chören und Blechbläsern über alles");
  // The description has no space to cut at, so the later search for "ÜÜÜ" shows that a brief made
  // of one endless word still keeps its beginning.
  settings.description = letters(512, "Ü");
  settings.drums_presence = settings.guitar_drive = settings.bass_presence = 100;
  settings.percussion_presence = settings.epiano_presence = 100;
  settings.guitar_tone = "analog_fuzz";
  settings.guitar_role = "riffs_and_leads";
  settings.band_feel = "live";
  CaptionInputs inputs = song_inputs(settings, settings.description);
  inputs.bpm = 300;
  inputs.opening = "intro";
  // The exclusion is a single word longer than a whole caption, so it must not push the result
  // over the limit.
  inputs.exclusion = letters(600, "x");
  const std::string caption = build_music_generation_prompt(inputs);
  EXPECT_LE(code_point_length(caption), ACE_CAPTION_MAX_CHARS);
  EXPECT_TRUE(caption.starts_with("Old School Death Metal aus dem Süden")) << caption;
  EXPECT_NE(caption.find("Tempo: 300 BPM"), std::string::npos) << caption;
  EXPECT_NE(caption.find("ÜÜÜ"), std::string::npos) << caption;
}

TEST(RemasterCaption, GuidanceByStrengthAndNeverOverTheLimit) {
  const std::string faithful =
      "Faithful remaster of the same song: preserve melody, chords, lyrics, section order, tempo, "
      "key "
      "and genre; refine timing nuance, instrument separation, tone, balance, punch and clarity; "
      "no "
      "new intro or re-composition";
  const std::string close =
      "Close reinterpretation of the same song: retain its melody, lyrics, chords, structure, "
      "tempo "
      "and genre; make only controlled improvements to performance details, instrument balance, "
      "clarity and dynamics";
  // The caption already ends in a full stop, and the expected text has just one before the
  // guidance. The next line gives the same joint without a stop in the input, at a strength just
  // below the 0.86 threshold.
  EXPECT_EQ(build_remaster_caption("Pop: hooks.", 0.86), "Pop: hooks. " + faithful);
  EXPECT_EQ(build_remaster_caption("Pop: hooks", 0.8599), "Pop: hooks. " + close);
  // Strengths outside 0 to 1 are clamped rather than refused: 7.0 acts as 1 and -1.0 as 0. A
  // caption of spaces counts as empty, so the guidance then stands without a leading separator.
  EXPECT_EQ(build_remaster_caption("Pop", 7.0), "Pop. " + faithful);
  EXPECT_EQ(build_remaster_caption("Pop", -1.0), "Pop. " + close);
  EXPECT_EQ(build_remaster_caption("  ", 1.0), faithful);

  for (const double strength : {0.0, 0.35, 1.0}) {
    // The input has 804 characters, so it has to be shortened at each strength. The guidance must
    // survive whole at the end, which means the cut falls on the caption alone.
    const std::string caption = build_remaster_caption(letters(400, "ä ") + "Ende", strength);
    EXPECT_LE(code_point_length(caption), ACE_CAPTION_MAX_CHARS) << strength;
    EXPECT_TRUE(caption.ends_with(strength >= 0.86 ? faithful : close));
  }
}

}  // namespace
}  // namespace studio
