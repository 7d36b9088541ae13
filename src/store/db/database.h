#pragma once
// The one way every process opens the store file: `LocalDatabase` hands out short units of work,
// each on its own `RetryingConnection`, which absorbs short writer contention between processes
// with a bounded retry.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

struct sqlite3;

namespace korv {

inline constexpr int SQLITE_BUSY_TIMEOUT_MS = 5000;
inline constexpr int SQLITE_LOCK_RETRY_ATTEMPTS = 6;
inline constexpr double SQLITE_LOCK_RETRY_INITIAL_SECONDS = 0.05;

// ---- errors -------------------------------------------------------------------------------
// SQLite's own errors, by class: operational conditions (busy, locked, I/O, a missing table,
// syntax) apart from constraint violations and misuse, because callers branch on the class.
class SqliteError : public std::runtime_error {
 public:
  SqliteError(int code, const std::string& message) : std::runtime_error(message), code_(code) {}
  int code() const { return code_; }  // extended result code
 private:
  int code_;
};
class SqliteOperationalError : public SqliteError {
 public:
  using SqliteError::SqliteError;
};
class SqliteIntegrityError : public SqliteError {
 public:
  using SqliteError::SqliteError;
};
class SqliteProgrammingError : public SqliteError {
 public:
  using SqliteError::SqliteError;
};

// True for an operational error whose lower-cased message contains "locked" or "busy".
bool is_sqlite_busy_error(const std::exception& error);
bool is_sqlite_busy_error(const std::exception_ptr& error);

// ---- values and rows ------------------------------------------------------------------------
struct SqlBlob {
  std::string bytes;
  bool operator==(const SqlBlob&) const = default;
};

class SqlValue {
 public:
  using Storage = std::variant<std::monostate, std::int64_t, double, std::string, SqlBlob>;
  SqlValue() = default;
  SqlValue(std::nullptr_t) {}
  SqlValue(std::nullopt_t) {}
  SqlValue(bool v) : v_(std::int64_t{v ? 1 : 0}) {}
  SqlValue(int v) : v_(std::int64_t{v}) {}
  SqlValue(long v) : v_(std::int64_t{v}) {}
  SqlValue(long long v) : v_(std::int64_t{v}) {}
  SqlValue(unsigned v) : v_(std::int64_t{v}) {}
  SqlValue(unsigned long v) : v_(static_cast<std::int64_t>(v)) {}
  SqlValue(double v) : v_(v) {}
  SqlValue(const char* v) : v_(std::string(v)) {}
  SqlValue(std::string v) : v_(std::move(v)) {}
  SqlValue(std::string_view v) : v_(std::string(v)) {}
  SqlValue(SqlBlob v) : v_(std::move(v)) {}
  template <class T>
  SqlValue(const std::optional<T>& v) {
    if (v) *this = SqlValue(*v);
  }

  bool is_null() const { return std::holds_alternative<std::monostate>(v_); }
  bool is_int() const { return std::holds_alternative<std::int64_t>(v_); }
  bool is_real() const { return std::holds_alternative<double>(v_); }
  bool is_text() const { return std::holds_alternative<std::string>(v_); }
  bool is_blob() const { return std::holds_alternative<SqlBlob>(v_); }
  const Storage& storage() const { return v_; }

  // Conversions in SQLite's spirit: integers and reals convert to each other and to text;
  // null gives 0 / "" (use the optional forms to tell null apart).
  std::int64_t as_int() const;
  double as_real() const;
  std::string as_text() const;
  std::optional<std::int64_t> as_optional_int() const;
  std::optional<std::string> as_optional_text() const;

  bool operator==(const SqlValue&) const = default;

 private:
  Storage v_;
};

using SqlParams = std::vector<SqlValue>;

// A result row, addressable by column position and by column name.
class Row {
 public:
  Row(std::shared_ptr<const std::vector<std::string>> columns, std::vector<SqlValue> values)
      : columns_(std::move(columns)), values_(std::move(values)) {}
  std::size_t size() const { return values_.size(); }
  const std::vector<std::string>& columns() const { return *columns_; }
  const std::vector<SqlValue>& values() const { return values_; }
  const SqlValue& operator[](std::size_t i) const { return values_.at(i); }
  // Throws std::out_of_range for a name the row does not have.
  const SqlValue& operator[](std::string_view name) const;
  bool has(std::string_view name) const;

