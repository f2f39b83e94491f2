#pragma once
// Style favourites: named music-style descriptions that a profile keeps for the creation view, at
// most five per profile, and favourites learned from a library song (the song's prompt, with a
// link to the song so that generation can use its audio as a style reference).
//
// Names are unique per profile without regard to ASCII letter case. Every write that tests a name
// or the limit does so inside one immediate write transaction, so two concurrent saves can never
// both pass the limit or both take a name. The test is written out in SQL rather than left to the
// table's UNIQUE constraint, which does not hold for the ownerless rows (owner_user_id NULL) of a
// studio that has no profile yet.

#include "core/config.h"

#include <cstddef>
#include <string>
#include <string_view>

namespace studio {

class Router;

inline constexpr std::size_t MAX_STYLE_FAVORITES = 5;
inline constexpr std::size_t MAX_FAVORITE_NAME_CHARS = 80;

// The style preset stored with a learned favourite: the catalogue key that `prompt` names, in the
// spelling of the matching preset when there is one ("r b" gives "R&B"), else with every run of
// letters capitalised ("melodic death metal" gives "Melodic Death Metal"); "" when the prompt names
// no style.
std::string learned_style_preset(std::string_view prompt);

// The name of a favourite learned from the song titled `title`: "Lernprofil – <title>", cut to 80
// characters.
std::string learned_favorite_name(std::string_view title);

// Every run of letters with its first letter in upper case and the rest in lower case
// ("hip-hop" gives "Hip-Hop"). Only ASCII letters change case; other characters continue a run.
std::string capitalize_letter_runs(std::string_view text);

// GET/POST /api/style-favorites, PUT/DELETE /api/style-favorites/{favorite_id} and
// POST /api/library/{song_id}/learn.
void register_style_favorite_routes(Router& router, const Config& config);

}  // namespace studio
