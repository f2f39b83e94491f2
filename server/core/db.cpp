/*
 * Runs SQL over a SQLite connection that belongs to one scope and returns results as rows holding
 * their own copies of the values. Queries, row visits, counted writes, the commit and the
 * constructor's opening statement all pass through Db::run, which prepares a single statement,
 * binds its parameters and steps it to the end. In a write scope the constructor opens a
 * transaction, commit() ends it and sets finished_, and the destructor rolls back a transaction
 * still open. SQLite failures and misuse of the interface both surface as DbError.
 */
#include "core/db.h"

#include "core/log.h"

#include <sqlite3.h>

#include <climits>
#include <exception>

namespace studio {
namespace {

// current_user_id(): the profile id held by the scope that opened this connection, or NULL.
void current_user_id_function(sqlite3_context* context, int /*argc*/, sqlite3_value** /*argv*/) {
  // The user data is the address of the Db's user_id_ member, so the id is read at each call.
  // SQLITE_TRANSIENT makes SQLite take its own copy of the text.
  const auto* user_id = static_cast<const std::optional<std::string>*>(sqlite3_user_data(context));
  if (user_id != nullptr && user_id->has_value()) {
    sqlite3_result_text64(context, (*user_id)->data(), (*user_id)->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  } else {
    sqlite3_result_null(context);
  }
}

// Reads the connection's most recent error, so call it before anything else uses that connection,
// including finalizing the statement or closing.
DbError error_of(sqlite3* connection) {
  return DbError(sqlite3_errmsg(connection), sqlite3_extended_errcode(connection), sqlite3_system_errno(connection));
}

// Finalizes the statement on every way out of Db::run, including an exception thrown by a bind or
// by the row visitor.
struct StatementCloser {
  void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementCloser>;

// A comment or an extra semicolon is not blank: "SELECT 1; " leaves only a space and passes,
// "SELECT 1;;" leaves ";" and is refused.
bool only_blanks(const char* text) {
  for (; *text != '\0'; ++text) {
    if (*text != ' ' && *text != '\t' && *text != '\n' && *text != '\r') return false;
  }
  return true;
}

// `index` counts from 1, as SQLite numbers its parameters. Text is bound with its explicit length,
// so it needs no terminator.
void bind(sqlite3* connection, sqlite3_stmt* statement, int index, const DbValue& value) {
  int rc = SQLITE_OK;
  const auto& held = value.get();
  if (std::holds_alternative<std::nullptr_t>(held)) {
    rc = sqlite3_bind_null(statement, index);
  } else if (const auto* number = std::get_if<std::int64_t>(&held)) {
    rc = sqlite3_bind_int64(statement, index, *number);
  } else if (const auto* real = std::get_if<double>(&held)) {
    rc = sqlite3_bind_double(statement, index, *real);
  } else {
    // The parameter vector outlives the statement, so SQLite may use the text without a copy.
    const auto& text = std::get<std::string>(held);
    rc = sqlite3_bind_text64(statement, index, text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8);
  }
  if (rc != SQLITE_OK) throw error_of(connection);
}

DbValue column_value(sqlite3_stmt* statement, int column) {
  switch (sqlite3_column_type(statement, column)) {
    case SQLITE_INTEGER:
      return DbValue(static_cast<std::int64_t>(sqlite3_column_int64(statement, column)));
    case SQLITE_FLOAT:
      return DbValue(sqlite3_column_double(statement, column));
    case SQLITE_TEXT:
    case SQLITE_BLOB: {
      // SQLite returns a null pointer for a zero-length blob, which becomes an empty string and
      // not NULL. The bytes are copied because the pointer holds only until the next step or
      // finalize.
      const auto* bytes = static_cast<const char*>(sqlite3_column_blob(statement, column));
      const int size = sqlite3_column_bytes(statement, column);
      return DbValue(bytes == nullptr ? std::string() : std::string(bytes, static_cast<std::size_t>(size)));
    }
    default:
      return DbValue();
  }
}

}  // namespace

// Names and values are parallel: values[i] belongs to columns[i]. All rows of one result share a
// single name list, which stays alive as long as one of them does.
Row::Row(std::shared_ptr<const std::vector<std::string>> columns, std::vector<DbValue> values)
    : columns_(std::move(columns)), values_(std::move(values)) {}

bool Row::has(std::string_view column) const {
  for (const auto& name : *columns_) {
    if (name == column) return true;
  }
  return false;
}

// Compares names exactly, case included, and the first match wins: with two columns both named
// "id", only the left one can be reached by name. The reference points into this row and must not
// outlive it.
const DbValue& Row::value(std::string_view column) const {
  for (std::size_t i = 0; i < columns_->size(); ++i) {
    if ((*columns_)[i] == column) return values_[i];
  }
  throw DbError("the result has no column named '" + std::string(column) + "'");
}

bool Row::is_null(std::string_view column) const { return value(column).is_null(); }

// Only SQL NULL gives an empty optional; an unknown column throws from value(). Numbers are not
// converted to text, while a BLOB reads as text because column_value stores both as strings.
std::optional<std::string> Row::optional_text(std::string_view column) const {
  const auto& held = value(column).get();
  if (std::holds_alternative<std::nullptr_t>(held)) return std::nullopt;
  if (const auto* text = std::get_if<std::string>(&held)) return *text;
  throw DbError("column '" + std::string(column) + "' does not hold text");
}

// No conversion from REAL: a stored 3.0 arrives as a double and throws, even though it is whole.
std::optional<std::int64_t> Row::optional_integer(std::string_view column) const {
  const auto& held = value(column).get();
  if (std::holds_alternative<std::nullptr_t>(held)) return std::nullopt;
  if (const auto* number = std::get_if<std::int64_t>(&held)) return *number;
  throw DbError("column '" + std::string(column) + "' does not hold an integer");
}

std::optional<double> Row::optional_real(std::string_view column) const {
  const auto& held = value(column).get();
  if (std::holds_alternative<std::nullptr_t>(held)) return std::nullopt;
  if (const auto* real = std::get_if<double>(&held)) return *real;
  // A REAL column stores whole numbers written by expressions (SUM, literals) as INTEGER.
  if (const auto* number = std::get_if<std::int64_t>(&held)) return static_cast<double>(*number);
  throw DbError("column '" + std::string(column) + "' does not hold a number");
}

namespace {
// Turns the optional readers into the strict ones: they have already thrown for an unknown name or
// a wrong type, so NULL is the one case left here.
template <typename T>
T not_null(std::optional<T> maybe, std::string_view column) {
  if (!maybe) throw DbError("column '" + std::string(column) + "' is NULL");
  return std::move(*maybe);
}
}  // namespace

std::string Row::text(std::string_view column) const { return not_null(optional_text(column), column); }
std::int64_t Row::integer(std::string_view column) const { return not_null(optional_integer(column), column); }
double Row::real(std::string_view column) const { return not_null(optional_real(column), column); }

void init_database_library() {
  // Only possible before sqlite3_initialize(); a later call changes nothing, which is harmless.
  sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
  sqlite3_initialize();
}

Db::Db(const std::filesystem::path& db_path, const RequestContext& context, DbMode mode)
    : mode_(mode), uncaught_at_open_(std::uncaught_exceptions()), user_id_(context.user_id) {
  // Each scope owns its connection alone, so SQLite's per-connection mutex is not needed.
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
  const int rc = sqlite3_open_v2(db_path.c_str(), &connection_, flags, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still yields a handle that carries the message; without one, the text
    // comes from the result code. It is copied before the close frees the handle.
    const std::string message = connection_ != nullptr ? sqlite3_errmsg(connection_) : sqlite3_errstr(rc);
    sqlite3_close_v2(connection_);
    connection_ = nullptr;
    throw DbError(message + " (" + db_path.string() + ")", rc);
  }
  try {
    sqlite3_extended_result_codes(connection_, 1);
    // Must precede the opening statement below, so that BEGIN IMMEDIATE already waits for a busy
    // lock.
    sqlite3_busy_timeout(connection_, BUSY_TIMEOUT_MS);
    // INNOCUOUS keeps the function usable in views and triggers when trusted_schema is off; it is not
    // DETERMINISTIC, since its answer changes from connection to connection.
    if (sqlite3_create_function_v2(connection_, "current_user_id", 0, SQLITE_UTF8 | SQLITE_INNOCUOUS, &user_id_,
                                   current_user_id_function, nullptr, nullptr, nullptr) != SQLITE_OK) {
      throw error_of(connection_);
    }
    // A write scope takes the write lock at once: a deferred transaction that reads first would fail
    // at once with SQLITE_BUSY on the upgrade when another writer got in between, busy time-out or not.
    run(mode == DbMode::write ? "BEGIN IMMEDIATE" : "PRAGMA query_only = ON", {}, nullptr);
  } catch (...) {
    // A constructor that throws never gets its destructor run, so the connection has to be closed
    // here.
    sqlite3_close_v2(connection_);
    throw;
  }
}

Db::~Db() {
  // Autocommit is 0 only while a transaction is open. After a commit, or when SQLite itself rolled
  // back on an error, there is nothing left to undo.
  if (mode_ == DbMode::write && sqlite3_get_autocommit(connection_) == 0) {
    // Compares with the count taken at opening, so a scope used inside a destructor during
    // unwinding is judged correctly: opened at 1 and ended at 1 is a normal end, opened at 0 and
    // ended at 1 is an exception passing through.
    const bool unwinding = std::uncaught_exceptions() > uncaught_at_open_;
    if (!unwinding && !finished_ && sqlite3_total_changes64(connection_) > 0) {
      log_warning("Datenbank: Ein Schreibvorgang endete ohne commit(); seine Änderungen wurden verworfen.");
    }
    sqlite3_exec(connection_, "ROLLBACK", nullptr, nullptr, nullptr);
  }
  sqlite3_close_v2(connection_);
}

// Only a write scope can get here with finished_ set, since commit() returns early for a read
// scope.
void Db::check_usable() const {
  if (finished_) throw DbError("the database scope has already been committed");
}

void Db::run(std::string_view sql, const DbParams& params, const std::function<void(Row&&)>* visit) {
  check_usable();
  if (sql.size() > static_cast<std::size_t>(INT_MAX)) throw DbError("statement too long");
  sqlite3_stmt* raw = nullptr;
  const char* tail = nullptr;
  // The length is passed explicitly because a string_view need not end in a zero byte; it is an
  // int, hence the size check above.
  if (sqlite3_prepare_v2(connection_, sql.data(), static_cast<int>(sql.size()), &raw, &tail) != SQLITE_OK) {
    throw error_of(connection_);
  }
  const Statement statement(raw);
  // SQLite reports success but yields no statement for text that is empty or holds only blanks or
  // comments.
  if (!statement) throw DbError("empty statement");
  // prepare compiles only the first statement; a silently ignored second one would be a bug.
  const std::string rest(tail, static_cast<std::size_t>(sql.data() + sql.size() - tail));
  if (!only_blanks(rest.c_str())) throw DbError("one statement per call: " + std::string(sql));

  // SQLite would treat an unbound placeholder as NULL without complaint. Two "?" with one value
  // therefore throw here instead of comparing against NULL.
  const int expected = sqlite3_bind_parameter_count(statement.get());
  if (static_cast<std::size_t>(expected) != params.size()) {
    throw DbError("statement expects " + std::to_string(expected) + " parameters, got " +
                  std::to_string(params.size()) + ": " + std::string(sql));
  }
  for (std::size_t i = 0; i < params.size(); ++i) {
    bind(connection_, statement.get(), static_cast<int>(i + 1), params[i]);
  }

  std::shared_ptr<std::vector<std::string>> names;
  const int column_count = sqlite3_column_count(statement.get());
  if (visit != nullptr) {
    names = std::make_shared<std::vector<std::string>>();
    for (int c = 0; c < column_count; ++c) names->emplace_back(sqlite3_column_name(statement.get(), c));
  }
  while (true) {
    const int rc = sqlite3_step(statement.get());
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) throw error_of(connection_);
    // Rows nobody asked for are still stepped over, so a statement that yields some runs to
    // completion.
    if (visit == nullptr) continue;
    std::vector<DbValue> values;
    values.reserve(static_cast<std::size_t>(column_count));
    for (int c = 0; c < column_count; ++c) values.push_back(column_value(statement.get(), c));
    (*visit)(Row(names, std::move(values)));
  }
}

std::vector<Row> Db::query(std::string_view sql, const DbParams& params) {
  std::vector<Row> rows;
  const std::function<void(Row&&)> collect = [&rows](Row&& row) { rows.push_back(std::move(row)); };
  run(sql, params, &collect);
  return rows;
}

// The row exists only during the call to `visit`, so keep a copy, not a reference. The statement
// is still open meanwhile; an exception from `visit` ends the run and propagates.
void Db::each(std::string_view sql, const DbParams& params, const std::function<void(const Row&)>& visit) {
  const std::function<void(Row&&)> hand_on = [&visit](Row&& row) { visit(row); };
  run(sql, params, &hand_on);
}

// Fetches the whole result before taking the first row, so add LIMIT 1 where many rows could
// match.
std::optional<Row> Db::query_one(std::string_view sql, const DbParams& params) {
  std::vector<Row> rows = query(sql, params);
  if (rows.empty()) return std::nullopt;
  return std::move(rows.front());
}

std::int64_t Db::execute(std::string_view sql, const DbParams& params) {
  // The running total shows whether this statement changed anything. After an UPDATE of 3 rows, a
  // CREATE TABLE leaves the total as it was and gives 0, not the stale 3.
  const auto total_before = sqlite3_total_changes64(connection_);
  run(sql, params, nullptr);
  // sqlite3_changes keeps the count of the last INSERT/UPDATE/DELETE, even across later DDL.
  return sqlite3_total_changes64(connection_) == total_before ? 0 : sqlite3_changes64(connection_);
}

void Db::commit() {
  if (mode_ == DbMode::read) return;
  run("COMMIT", {}, nullptr);
  // Set only after COMMIT succeeded: run() refuses a finished scope, and a failed commit must
  // leave the flag false. A second commit() on a write scope therefore throws.
  finished_ = true;
}

}  // namespace studio