  std::int64_t integer(std::string_view name) const { return (*this)[name].as_int(); }
  std::string text(std::string_view name) const { return (*this)[name].as_text(); }
  std::optional<std::string> optional_text(std::string_view name) const {
    return (*this)[name].as_optional_text();
  }
  std::optional<std::int64_t> optional_integer(std::string_view name) const {
    return (*this)[name].as_optional_int();
  }
  bool is_null(std::string_view name) const { return (*this)[name].is_null(); }

 private:
  std::shared_ptr<const std::vector<std::string>> columns_;
  std::vector<SqlValue> values_;
};

// The rows of one statement, stepped to the end inside `execute`.
class Cursor {
 public:
  Cursor() = default;
  Cursor(std::vector<Row> rows, std::int64_t rowcount, std::int64_t lastrowid)
      : rows_(std::move(rows)), rowcount_(rowcount), lastrowid_(lastrowid) {}
  std::optional<Row> fetchone() {
    if (next_ >= rows_.size()) return std::nullopt;
    return rows_[next_++];
  }
  std::vector<Row> fetchall() {
    std::vector<Row> rest(rows_.begin() + static_cast<std::ptrdiff_t>(next_), rows_.end());
    next_ = rows_.size();
    return rest;
  }
  const std::vector<Row>& rows() const { return rows_; }
  auto begin() const { return rows_.begin(); }
  auto end() const { return rows_.end(); }
  bool empty() const { return rows_.empty(); }
  // Rows changed by a data-changing statement (compare-and-set callers test it); -1 otherwise.
  std::int64_t rowcount() const { return rowcount_; }
  std::int64_t lastrowid() const { return lastrowid_; }

 private:
  std::vector<Row> rows_;
  std::size_t next_ = 0;
  std::int64_t rowcount_ = -1;
  std::int64_t lastrowid_ = 0;
};

// ---- retry ---------------------------------------------------------------------------------
struct RetryPolicy {
  int attempts = SQLITE_LOCK_RETRY_ATTEMPTS;
  std::chrono::duration<double> initial_sleep{SQLITE_LOCK_RETRY_INITIAL_SECONDS};
  int busy_timeout_ms = SQLITE_BUSY_TIMEOUT_MS;
  // Takes the place of the blocking sleep between tries when set, so a test can read the
  // schedule without waiting it out.
  std::function<void(std::chrono::duration<double>)> sleep;
};

// Runs `operation`, retrying while it fails busy: sleeps initial, 2x, 4x ... between tries and
// lets the last busy error, or any other error at once, propagate unchanged.
template <class F>
auto retry_sqlite_busy_operation(F&& operation, const RetryPolicy& policy = {}) -> decltype(operation());

void sleep_for_retry(std::chrono::duration<double> d);

template <class F>
auto retry_sqlite_busy_operation(F&& operation, const RetryPolicy& policy) -> decltype(operation()) {
  for (int attempt = 0;; ++attempt) {
    try {
      return operation();
    } catch (const SqliteOperationalError& error) {
      if (!is_sqlite_busy_error(error) || attempt + 1 >= policy.attempts) throw;
      const auto pause = policy.initial_sleep * (1 << attempt);
      if (policy.sleep) {
        policy.sleep(pause);
      } else {
        sleep_for_retry(pause);
      }
    }
  }
}

// ---- connection ------------------------------------------------------------------------------
class RetryingConnection {
 public:
  RetryingConnection(const std::filesystem::path& path, const RetryPolicy& policy);
  ~RetryingConnection();
  RetryingConnection(const RetryingConnection&) = delete;
  RetryingConnection& operator=(const RetryingConnection&) = delete;
  RetryingConnection(RetryingConnection&& other) noexcept;
  RetryingConnection& operator=(RetryingConnection&&) = delete;

