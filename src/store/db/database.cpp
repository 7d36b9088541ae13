#include "store/db/database.h"

#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <thread>


namespace {

// SQLite's memory statistics put one process-wide lock around every allocation, and a schema
// parse (which every unit of work's fresh connection makes) allocates thousands of times:
// threads then queue on that lock. Nothing reads the statistics, so they are off before SQLite
// starts in this process (the setting is refused once SQLite has started).
[[maybe_unused]] const bool sqlite_memory_statistics_off = [] {
  sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
  return true;
}();

}  // namespace

namespace korv {

namespace {

// The write-ahead log may keep this many bytes between checkpoints that restart it (SQLite's
// own automatic checkpoint comes at about this size); the last close empties it.
constexpr const char* JOURNAL_SIZE_LIMIT_PRAGMA = "PRAGMA journal_size_limit = 4194304";

[[noreturn]] void throw_sqlite(int code, const std::string& message) {
  const int primary = code & 0xFF;
  switch (primary) {
    case SQLITE_CONSTRAINT:
      throw SqliteIntegrityError(code, message);
    case SQLITE_MISUSE:
    case SQLITE_RANGE:
      throw SqliteProgrammingError(code, message);
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
    case SQLITE_INTERNAL:
      throw SqliteError(code, message);
    default:
      throw SqliteOperationalError(code, message);
  }
}

[[noreturn]] void throw_from(sqlite3* db, int code) {
  throw_sqlite(sqlite3_extended_errcode(db) ? sqlite3_extended_errcode(db) : code, sqlite3_errmsg(db));
}

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// The first keyword of a statement, past white space and comments.
std::string leading_keyword(std::string_view sql) {
  std::size_t i = 0;
  while (i < sql.size()) {
    if (std::isspace(static_cast<unsigned char>(sql[i]))) {
      ++i;
    } else if (sql.substr(i, 2) == "--") {
      while (i < sql.size() && sql[i] != '\n') ++i;
    } else if (sql.substr(i, 2) == "/*") {
      const auto end = sql.find("*/", i + 2);
      i = end == std::string_view::npos ? sql.size() : end + 2;
    } else {
      break;
    }
  }
  std::size_t j = i;
  while (j < sql.size() && std::isalpha(static_cast<unsigned char>(sql[j]))) ++j;
  std::string word = lower(sql.substr(i, j - i));
  return word;
}

bool is_data_changing(std::string_view sql) {
  const std::string word = leading_keyword(sql);
  return word == "insert" || word == "update" || word == "delete" || word == "replace";
}

void bind_all(sqlite3* db, sqlite3_stmt* stmt, const SqlParams& params) {
  const int expected = sqlite3_bind_parameter_count(stmt);
  if (expected != static_cast<int>(params.size())) {
    throw SqliteProgrammingError(SQLITE_RANGE, "Incorrect number of bindings supplied. The current statement uses " +
                                                   std::to_string(expected) + ", and there are " +
                                                   std::to_string(params.size()) + " supplied.");
  }
  for (std::size_t i = 0; i < params.size(); ++i) {
    const int index = static_cast<int>(i) + 1;
    int rc = SQLITE_OK;
    const auto& v = params[i].storage();
    if (std::holds_alternative<std::monostate>(v)) {
      rc = sqlite3_bind_null(stmt, index);
    } else if (const auto* n = std::get_if<std::int64_t>(&v)) {
      rc = sqlite3_bind_int64(stmt, index, *n);
    } else if (const auto* d = std::get_if<double>(&v)) {
      rc = sqlite3_bind_double(stmt, index, *d);
    } else if (const auto* s = std::get_if<std::string>(&v)) {
      rc = sqlite3_bind_text64(stmt, index, s->data(), s->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    } else if (const auto* b = std::get_if<SqlBlob>(&v)) {
      rc = sqlite3_bind_blob64(stmt, index, b->bytes.data(), b->bytes.size(), SQLITE_TRANSIENT);
    }
    if (rc != SQLITE_OK) throw_from(db, rc);
  }
}

SqlValue column_value(sqlite3_stmt* stmt, int i) {
  switch (sqlite3_column_type(stmt, i)) {
    case SQLITE_INTEGER:
      return SqlValue(static_cast<long long>(sqlite3_column_int64(stmt, i)));
    case SQLITE_FLOAT:
      return SqlValue(sqlite3_column_double(stmt, i));
    case SQLITE_TEXT: {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
      return SqlValue(std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt, i))));
    }
    case SQLITE_BLOB: {
      const auto* data = static_cast<const char*>(sqlite3_column_blob(stmt, i));
      return SqlValue(SqlBlob{std::string(data ? data : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt, i)))});
    }
    default:
      return SqlValue();
  }
}

