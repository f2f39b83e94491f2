#pragma once
// The lyric writer: turns a music prompt (and optionally a draft) into reviewed, singable lyrics
// through two or three passes of the engine's language model. POST /api/lyrics uses the whole
// pipeline; song generation uses the creation and the review pass on their own.
//
//   first pass   create: the creation brief to /v1/create_sample (120 s, temperature 0.72)
//                refine: the user's draft to /format_input (90 s, temperature 0.55)
//   check        the draft must be singable (has_singable_lyric_content)
//   review       the editor's prompt and the draft to /format_input (120 s, temperature 0.35); it is
//                mandatory: a draft is never handed out unreviewed
//   repair       only when the reviewed text still has objective defects (lyric_quality_issues):
//                one more /format_input call (120 s, temperature 0.25) that names them; a repair
//                that fails or keeps a defect ends the request, no lyrics are returned
//   tags         genre delivery tags, then natural delivery tags, on the section headers
//   check        the tagged text must still be singable
//
// Failures are ApiErrors with the German texts users see. Engine failures of the first pass are
// passed on as the engine client reports them (503 unreachable, 502 otherwise); those of the
// review pass are wrapped into its own 502 text, except an error the engine reports inside a
// well-formed answer, which keeps the engine client's text.

#include "clients/ace_client.h"
#include "lyrics/lyric_prompts.h"

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

namespace studio {

inline constexpr std::chrono::milliseconds LYRICS_REFINE_TIMEOUT{90000};
inline constexpr std::chrono::milliseconds LYRICS_CREATE_TIMEOUT{120000};
inline constexpr std::chrono::milliseconds LYRICS_REVIEW_TIMEOUT{120000};

inline constexpr std::string_view CREATE_SAMPLE_MISSING_TEXT =
    "Deine ACE-Step-API unterstützt /v1/create_sample noch nicht. Bitte ACE-Step aktualisieren und ZivurErored "
    "danach vollständig neu starten.";
inline constexpr std::string_view DRAFT_NOT_SINGABLE_TEXT =
    "ACE-Step hat keinen singbaren Songtext geliefert. Es kamen nur leere Abschnitte oder "
    "Regie-/Instrumentenhinweise zurück. Bitte versuche es erneut oder ergänze ein konkretes Thema.";
inline constexpr std::string_view TAGGED_NOT_SINGABLE_TEXT =
    "Der geprüfte Songtext enthält nach der Genreformatierung keine ausreichenden Gesangszeilen.";
inline constexpr std::string_view REVIEW_FAILED_TEXT =
    "Der zweite Qualitätscheck des Songtexts ist fehlgeschlagen. Ein ungeprüfter Text wurde nicht übernommen. "
    "ACE-Step: ";
inline constexpr std::string_view REVIEW_NOT_SINGABLE_TEXT =
    "Der zweite Qualitätscheck hat keinen vollständigen, singbaren Songtext zurückgegeben. Bitte erneut versuchen "
    "oder das Thema konkretisieren.";
inline constexpr std::string_view REPAIR_FAILED_TEXT = "Der abschließende Songtext-Prüfschritt ist fehlgeschlagen: ";
inline constexpr std::string_view REPAIR_KEPT_DEFECT_TEXT =
    "Der Songtext hat die abschließende Bedeutungs- und Wiederholungsprüfung nicht bestanden. Es wurde kein "
    "ungeprüfter Text übernommen.";

// `raw` with prompt, style preset, title and theme trimmed and the language normalised
// (normalize_lyrics_language); gender and vocal style are taken as they are.
LyricsBrief make_lyrics_brief(LyricsBrief raw);

struct WrittenLyrics {
  std::string lyrics;  // reviewed and tagged
  std::string action;  // "created" or "refined"
  // The engine's suggestions from the first pass: an object {"bpm", "key_scale", "time_signature",
  // "duration"}, each as the engine sent it or null ("keyscale" and "timesignature" are read too).
  std::shared_ptr<const nlohmann::ordered_json> suggestions;
};

// The whole pipeline: refine `draft` when it is not blank, create new lyrics otherwise.
WrittenLyrics write_lyrics(const AceClient& engine, const LyricsBrief& brief, std::string_view draft);

// The whole pipeline from the creation brief. A 404 of the engine for /v1/create_sample is answered
// with 503 CREATE_SAMPLE_MISSING_TEXT.
WrittenLyrics create_lyrics(const AceClient& engine, const LyricsBrief& brief);

// The whole pipeline from the user's `draft`, which is sent as it is; a theme is added to the
// prompt as the required story subject.
WrittenLyrics refine_lyrics(const AceClient& engine, const LyricsBrief& brief, std::string_view draft);

// The review pass with its single repair on `draft` (which should be singable); the reviewed text,
// trimmed and without tags.
std::string review_lyrics(const AceClient& engine, const LyricsBrief& brief, std::string_view draft);

// The genre delivery tags for the brief's style (preset, else prompt), gender and vocal style, then
// the natural delivery tags.
std::string apply_lyric_tags(std::string_view lyrics, const LyricsBrief& brief);

}  // namespace studio
