#pragma once
// The library database: one short-lived SQLite connection per use, never shared or pooled.
//
//   // A scope that writes: BEGIN IMMEDIATE at once, so that a read-then-write scope never fails on
//   // the lock upgrade; commit() makes it durable, anything else rolls it back.
//   with_db(config.db_path, ctx, [&](Db& db) {
//     db.execute("UPDATE songs SET favorite = ? WHERE id = ?", {true, song_id});
//   });
//
//   // A scope that only reads: no transaction, every statement stands alone.
//   Db db = Db::read(config.db_path, ctx);
//   for (const Row& row : db.query("SELECT id, title, favorite FROM songs WHERE kind = ?", {"song"})) {
//     use(row.text("title"), row.integer("favorite") != 0);
//   }
//
// Every connection waits up to 5 s for a lock held by another connection (SQLite's own default is
// not to wait at all) and knows the SQL function current_user_id(), which answers the profile id of
// the RequestContext the scope was opened with, or NULL. Values reach SQL only as bound parameters.
// Failures of SQLite (a constraint, a lock that stayed busy, a broken file) are thrown as DbError
// carrying SQLite's message; so are mistakes in using this API (an unknown column, a wrong type).

#include "core/request_context.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

struct sqlite3;

namespace studio {

struct DbError : std::runtime_error {
  // `code` is SQLite's extended result code, or 0 for a mistake in using this API; `os_error` the
  // system error number beneath a failed file operation (ENOSPC below SQLITE_FULL, EDQUOT below
  // an SQLITE_IOERR_WRITE), or 0.
  DbError(const std::string& message, int result_code = 0, int os_error = 0)
      : std::runtime_error(message), code(result_code), system_errno(os_error) {}
  int code;
  int system_errno;
  // The primary result code (SQLITE_BUSY, SQLITE_CONSTRAINT, ...), for callers that turn a known
  // failure into an answer, such as a duplicate name into 409.
  int primary_code() const { return code & 0xff; }
};

// One SQL value: NULL, INTEGER, REAL or TEXT. Used for bound parameters and for the columns of a
// Row. Converts implicitly from the C++ types feature code holds; booleans become 0/1 and an empty
// optional becomes NULL.
class DbValue {
 public:
  using Variant = std::variant<std::nullptr_t, std::int64_t, double, std::string>;

  DbValue() : value_(nullptr) {}
  DbValue(std::nullptr_t) : value_(nullptr) {}
  DbValue(std::nullopt_t) : value_(nullptr) {}
  DbValue(bool flag) : value_(std::int64_t{flag ? 1 : 0}) {}
  DbValue(int number) : value_(std::int64_t{number}) {}
  DbValue(long number) : value_(std::int64_t{number}) {}
  DbValue(long long number) : value_(std::int64_t{number}) {}
  DbValue(unsigned number) : value_(std::int64_t{number}) {}
  // Sizes and counts; none the database holds comes near the int64 limit.
  DbValue(unsigned long number) : value_(static_cast<std::int64_t>(number)) {}
  DbValue(unsigned long long number) : value_(static_cast<std::int64_t>(number)) {}
  DbValue(double number) : value_(number) {}
  DbValue(std::string text) : value_(std::move(text)) {}
  DbValue(std::string_view text) : value_(std::string(text)) {}
  DbValue(const char* text) : value_(std::string(text)) {}
  template <typename T>
  DbValue(const std::optional<T>& maybe) : DbValue(maybe ? DbValue(*maybe) : DbValue()) {}

  bool is_null() const { return std::holds_alternative<std::nullptr_t>(value_); }
  const Variant& get() const { return value_; }
  bool operator==(const DbValue&) const = default;

 private:
  Variant value_;
};

using DbParams = std::vector<DbValue>;

// One result row, read by column name (as the SELECT names it, so alias computed columns). The
// typed readers throw DbError for an unknown name, for NULL (use the optional_ readers for nullable
// columns) and for a value of another type; real() also accepts an INTEGER value.
class Row {
 public:
  Row(std::shared_ptr<const std::vector<std::string>> columns, std::vector<DbValue> values);

