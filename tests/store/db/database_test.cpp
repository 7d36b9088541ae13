// Units of work and the busy retry: what is retried and what is not, what a unit keeps when its
// block fails, and two real connections contending for the write lock.
#include "store/db/database.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <stdexcept>

#include "support/store_file.h"

namespace korv {
namespace {

using testing::StoreFile;

// An operation that fails with `error` on its first `failures` tries, then answers 42.
struct Flaky {
  // With 0 the error function is never called; with 5 the sixth try is the first to answer.
  int failures;
  std::function<void()> error;
  int tries = 0;
  int operator()() {
    // Counted before the error is thrown, so failed tries are included.
    ++tries;
    if (tries <= failures) error();
    return 42;
  }
};

// Code 5 is SQLITE_BUSY; code 6, used in the cases below, is SQLITE_LOCKED.
[[noreturn]] void locked() { throw SqliteOperationalError(5, "database is locked"); }

TEST(BusyRetry, RetriesOnlyBusyErrorsAndAtMostSixTimes) {
  // Six is the total number of tries, not of retries: five failures leave one try to succeed, and
  // a sixth failure goes to the caller. The rows that stop after one try show that neither an
  // operational error with another code nor the word "busy" or "locked" in another error type is
  // enough.
  const struct {
    const char* name;
    int failures;
    std::function<void()> error;
    bool succeeds;
    int tries;
  } cases[] = {
      {"no failure", 0, locked, true, 1},
      {"busy once", 1, locked, true, 2},
      {"busy five times", 5, locked, true, 6},
      {"busy six times", 6, locked, false, 6},
      {"locked table", 1, [] { throw SqliteOperationalError(6, "database table is locked: jobs"); }, true, 2},
      {"busy wording", 1, [] { throw SqliteOperationalError(5, "database is busy"); }, true, 2},
      {"disk error", 1, [] { throw SqliteOperationalError(10, "disk I/O error"); }, false, 1},
      {"missing table", 1, [] { throw SqliteOperationalError(1, "no such table: jobs"); }, false, 1},
      {"unique constraint", 1, [] { throw SqliteIntegrityError(2067, "UNIQUE constraint failed: t.id"); }, false, 1},
      {"misuse mentioning busy", 1, [] { throw SqliteProgrammingError(21, "connection busy"); }, false, 1},
      {"own error mentioning locked", 1, [] { throw std::runtime_error("account locked"); }, false, 1},
  };
  for (const auto& c : cases) {
    Flaky operation{c.failures, c.error};
    int result = 0;
    bool threw = false;
    try {
      // The lambda refers to the local object, so the tries are counted there and not in a copy.
      result = retry_sqlite_busy_operation([&] { return operation(); }, testing::fast_retry_policy());
    } catch (...) {
      // The rows throw different types, so any exception counts as a failure here; which errors
      // count as busy is checked separately below.
      threw = true;
    }
    EXPECT_EQ(!threw, c.succeeds) << c.name;
    if (c.succeeds) {
      EXPECT_EQ(result, 42) << c.name;
    }
    EXPECT_EQ(operation.tries, c.tries) << c.name;
  }
}

TEST(BusyRetry, SleepsDoubleFromAFiftiethOfASecond) {
  const struct {
    const char* name;
    int failures;
    std::vector<double> sleeps;
  } cases[] = {
      {"busy once", 1, {0.05}},
      {"busy five times", 5, {0.05, 0.1, 0.2, 0.4, 0.8}},
      {"busy six times: no sleep after the last try", 6, {0.05, 0.1, 0.2, 0.4, 0.8}},
  };
  for (const auto& c : cases) {
    RetryPolicy policy;  // the real schedule, recorded instead of slept
    std::vector<double> sleeps;
    // Replaces the wait, so the test runs without the 1.55 seconds the five sleeps add up to.
    policy.sleep = [&](std::chrono::duration<double> d) { sleeps.push_back(d.count()); };
    Flaky operation{c.failures, locked};
    try {
      retry_sqlite_busy_operation([&] { return operation(); }, policy);
    } catch (const SqliteOperationalError&) {
    }
    // Has to stop the test on a mismatch, because the loop below uses one index for both lists.
    ASSERT_EQ(sleeps.size(), c.sleeps.size()) << c.name;
    for (std::size_t i = 0; i < sleeps.size(); ++i) EXPECT_DOUBLE_EQ(sleeps[i], c.sleeps[i]) << c.name << " #" << i;
  }
}

TEST(BusyRetry, TheLastBusyErrorReachesTheCallerUnchanged) {
  int tries = 0;
  try {
    // Numbering the message shows which error comes out: the one from the sixth try, not the first
    // and not a new one made by the retry.
    retry_sqlite_busy_operation(
        [&]() -> int { throw SqliteOperationalError(5, "database is locked (try " + std::to_string(++tries) + ")"); },
        testing::fast_retry_policy());
    FAIL() << "no error";
  } catch (const SqliteOperationalError& error) {
    EXPECT_STREQ(error.what(), "database is locked (try 6)");
    EXPECT_EQ(error.code(), 5);
  }
}

TEST(BusyRetry, TellsBusyErrorsApart) {
  // Exception pointers let one table hold errors of different types.
  const struct {
    std::exception_ptr error;
    bool busy;
  } cases[] = {
      {std::make_exception_ptr(SqliteOperationalError(5, "database is locked")), true},
      {std::make_exception_ptr(SqliteOperationalError(5, "Database Is Busy")), true},
      {std::make_exception_ptr(SqliteOperationalError(6, "database table is locked")), true},
      {std::make_exception_ptr(SqliteOperationalError(1, "no such table: x")), false},
      {std::make_exception_ptr(SqliteIntegrityError(19, "locked")), false},
      {std::make_exception_ptr(std::runtime_error("database is locked")), false},
  };
  // Wording is matched without regard to case. The error type matters too: a `runtime_error` with
  // the very text of a busy error is not one.
  for (const auto& c : cases) EXPECT_EQ(is_sqlite_busy_error(c.error), c.busy);
}

// Each test gets a new fixture object, and with it a store holding one product and one image that
// refers to it.
class UnitOfWork : public ::testing::Test {
 protected:
  void SetUp() override {
    file.db.initialize();
    file.script(
        "INSERT INTO products (id, name, created_at, updated_at) VALUES ('p1', 'Lamp', 't', 't');"
        "INSERT INTO product_images (id, product_id, original_name, stored_path, content_type, sha256, created_at) "
        "VALUES ('i1', 'p1', 'a', 'a', 'image/jpeg', 'x', 't');");
  }
  // Counts only keys with the prefix used by the tests, so other settings rows in the store do not
  // disturb the numbers.
  std::int64_t settings_rows() { return file.count("SELECT COUNT(*) FROM settings WHERE key LIKE 'test.%'"); }

