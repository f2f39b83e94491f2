#pragma once
// The library database's tables, created for a fresh database and migrated additively for an older
// one: no row is ever removed or rewritten, and added NOT NULL columns take their defaults.

#include "core/config.h"

#include <cstdint>
#include <filesystem>

namespace studio {

class Db;

// Creates every missing table and column of `db_path` (creating the file if needed) in one write
// transaction, so a failure leaves the database as it was. Running it again changes nothing.
// Throws DbError when the database cannot be opened or migrated.
void init_db(const std::filesystem::path& db_path);

// The same on an open write scope, for callers that combine it with further work in one transaction.
void migrate_schema(Db& db);

// Marks every task that a previous server process left queued, running or processing as failed
// (keeping an error text the task already holds) and returns how many it marked: such a job cannot
// be polled reliably after a restart, and an active task would block the next generation.
std::int64_t fail_unfinished_tasks(Db& db);

// The start-up step before the first request is answered: init_db and fail_unfinished_tasks in one
// write transaction on config.db_path. The data folder must exist (create_base_directories).
void startup(const Config& config);

}  // namespace studio
