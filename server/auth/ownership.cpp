/*
 * Looks up a single row by id with the owner condition in the same WHERE clause, so one query
 * settles both existence and ownership.
 */
#include "auth/ownership.h"

namespace studio {

std::string_view table_name(OwnedTable table) {
  switch (table) {
    case OwnedTable::voices: return "voices";
    case OwnedTable::takes: return "takes";
    case OwnedTable::tasks: return "tasks";
    case OwnedTable::songs: return "songs";
    case OwnedTable::albums: return "albums";
    case OwnedTable::style_favorites: return "style_favorites";
  }
  return "";
}

std::optional<Row> find_owned_row(Db& db, OwnedTable table, std::string_view id, std::string_view columns) {
  // Placeholders can stand only for values, so table and columns are joined as text and the id is
  // bound.
  const std::string sql = "SELECT " + std::string(columns) + " FROM " + std::string(table_name(table)) +
                          " WHERE id = ? AND " + std::string(OWNED_BY_CURRENT_PROFILE);
  return db.query_one(sql, {id});
}

}  // namespace studio