struct Statement {
  sqlite3_stmt* stmt = nullptr;
  ~Statement() { sqlite3_finalize(stmt); }
};

}  // namespace

// ---- errors ----

bool is_sqlite_busy_error(const std::exception& error) {
  if (dynamic_cast<const SqliteOperationalError*>(&error) == nullptr) return false;
  const std::string message = lower(error.what());
  return message.find("locked") != std::string::npos || message.find("busy") != std::string::npos;
}

bool is_sqlite_busy_error(const std::exception_ptr& error) {
  try {
    if (error) std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return is_sqlite_busy_error(e);
  } catch (...) {
  }
  return false;
}

void sleep_for_retry(std::chrono::duration<double> d) {
  std::this_thread::sleep_for(std::chrono::duration_cast<std::chrono::microseconds>(d));
}

// ---- values ----

std::int64_t SqlValue::as_int() const {
  if (const auto* n = std::get_if<std::int64_t>(&v_)) return *n;
  if (const auto* d = std::get_if<double>(&v_)) return static_cast<std::int64_t>(*d);
  if (const auto* s = std::get_if<std::string>(&v_)) {
    try {
      return std::stoll(*s);
    } catch (...) {
      return 0;
    }
  }
  return 0;
}

double SqlValue::as_real() const {
  if (const auto* d = std::get_if<double>(&v_)) return *d;
  if (const auto* n = std::get_if<std::int64_t>(&v_)) return static_cast<double>(*n);
  if (const auto* s = std::get_if<std::string>(&v_)) {
    try {
      return std::stod(*s);
    } catch (...) {
      return 0;
    }
  }
  return 0;
}

std::string SqlValue::as_text() const {
  if (const auto* s = std::get_if<std::string>(&v_)) return *s;
  if (const auto* n = std::get_if<std::int64_t>(&v_)) return std::to_string(*n);
  if (const auto* d = std::get_if<double>(&v_)) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.15g", *d);
    std::string out = buffer;
    if (out.find_first_of(".eEn") == std::string::npos) out += ".0";
    return out;
  }
  if (const auto* b = std::get_if<SqlBlob>(&v_)) return b->bytes;
  return {};
}

std::optional<std::int64_t> SqlValue::as_optional_int() const {
  if (is_null()) return std::nullopt;
  return as_int();
}

std::optional<std::string> SqlValue::as_optional_text() const {
  if (is_null()) return std::nullopt;
  return as_text();
}

const SqlValue& Row::operator[](std::string_view name) const {
  const auto& cols = *columns_;
  for (std::size_t i = 0; i < cols.size(); ++i)
    if (cols[i] == name) return values_[i];
  throw std::out_of_range("no column named " + std::string(name));
}

bool Row::has(std::string_view name) const {
  return std::find(columns_->begin(), columns_->end(), name) != columns_->end();
}

// ---- connection ----

