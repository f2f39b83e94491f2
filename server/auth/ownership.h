#pragma once
// Rows of voices, takes, tasks, songs, albums and style favourites belong to the profile that made
// them. Every query on them carries the NULL-safe owner condition below, so a profile sees only its
// own rows, and without any profile only the ownerless rows exist. Another profile's row is
// answered like a missing one, never with a permission error.

#include "core/db.h"

#include <optional>
#include <string>
#include <string_view>

namespace studio {

// The condition to AND into every WHERE clause on an owned table.
inline constexpr std::string_view OWNED_BY_CURRENT_PROFILE = "owner_user_id IS current_user_id()";

enum class OwnedTable { voices, takes, tasks, songs, albums, style_favorites };

std::string_view table_name(OwnedTable table);

// The row `id` of `table` if it belongs to the current profile of `db`'s request, with the given
// column list (a fixed text of the caller, never outside input).
std::optional<Row> find_owned_row(Db& db, OwnedTable table, std::string_view id, std::string_view columns = "*");

}  // namespace studio
