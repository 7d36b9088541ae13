// Profile-session leases across owners, expiry and the store's facade, on a real store file and a
// clock the test moves.
#include "store/profiles/profile_sessions.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "store/base/errors.h"
#include "store/base/text.h"
#include "support/temp_store.h"

namespace korv {
namespace {

using namespace std::chrono_literals;
namespace ps = profile_sessions;

// Runs each test on its own store and a clock that moves only when told to, so expiry can be
// checked to the second.
class ProfileSessionsTest : public ::testing::Test {
 protected:
  test::TempStore store;
  // Built from store, so it must stay declared after it: members are initialised in order of
  // declaration.
  SchedulerRepository repo = store.repository();

  // Reads the table directly and not through the code under test, so a row that has expired but
  // was not purged is still visible here.
  std::optional<Row> lease(std::string_view kind, std::string_view id) const {
    auto rows = store.query("SELECT * FROM profile_session_locks WHERE resource_kind = ? AND resource_id = ?",
                            {kind, id});
    if (rows.empty()) return std::nullopt;
    return rows.front();
  }
  // Counts from the clock's present time, not from the start of the test. After an advance, at(0s)
  // is the new now, so an expected time that belongs to an earlier moment must be saved before the
  // clock moves.
  std::string at(std::chrono::seconds offset) const { return format_local_iso(store.clock->now() + offset); }
  void acquire(std::string_view id, std::string_view owner, std::string_view purpose, int seconds = 7200) {
    ps::acquire(store.database, "doubao", id, owner, purpose, seconds, *store.clock);
  }
  // Gives the refusal message, or an empty string when the lease was granted. In the second case
  // the call has changed the table: the given owner now holds the lease.
  std::string refusal(std::string_view id, std::string_view owner) {
    try {
      acquire(id, owner, "登录窗口");
    } catch (const ValidationError& error) {
      return error.what();
    }
    return "";
  }
};

TEST_F(ProfileSessionsTest, AcquireStoresTheLeaseWithItsTimes) {
  acquire("p1", "worker:w:j1", "生成视频");
  auto row = lease("doubao", "p1");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->text("owner_id"), "worker:w:j1");
  EXPECT_EQ(row->text("purpose"), "生成视频");
  EXPECT_EQ(row->text("acquired_at"), at(0s));
  EXPECT_EQ(row->text("heartbeat_at"), at(0s));
  EXPECT_EQ(row->text("expires_at"), at(7200s));
}

// The minimum applies to renewal as well: 5 seconds on acquire and 1 second on heartbeat both end
// 30 seconds from now.
TEST_F(ProfileSessionsTest, ShortLeasesAreRaisedToThirtySeconds) {
  acquire("p1", "ui:a", "", 5);
  EXPECT_EQ(lease("doubao", "p1")->text("expires_at"), at(30s));
  ASSERT_TRUE(ps::heartbeat(store.database, "doubao", "p1", "ui:a", 1, *store.clock));
  EXPECT_EQ(lease("doubao", "p1")->text("expires_at"), at(30s));
}

TEST_F(ProfileSessionsTest, AnotherOwnersLiveLeaseRefusesWithItsPurposeAndExpiry) {
  acquire("p1", "worker:w:j1", "生成视频 job-1");
  // Saved before the clock moves, because the message must show the expiry as stored and not one
  // counted from the time of the refusal.
  const std::string expires = at(7200s);
  store.clock->advance(60s);
  EXPECT_EQ(refusal("p1", "ui:b"), "该 Profile 正在被其他浏览器流程占用（生成视频 job-1，至 " + expires + "）");
  EXPECT_EQ(lease("doubao", "p1")->text("owner_id"), "worker:w:j1");
  EXPECT_EQ(lease("doubao", "p1")->text("expires_at"), expires);
}

TEST_F(ProfileSessionsTest, ExpiredOrJustExpiringLeasesPassToTheNextOwner) {
  struct Case {
    std::chrono::seconds after;
    bool taken;
  };
  // A lease of 7200 seconds still holds with one second left and is free at the very second of its
  // expiry.
  const Case cases[] = {{7199s, false}, {7200s, true}, {7300s, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.after.count());
    // Each case starts from an empty table, and the clock is put back at the end of the loop, so
    // the cases do not depend on each other.
    store.exec("DELETE FROM profile_session_locks");
    const auto start = store.clock->now();
    acquire("p1", "worker:w:j1", "生成视频");
    store.clock->advance(c.after);
    EXPECT_EQ(refusal("p1", "ui:b").empty(), c.taken);
    EXPECT_EQ(lease("doubao", "p1")->text("owner_id"), c.taken ? "ui:b" : "worker:w:j1");
    store.clock->set(start);
  }
}

// Acquiring again as the same owner replaces the lease as a whole, purpose and acquired_at
// included. It may also shorten it: the first lease ran to second 7200, the second ends at 600 +
// 120 = 720.
TEST_F(ProfileSessionsTest, TheSameOwnerRenewsAndMovesEveryTime) {
  acquire("p1", "ui:a", "第一次");
  store.clock->advance(600s);
  acquire("p1", "ui:a", "第二次", 120);
  auto row = lease("doubao", "p1");
  EXPECT_EQ(row->text("purpose"), "第二次");
  EXPECT_EQ(row->text("acquired_at"), at(0s));
  EXPECT_EQ(row->text("heartbeat_at"), at(0s));
  EXPECT_EQ(row->text("expires_at"), at(120s));
}

TEST_F(ProfileSessionsTest, NonOwnersCannotRenewOrRelease) {
  acquire("p1", "worker:w:j1", "生成视频");
  // Holds the whole row, so a refused heartbeat or release that touched any column would be
  // noticed.
  const auto before = lease("doubao", "p1")->values();
  store.clock->advance(100s);
  EXPECT_FALSE(ps::heartbeat(store.database, "doubao", "p1", "ui:b", 7200, *store.clock));
  ps::release(store.database, "doubao", "p1", "ui:b");
  // The right owner under another resource kind; a release has to match kind, id and owner
  // together.
  ps::release(store.database, "enterprise", "p1", "worker:w:j1");
  EXPECT_EQ(lease("doubao", "p1")->values(), before);

  EXPECT_TRUE(ps::heartbeat(store.database, "doubao", "p1", "worker:w:j1", 7200, *store.clock));
  EXPECT_EQ(lease("doubao", "p1")->text("heartbeat_at"), at(0s));
  // A heartbeat keeps the time of the first acquire, 100 seconds ago, unlike a repeated acquire,
  // which resets it.
  EXPECT_EQ(lease("doubao", "p1")->text("acquired_at"), format_local_iso(store.clock->now() - 100s));
  ps::release(store.database, "doubao", "p1", "worker:w:j1");
  EXPECT_FALSE(lease("doubao", "p1"));
  EXPECT_FALSE(ps::heartbeat(store.database, "doubao", "p1", "worker:w:j1", 7200, *store.clock));
}

// A heartbeat looks for the owner's row and does not ask whether it has expired. Here it comes 380
// seconds late and still succeeds, because no other call has purged the row in between.
TEST_F(ProfileSessionsTest, AnExpiredButUnpurgedLeaseIsStillRenewedForItsOwner) {
  acquire("p1", "publication:t1", "发布", 120);
  store.clock->advance(500s);
  EXPECT_TRUE(ps::heartbeat(store.database, "doubao", "p1", "publication:t1", 120, *store.clock));
  EXPECT_EQ(lease("doubao", "p1")->text("expires_at"), at(120s));
}

TEST_F(ProfileSessionsTest, LongPurposesAreCutToTwoHundredCharacters) {
  std::string purpose;
  // Each character takes three bytes in UTF-8, so a cut by bytes would leave far fewer than 200
  // characters or split one.
  for (int i = 0; i < 250; ++i) purpose += "豆";
  acquire("p1", "ui:a", purpose);
  const std::string stored = lease("doubao", "p1")->text("purpose");
  EXPECT_EQ(text::length(stored), 200u);
  EXPECT_EQ(stored, text::cut(purpose, 200));
}

// The purge reaches other ids and kinds, not just the lease asked for. At second 200 the leases of
// 60 and 120 seconds are gone while p1 still blocks; the deletions must survive although the
// acquire itself ends in an exception.
TEST_F(ProfileSessionsTest, ARefusalKeepsThePurgeOfExpiredLeases) {
  acquire("p1", "worker:w:j1", "生成视频");
  acquire("p2", "download-test:t", "下载测试", 60);
  ps::acquire(store.database, "enterprise", "e1", "publication:t1", "发布", 120, *store.clock);
  store.clock->advance(200s);
  EXPECT_FALSE(refusal("p1", "ui:b").empty());
  EXPECT_TRUE(lease("doubao", "p1"));
  EXPECT_FALSE(lease("doubao", "p2"));
  EXPECT_FALSE(lease("enterprise", "e1"));
}

// The owners have to differ, since a repeated acquire by one owner is a renewal and would succeed.
// The clock stands still, so the first lease cannot expire during the race.
TEST_F(ProfileSessionsTest, RacingOwnersNeverBothWin) {
  constexpr int kOwners = 8;
  std::atomic<int> winners = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < kOwners; ++i) {
    // The index is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([&, i] {
      try {
        ps::acquire(store.database, "doubao", "p1", "ui:" + std::to_string(i), "窗口", 7200, *store.clock);
        ++winners;
      } catch (const ValidationError&) {
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(winners.load(), 1);
  EXPECT_EQ(store.query("SELECT * FROM profile_session_locks").size(), 1u);
}

// ---- the store's facade ---------------------------------------------------------------------------

TEST_F(ProfileSessionsTest, FacadeUsesTheStoreClock) {
  auto sessions = repo.profile_sessions();
  sessions.acquire_profile_session("enterprise", "e1", "publication:t1", "发布任务", 5);
  EXPECT_EQ(lease("enterprise", "e1")->text("expires_at"), at(30s));
  // The renewal counts from the moved clock, so the lease now ends 130 seconds after it was first
  // taken.
  store.clock->advance(10s);
  EXPECT_TRUE(sessions.heartbeat_profile_session("enterprise", "e1", "publication:t1", 120));
  EXPECT_EQ(lease("enterprise", "e1")->text("expires_at"), at(120s));
  EXPECT_THROW(sessions.acquire_profile_session("enterprise", "e1", "ui:x", "登录"), ValidationError);
  sessions.release_profile_session("enterprise", "e1", "publication:t1");
  EXPECT_FALSE(lease("enterprise", "e1"));
}

TEST_F(ProfileSessionsTest, OnlyInteractiveLeasesAreReleasedByTheLoginConfirmation) {
  auto sessions = repo.profile_sessions();
  // What decides is that the owner starts with "ui:". The row "xui:abc" contains those characters
  // further on and must keep its lease.
  const struct {
    const char* id;
    std::string owner;
    bool released;
  } cases[] = {
      {"p1", "ui:0123456789abcdef0123456789abcdef", true},
      {"p2", "worker:w:job", false},
      {"p3", "recovery-download:job:0123456789abcdef0123456789abcdef", false},
      {"p4", "download-test:t1", false},
      {"p5", "xui:abc", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.owner);
    sessions.acquire_profile_session("doubao", c.id, c.owner, "用途");
    // No owner is passed, so the call has to find out from the stored row whether it may delete
    // it.
    sessions.release_interactive_profile_sessions("doubao", c.id);
    EXPECT_EQ(!lease("doubao", c.id), c.released);
  }
}

TEST_F(ProfileSessionsTest, SessionViewHidesTheOwnerAndPurgesExpiredLeases) {
  auto sessions = repo.profile_sessions();
  sessions.acquire_profile_session("doubao", "p1", "ui:0123456789abcdef0123456789abcdef", "登录窗口", 600);
  sessions.acquire_profile_session("doubao", "p2", "worker:w:j", "生成视频", 60);

  auto view = sessions.get_profile_session("doubao", "p1");
  ASSERT_TRUE(view);
  // Comparing the dumped text fixes the key order and shows that no owner field slips into the
  // answer.
  EXPECT_EQ(view->dump(), nlohmann::ordered_json({{"purpose", "登录窗口"},
                                                  {"acquired_at", at(0s)},
                                                  {"heartbeat_at", at(0s)},
                                                  {"expires_at", at(600s)},
                                                  {"can_release_interactive", true}})
                              .dump());
  EXPECT_FALSE(sessions.get_profile_session("doubao", "p2")->at("can_release_interactive").get<bool>());
  EXPECT_FALSE(sessions.get_profile_session("doubao", "missing"));
  EXPECT_FALSE(sessions.get_profile_session("enterprise", "p1"));

  // At exactly 60 seconds the lease of p2 is over. Reading it deletes the row as well, while p1
  // has 540 seconds left and stays.
  store.clock->advance(60s);
  EXPECT_FALSE(sessions.get_profile_session("doubao", "p2"));
  EXPECT_FALSE(lease("doubao", "p2"));
  EXPECT_TRUE(sessions.get_profile_session("doubao", "p1"));
}

}  // namespace
}  // namespace korv