RetryingConnection::RetryingConnection(const std::filesystem::path& path, const RetryPolicy& policy)
    : policy_(policy) {
  const int rc = sqlite3_open_v2(path.c_str(), &db_,
                                 SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    const std::string message = db_ ? sqlite3_errmsg(db_) : "unable to open database file";
    sqlite3_close_v2(db_);
    db_ = nullptr;
    throw_sqlite(rc, message);
  }
  sqlite3_extended_result_codes(db_, 1);
  sqlite3_busy_timeout(db_, policy_.busy_timeout_ms);
  // Every unit of work closes its connection, and the last close of the process checkpoints the
  // write-ahead log. Removing the log then, for the next unit to create it and its index again,
  // costs a new inode each time; leaving it unchecked instead makes every next first connection
  // read the whole log back to rebuild its index. So the log stays as a file, emptied at that
  // last close (journal_size_limit), and the next unit finds it empty.
  int persist = 1;
  sqlite3_file_control(db_, "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
  sqlite3_exec(db_, JOURNAL_SIZE_LIMIT_PRAGMA, nullptr, nullptr, nullptr);
}

RetryingConnection::~RetryingConnection() {
  if (db_) sqlite3_close_v2(db_);
}

RetryingConnection::RetryingConnection(RetryingConnection&& other) noexcept
    : db_(other.db_), policy_(other.policy_), admission_ticket_(std::move(other.admission_ticket_)) {
  other.db_ = nullptr;
}

bool RetryingConnection::in_transaction() const { return db_ && sqlite3_get_autocommit(db_) == 0; }

Cursor RetryingConnection::execute_once(std::string_view sql, const SqlParams& params, bool& began) {
  if (!began && !in_transaction() && is_data_changing(sql)) {
    // Deferred: takes no lock until the statement itself writes.
    if (const int rc = sqlite3_exec(db_, "BEGIN", nullptr, nullptr, nullptr); rc != SQLITE_OK) throw_from(db_, rc);
    began = true;
  }
  Statement st;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &st.stmt, &tail);
  if (rc != SQLITE_OK) throw_from(db_, rc);
  if (st.stmt == nullptr) return Cursor({}, -1, sqlite3_last_insert_rowid(db_));
  // The text need not end in NUL (a view into a larger buffer): measure the rest, never strlen it.
  const std::string_view rest = tail ? sql.substr(static_cast<std::size_t>(tail - sql.data())) : std::string_view();
  if (rest.find_first_not_of(" \t\r\n;") != std::string_view::npos)
    throw SqliteProgrammingError(SQLITE_MISUSE, "You can only execute one statement at a time.");
  bind_all(db_, st.stmt, params);
  auto columns = std::make_shared<std::vector<std::string>>();
  const int ncol = sqlite3_column_count(st.stmt);
  for (int i = 0; i < ncol; ++i) columns->emplace_back(sqlite3_column_name(st.stmt, i));
  std::vector<Row> rows;
  const bool readonly = sqlite3_stmt_readonly(st.stmt) != 0;
  while (true) {
    rc = sqlite3_step(st.stmt);
    if (rc == SQLITE_ROW) {
      std::vector<SqlValue> values;
      values.reserve(static_cast<std::size_t>(ncol));
      for (int i = 0; i < ncol; ++i) values.push_back(column_value(st.stmt, i));
      rows.emplace_back(columns, std::move(values));
    } else if (rc == SQLITE_DONE) {
      break;
    } else {
      throw_from(db_, rc);
    }
  }
  const std::int64_t changed = readonly ? -1 : sqlite3_changes64(db_);
  return Cursor(std::move(rows), changed, sqlite3_last_insert_rowid(db_));
}

Cursor RetryingConnection::execute(std::string_view sql, const SqlParams& params) {
  bool began = false;
  return retry_sqlite_busy_operation([&] { return execute_once(sql, params, began); }, policy_);
}

Cursor RetryingConnection::executemany(std::string_view sql, const std::vector<SqlParams>& param_lists) {
  bool began = false;
  // The lists already run stay done: a retry resumes at the one that failed busy (which had no
  // effect), so no row is written twice.
  std::size_t next = 0;
  std::int64_t total = 0;
  return retry_sqlite_busy_operation(
      [&] {
        for (; next < param_lists.size(); ++next) {
          const Cursor c = execute_once(sql, param_lists[next], began);
          if (c.rowcount() > 0) total += c.rowcount();
        }
        return Cursor({}, total, sqlite3_last_insert_rowid(db_));
      },
      policy_);
}

void RetryingConnection::executescript(std::string_view sql) {
  if (in_transaction()) commit();
  const std::string script(sql);
  char* error = nullptr;
  const int rc = sqlite3_exec(db_, script.c_str(), nullptr, nullptr, &error);
  if (rc != SQLITE_OK) {
    const std::string message = error ? error : sqlite3_errstr(rc);
    sqlite3_free(error);
    throw_sqlite(sqlite3_extended_errcode(db_), message);
  }
}

void RetryingConnection::commit() {
  if (!in_transaction()) return;
  retry_sqlite_busy_operation(
      [&] {
        if (const int rc = sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr); rc != SQLITE_OK) throw_from(db_, rc);
        return 0;
      },
      policy_);
}

void RetryingConnection::rollback() {
  if (!in_transaction()) return;
  if (const int rc = sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr); rc != SQLITE_OK) throw_from(db_, rc);
}

void RetryingConnection::begin_immediate() {
  if (in_transaction()) return;
  retry_sqlite_busy_operation(
      [&] {
        if (const int rc = sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr); rc != SQLITE_OK)
          throw_from(db_, rc);
        return 0;
      },
      policy_);
}

// ---- the store file ----

RetryingConnection LocalDatabase::open() const {
  std::shared_ptr<void> ticket = admission_ ? admission_->admit() : nullptr;
  RetryingConnection conn(path_, policy_);
  conn.hold_admission(std::move(ticket));
  conn.execute("PRAGMA foreign_keys = ON");
  conn.execute("PRAGMA busy_timeout = " + std::to_string(policy_.busy_timeout_ms));
  return conn;
}

}  // namespace korv