  // One statement with positional parameters, under the busy retry. A deferred transaction is
  // begun just before the first data-changing statement (INSERT, UPDATE, DELETE, REPLACE).
  Cursor execute(std::string_view sql, const SqlParams& params = {});
  // The same statement once per parameter list, the whole call under one retry budget; a retry
  // resumes at the list that failed busy, never repeating the ones already run.
  Cursor executemany(std::string_view sql, const std::vector<SqlParams>& param_lists);
  // A multi-statement script, without retry. Commits an open transaction first.
  void executescript(std::string_view sql);
  // Commits the open transaction, under the retry; nothing open is fine.
  void commit();
  // Rolls back the open transaction, without retry; nothing open is fine.
  void rollback();
  // Starts the transaction now with BEGIN IMMEDIATE (takes the write lock), under the retry.
  void begin_immediate();
  bool in_transaction() const;
  sqlite3* handle() const { return db_; }
  const RetryPolicy& policy() const { return policy_; }
  // Keeps `ticket` until after the connection has closed (see UnitAdmission).
  void hold_admission(std::shared_ptr<void> ticket) { admission_ticket_ = std::move(ticket); }

 private:
  Cursor execute_once(std::string_view sql, const SqlParams& params, bool& began);
  sqlite3* db_ = nullptr;
  RetryPolicy policy_;
  // Released by the member's own destruction, so after the destructor has closed the file.
  std::shared_ptr<void> admission_ticket_;
};

// Decides when a unit of work may open its connection on one store file. `admit` returns once
// the unit may open (or throws to keep it out); the ticket it returns is held until the
// connection has closed, so the admission knows which units are still open. The console's
// maintenance gate is one: it keeps the console's own units away while the file is replaced.
class UnitAdmission {
 public:
  virtual ~UnitAdmission() = default;
  virtual std::shared_ptr<void> admit() = 0;
};

// ---- the store file ----------------------------------------------------------------------------
class LocalDatabase {
 public:
  // Without an admission every unit opens at once; copies share the admission.
  explicit LocalDatabase(std::filesystem::path path, RetryPolicy policy = {},
                         std::shared_ptr<UnitAdmission> admission = {})
      : path_(std::move(path)), policy_(std::move(policy)), admission_(std::move(admission)) {}
  const std::filesystem::path& path() const { return path_; }
  const RetryPolicy& policy() const { return policy_; }

  // Creates the folder, the schema and runs the idempotent migrations.
  void initialize() const;

  // One unit of work: open, hand the connection to `block`, commit when it returns, roll back
  // and rethrow when it (or the commit) throws, always close.
  template <class F>
  auto connect(F&& block) const -> std::invoke_result_t<F, RetryingConnection&> {
    return run_unit(std::forward<F>(block), false);
  }
  // The same, but the unit starts with BEGIN IMMEDIATE: for a check followed by a write.
  template <class F>
  auto connect_immediate(F&& block) const -> std::invoke_result_t<F, RetryingConnection&> {
    return run_unit(std::forward<F>(block), true);
  }

  // Opens a connection with foreign keys on and the busy time-out set (steps of `connect`
  // before the block); for callers that manage the unit themselves.
  RetryingConnection open() const;

 private:
  template <class F>
  auto run_unit(F&& block, bool immediate) const -> std::invoke_result_t<F, RetryingConnection&> {
    using R = std::invoke_result_t<F, RetryingConnection&>;
    RetryingConnection conn = open();
    try {
      if (immediate) conn.begin_immediate();
      if constexpr (std::is_void_v<R>) {
        block(conn);
        conn.commit();
      } else {
        R result = block(conn);
        conn.commit();
        return result;
      }
    } catch (...) {
      try {
        conn.rollback();
      } catch (...) {
        // The block's own error is the one the caller must see.
      }
      throw;
    }
  }

  std::filesystem::path path_;
  RetryPolicy policy_;
  std::shared_ptr<UnitAdmission> admission_;
};

}  // namespace korv