  StoreFile file;
};

TEST_F(UnitOfWork, CommitsWhenTheBlockEnds) {
  // The insert opens the transaction and the end of the block commits it. The count is read after
  // the unit has finished, so it sees only what was kept.
  file.db.connect([](RetryingConnection& conn) {
    conn.execute("INSERT INTO settings (key, value, updated_at) VALUES ('test.a', '1', 't')");
    EXPECT_TRUE(conn.in_transaction());
  });
  EXPECT_EQ(settings_rows(), 1);
}

TEST_F(UnitOfWork, RollsBackEveryStatementOfABlockThatFailsAndRethrowsItsError) {
  try {
    file.db.connect([](RetryingConnection& conn) {
      conn.execute("INSERT INTO settings (key, value, updated_at) VALUES ('test.a', '1', 't')");
      conn.execute("UPDATE products SET name = 'Changed'");
      throw std::invalid_argument("the block's own error");
    });
    FAIL() << "no error";
  } catch (const std::invalid_argument& error) {
    EXPECT_STREQ(error.what(), "the block's own error");
  }
  // The insert and the update are checked separately, since both belong to the one transaction
  // that must be undone.
  EXPECT_EQ(settings_rows(), 0);
  EXPECT_EQ(file.value("SELECT name FROM products"), "Lamp");
}

TEST_F(UnitOfWork, AConstraintFailureIsNotRetriedAndRollsBack) {
  int tries = 0;
  EXPECT_THROW(file.db.connect([&](RetryingConnection& conn) {
    conn.execute("INSERT INTO settings (key, value, updated_at) VALUES ('test.a', '1', 't')");
    // The failing insert is wrapped in the retry explicitly. A single try shows that the
    // constraint error passes straight through it, and leaving the block then undoes the earlier
    // insert as well.
    retry_sqlite_busy_operation([&] {
      ++tries;
      return conn.execute("INSERT INTO products (id, name, created_at, updated_at) VALUES ('p1', 'Dup', 't', 't')");
    });
  }),
               SqliteIntegrityError);
  EXPECT_EQ(tries, 1);
  EXPECT_EQ(settings_rows(), 0);
}

TEST_F(UnitOfWork, AReadOnlyBlockHoldsNoTransactionAndCommitsFine) {
  const auto name = file.db.connect([](RetryingConnection& conn) {
    auto row = conn.execute("SELECT id, name FROM products WHERE id = ?", {"p1"}).fetchone();
    EXPECT_FALSE(conn.in_transaction());
    // Reads the row once by column name and once by position; position 0 is `id`, which gives
    // "Lamp/p1".
    return row->text("name") + "/" + (*row)[0].as_text();
  });
  EXPECT_EQ(name, "Lamp/p1");
}

TEST_F(UnitOfWork, StatementsBeforeTheFirstWriteTakeEffectAtOnce) {
  // The CREATE TABLE runs before a transaction is open and is kept at once. The insert opens one,
  // so the exception removes the row but leaves the empty table behind.
  EXPECT_THROW(file.db.connect([](RetryingConnection& conn) {
    conn.execute("CREATE TABLE test_kept (id INTEGER)");
    conn.execute("INSERT INTO test_kept VALUES (1)");
    throw std::runtime_error("stop");
  }),
               std::runtime_error);
  EXPECT_EQ(file.count("SELECT COUNT(*) FROM sqlite_master WHERE name = 'test_kept'"), 1);
  EXPECT_EQ(file.count("SELECT COUNT(*) FROM test_kept"), 0);
}

TEST_F(UnitOfWork, EveryUnitHasForeignKeysOn) {
  // SQLite keeps this setting for each connection, not in the file, so it has to be switched on
  // whenever one is opened.
  EXPECT_EQ(file.count("PRAGMA foreign_keys"), 1);
  EXPECT_THROW(file.db.connect([](RetryingConnection& conn) {
    conn.execute("INSERT INTO product_images (id, product_id, original_name, stored_path, content_type, sha256, "
                 "created_at) VALUES ('i2', 'nobody', 'a', 'a', 'image/jpeg', 'x', 't')");
  }),
               SqliteIntegrityError);
  // Deleting the product takes its image row along, which the count of 0 below confirms.
  file.db.connect([](RetryingConnection& conn) { conn.execute("DELETE FROM products WHERE id = 'p1'"); });
  EXPECT_EQ(file.count("SELECT COUNT(*) FROM product_images"), 0);
}

TEST_F(UnitOfWork, ChangedRowCountsDecideACompareAndSet) {
  // The WHERE clause tests the old value and the update replaces it in one statement. The first
  // call changes 1 row; the second finds `enabled` already 0 and changes none, so only one caller
  // can win.
  const auto claim = [&] {
    return file.db.connect([](RetryingConnection& conn) {
      return conn.execute("UPDATE products SET enabled = 0 WHERE id = ? AND enabled = 1", {"p1"}).rowcount();
    });
  };
  EXPECT_EQ(claim(), 1);
  EXPECT_EQ(claim(), 0);
}

TEST_F(UnitOfWork, AWriterHoldingTheLockMakesAnotherWriterFailBusyButNotAReader) {
  // A second database object on the same file, so that its units contend with the holder over real
  // SQLite locks.
  LocalDatabase impatient(file.path, testing::fast_retry_policy());
  RetryingConnection holder = file.db.open();
  holder.begin_immediate();
  holder.execute("INSERT INTO settings (key, value, updated_at) VALUES ('test.held', '1', 't')");

  // WAL: a reader goes on and sees only what was committed.
  EXPECT_EQ(impatient.connect([](RetryingConnection& conn) {
    // The result column has no alias, so its name is the text of the expression.
    return conn.execute("SELECT COUNT(*) FROM settings WHERE key = 'test.held'").fetchone()->integer("COUNT(*)");
  }),
            0);

  // Used twice: it must fail while the holder's transaction is open and succeed once that has been
  // committed.
  const auto write = [&] {
    impatient.connect([](RetryingConnection& conn) {
      conn.execute("INSERT INTO settings (key, value, updated_at) VALUES ('test.other', '1', 't')");
    });
  };
  try {
    write();
    FAIL() << "the second writer got the lock";
  } catch (const SqliteOperationalError& error) {
    EXPECT_TRUE(is_sqlite_busy_error(error)) << error.what();
  }
  // A script is not retried either and fails the same way.
  RetryingConnection scripted = impatient.open();
  EXPECT_THROW(scripted.executescript("INSERT INTO settings (key, value, updated_at) VALUES ('test.s', '1', 't');"),
               SqliteOperationalError);

  holder.commit();
  write();
  // The two rows are test.held and test.other; the script's test.s was refused and left nothing.
  EXPECT_EQ(settings_rows(), 2);
}

TEST_F(UnitOfWork, AnImmediateUnitTakesTheWriteLockBeforeItsFirstRead) {
  LocalDatabase impatient(file.path, testing::fast_retry_policy());
  file.db.connect_immediate([&](RetryingConnection& conn) {
    EXPECT_TRUE(conn.in_transaction());
    conn.execute("SELECT COUNT(*) FROM settings");
    // The block is empty, so the error comes from starting the unit. The outer unit has only read
    // so far, which shows that it took the lock at its start.
    EXPECT_THROW(impatient.connect_immediate([](RetryingConnection&) {}), SqliteOperationalError);
  });
  // The first unit has ended and released the lock, so the same call now succeeds.
  impatient.connect_immediate([](RetryingConnection& conn) { EXPECT_TRUE(conn.in_transaction()); });
}

// A SQL function that fails busy on the calls named in `busy_calls` (1-based), as a statement
// blocked by another writer does: the statement fails with SQLite's busy code and message.
struct BusyOnCalls {
  std::vector<int> busy_calls;
  int calls = 0;
  // Static because SQLite takes a plain C function pointer; the object comes back through the user
  // data given at registration.
  static void run(sqlite3_context* context, int, sqlite3_value**) {
    auto* self = static_cast<BusyOnCalls*>(sqlite3_user_data(context));
    ++self->calls;
    if (std::find(self->busy_calls.begin(), self->busy_calls.end(), self->calls) != self->busy_calls.end()) {
      sqlite3_result_error(context, "database is locked", -1);
      // The code must be set after the message, because `sqlite3_result_error` itself sets the
      // code to SQLITE_ERROR.
      sqlite3_result_error_code(context, SQLITE_BUSY);
      return;
    }
    sqlite3_result_text(context, "v", -1, SQLITE_STATIC);
  }
  // Registers the function on this one connection with a raw pointer to the object, so the object
  // must outlive the connection's use of it.
  void install(RetryingConnection& conn) {
    ASSERT_EQ(sqlite3_create_function(conn.handle(), "busy_on_calls", 0, SQLITE_UTF8, this, &run, nullptr, nullptr),
              SQLITE_OK);
  }
};

TEST_F(UnitOfWork, ExecutemanyRetriesResumeAtTheListThatFailedBusy) {
  LocalDatabase impatient(file.path, testing::fast_retry_policy());
  // Call 1 serves the first list, calls 2 and 3 fail on the second, call 4 completes it and call 5
  // serves the third. Declared outside the block so that it is still there while the connection
  // uses it.
  BusyOnCalls function{{2, 3}};
  const auto changed = impatient.connect([&](RetryingConnection& conn) {
    function.install(conn);
    return conn
        .executemany("INSERT INTO settings (key, value, updated_at) VALUES (?, busy_on_calls(), 't')",
                     {{"test.1"}, {"test.2"}, {"test.3"}})
        .rowcount();
  });
  // Lists 1 and 3 ran once each, list 2 three times (two busy failures, then success).
  EXPECT_EQ(function.calls, 5);
  // The row count is the sum over all lists, and a retried list adds its row only once.
  EXPECT_EQ(changed, 3);
  EXPECT_EQ(settings_rows(), 3);
}

TEST_F(UnitOfWork, AStatementViewedInsideALongerTextIsOnlyThatStatement) {
  const std::string text = "SELECT name FROM products; DELETE FROM products";
  // The view ends before the semicolon, but the characters after it are still in memory, with no
  // terminator between. Execution has to respect the view's length or it would run into the
  // DELETE.
  const std::string_view first = std::string_view(text).substr(0, text.find(';'));
  const auto name = file.db.connect([&](RetryingConnection& conn) { return conn.execute(first).fetchone()->text("name"); });
  EXPECT_EQ(name, "Lamp");
  // The whole text holds two statements and is refused; the product count below shows that the
  // DELETE did not take effect.
  EXPECT_THROW(file.db.connect([&](RetryingConnection& conn) { conn.execute(text); }), SqliteProgrammingError);
  EXPECT_EQ(file.count("SELECT COUNT(*) FROM products"), 1);
}

}  // namespace
}  // namespace korv
