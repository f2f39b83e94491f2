#pragma once
// Direct access to a test server's library file, for fixtures that only the server itself (or an
// older release) could have written, and for checking what a route stored.

#include <filesystem>
#include <string>

namespace studio::testing {

// `text` as an SQL string literal, quotes doubled: for fixtures built as SQL text.
std::string sql_text(const std::string& text);

// Runs SQL against the library file; a failure fails the current test with SQLite's message.
void run_sql(const std::filesystem::path& db_path, const std::string& sql);

// The first column of the first row as text, "<no row>" when there is none, "<null>" for NULL.
std::string query_text(const std::filesystem::path& db_path, const std::string& sql);

}  // namespace studio::testing
