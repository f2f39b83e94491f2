/*
 * Holds the preset spellings and finds the one that belongs to a catalogue key. The lookup
 * normalises each name in turn and compares the result with the key, so no second table of keys
 * has to be kept in step with the names.
 */
#include "style/presets.h"

#include "style/catalogue.h"

namespace studio {

// Ten catalogue keys have no preset, among them "melodic death metal" and "hip hop", hence 108
// names for 118 keys. Keep the extent equal to the number of names: too many fail to compile, but
// too few leave empty views at the end without any error.
const std::array<std::string_view, 108> STYLE_PRESET_NAMES = {
    // Metal
    "Heavy Metal", "Thrash Metal", "Death Metal", "Old School Death Metal", "Black Metal", "Atmospheric Black Metal",
    "Doom Metal", "Funeral Doom", "Sludge Metal", "Stoner Metal", "Power Metal", "Progressive Metal", "Groove Metal",
    "Metalcore", "Deathcore", "Djent", "Industrial Metal", "Gothic Metal", "Nu Metal", "Folk / Viking Metal",
    "Post-Metal", "Grindcore", "Speed Metal", "Avant-Garde Metal",
    // Rock and punk
    "Classic Rock", "Hard Rock", "Alternative Rock", "Indie Rock", "Grunge", "Post-Rock", "Garage Rock", "Punk Rock",
    "Hardcore Punk", "Post-Punk", "Pop Punk", "Gothic Rock",
    // Pop
    "Pop", "Indie Pop", "Synthpop", "Synthwave", "Dream Pop", "Dreamy Indie Pop", "Electropop", "Dance Pop", "Disco",
    "Acoustic Pop", "Baroque Pop", "Chill Pop",
    // Hip-hop and R&B
    "Old School Hip-Hop", "Boom Bap", "Trap", "Conscious Rap", "Jazz Rap", "R&B", "Neo-Soul", "Funk", "Soul",
    "Reggaeton", "Afrobeats",
    // Electronic
    "Techno", "Melodic Techno", "House", "Deep House", "Trance", "Progressive House", "Drum & Bass", "Liquid DnB",
    "Dubstep", "Ambient", "Dark Electronic", "IDM", "Breakbeat", "Downtempo",
    // Jazz and blues
    "Jazz", "Smooth Jazz", "Bebop", "Jazz Fusion", "Big Band", "Delta Blues", "Electric Blues", "Swing",
    // Folk and country
    "Folk", "Irish Folk", "Celtic Folk", "Americana", "Country", "Bluegrass", "Outlaw Country", "Reggae", "Ska",
    "Latin",
    // Classical and film
    "Orchestral", "Epic Cinematic", "Dark Cinematic", "Fantasy Soundtrack", "Horror Score", "Piano Solo",
    "Neo-Classical", "Chamber Music", "Choir",
    // World and experimental
    "World Music", "Mediterranean", "Experimental", "Industrial", "Noise Rock", "Post-Industrial", "Minimal",
    "New Age",
};

// `key` must already be in catalogue form: "r b" finds "R&B", while "R&B" itself finds nothing.
// The returned view points at a string literal and stays valid for the whole run.
std::string_view preset_name_for_key(std::string_view key) {
  if (key.empty()) return {};
  for (const std::string_view name : STYLE_PRESET_NAMES) {
    if (normalize_style_name(name) == key) return name;
  }
  return {};
}

}  // namespace studio