  std::string text(std::string_view column) const;
  std::int64_t integer(std::string_view column) const;
  double real(std::string_view column) const;
  std::optional<std::string> optional_text(std::string_view column) const;
  std::optional<std::int64_t> optional_integer(std::string_view column) const;
  std::optional<double> optional_real(std::string_view column) const;
  bool is_null(std::string_view column) const;
  bool has(std::string_view column) const;
  const DbValue& value(std::string_view column) const;

  const std::vector<std::string>& columns() const { return *columns_; }
  const std::vector<DbValue>& values() const { return values_; }

 private:
  std::shared_ptr<const std::vector<std::string>> columns_;
  std::vector<DbValue> values_;
};

// Prepares SQLite for the server; call once at start, before any connection exists. Memory
// statistics go off: with them every allocation of every connection takes one global mutex, on
// which all request threads then queue.
void init_database_library();

enum class DbMode {
  read,   // no transaction; the connection refuses to write (PRAGMA query_only)
  write,  // BEGIN IMMEDIATE at open; commit() or roll back
};

// A scoped connection. Opening it connects, sets the busy time-out and registers current_user_id();
// a write scope then takes the write lock (waiting for it up to the busy time-out). The destructor
// rolls back whatever a write scope did not commit (the exception path) and always closes the
// connection. Neither copyable nor movable: the connection's current_user_id() points into it.
class Db {
 public:
  static constexpr int BUSY_TIMEOUT_MS = 5000;

  Db(const std::filesystem::path& db_path, const RequestContext& context, DbMode mode);
  ~Db();
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  static Db read(const std::filesystem::path& db_path, const RequestContext& context) {
    return Db(db_path, context, DbMode::read);
  }
  static Db write(const std::filesystem::path& db_path, const RequestContext& context) {
    return Db(db_path, context, DbMode::write);
  }

  // Runs one statement with `params` bound to its "?" placeholders (their count must match) and
  // returns every row it yields.
  std::vector<Row> query(std::string_view sql, const DbParams& params = {});

  // Runs one statement like query(), handing each row to `visit` as soon as SQLite yields it instead
  // of collecting them all: for results too large to hold twice (a whole library).
  void each(std::string_view sql, const DbParams& params, const std::function<void(const Row&)>& visit);

  // The first row, or nothing when the statement yields none.
  std::optional<Row> query_one(std::string_view sql, const DbParams& params = {});

  // Runs one statement and returns the number of rows it inserted, changed or deleted (0 for
  // statements that change no rows, such as CREATE TABLE).
  std::int64_t execute(std::string_view sql, const DbParams& params = {});

  // Commits a write scope; afterwards the scope refuses further statements. A no-op for a read scope.
  // Throws DbError when the commit fails, in which case the destructor rolls back.
  void commit();

  DbMode mode() const { return mode_; }

  // The raw handle, for the rare need this wrapper does not cover.
  sqlite3* handle() const { return connection_; }

 private:
  void check_usable() const;
  // Hands every row to `visit` when it is given, else only runs the statement to its end.
  void run(std::string_view sql, const DbParams& params, const std::function<void(Row&&)>* visit);

  sqlite3* connection_ = nullptr;
  DbMode mode_;
  bool finished_ = false;
  int uncaught_at_open_ = 0;
  // Read by current_user_id() through the connection's user data; lives as long as the connection.
  std::optional<std::string> user_id_;
};

// Opens a write scope, runs `work(db)` and commits when it returns; an exception rolls back and
// propagates. Returns what `work` returns.
template <typename Work>
auto with_db(const std::filesystem::path& db_path, const RequestContext& context, Work&& work) {
  Db db(db_path, context, DbMode::write);
  if constexpr (std::is_void_v<std::invoke_result_t<Work&, Db&>>) {
    work(db);
    db.commit();
  } else {
    auto result = work(db);
    db.commit();
    return result;
  }
}

}  // namespace studio
