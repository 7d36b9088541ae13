// The member session file and the session records: owner-only from creation, keys in their
// order, damaged files read as signed out and left alone; the AI failure texts.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <fstream>

#include "cloud/cloud_client.h"
#include "cloud/cloud_session.h"
#include "store/base/files.h"
#include "support/temp_dir.h"

namespace korv::cloud {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

std::string read_text(const fs::path& path) { return read_file_bytes(path); }

// The role differs from the default "client" and the phone is empty, so the tests can tell a value
// carried over from a default.
CloudSession sample_session() {
  CloudSession session;
  session.jwt = "access-1";
  session.refresh_token = "refresh-1";
  session.user_id = "u-7";
  session.email = "li@example.com";
  session.role = "partner";
  session.phone = "";
  return session;
}

TEST(CloudSessionFile, IsOwnerOnlyFromCreationWithKeysInOrderOnOneLine) {
  test::TempDataRoot root;
  const CloudSessionStore store(root.path());
  auto session = sample_session();
  // A non-ASCII address shows that the file keeps text as plain UTF-8, whereas the script request
  // body escapes it.
  session.email = "王@example.com";
  store.save(session);

  EXPECT_EQ(store.path(), root.app() / "cloud-session.json");
  struct stat info {};
  ASSERT_EQ(::stat(store.path().c_str(), &info), 0);
  // The mask drops the file type bits from the mode and leaves the permissions: read and write for
  // the owner, nothing for group or others.
  EXPECT_EQ(info.st_mode & 0777, 0600);
  // Compares the whole file, so a changed key order, added spaces or a final newline would all
  // fail.
  EXPECT_EQ(read_text(store.path()),
            R"({"jwt":"access-1","refreshToken":"refresh-1","userId":"u-7","email":"王@example.com","phone":"","role":"partner"})");
  // Nothing but the file itself is left in the folder: the temporary sibling was renamed.
  EXPECT_EQ(std::distance(fs::directory_iterator(root.app()), fs::directory_iterator()), 1);

  const auto loaded = store.load();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->to_dict(), session.to_dict());
  store.clear();
  EXPECT_FALSE(fs::exists(store.path()));
  store.clear();  // a missing file is no error
}

TEST(CloudSessionFile, DamagedFilesCountAsSignedOutAndStay) {
  // Each entry breaks one condition: valid JSON, an object at the top, a jwt that is a text and
  // not empty, and a refreshToken that is present. The last one is an empty file.
  const std::vector<std::string> contents = {
      "not json",
      R"({"jwt":"","refreshToken":"r"})",
      R"({"jwt":"j"})",
      R"({"jwt":5,"refreshToken":"r"})",
      R"(["jwt","refreshToken"])",
      "",
  };
  for (const auto& content : contents) {
    SCOPED_TRACE(content);
    test::TempDataRoot root;
    const CloudSessionStore store(root.path());
    // Written directly, because the store only writes complete sessions and could not produce
    // these contents.
    atomic_write_file(store.path(), content);
    EXPECT_FALSE(store.load());
    EXPECT_TRUE(fs::exists(store.path()));
    // Loading must neither delete nor repair the file, so its content has to match to the byte
    // afterwards.
    EXPECT_EQ(read_text(store.path()), content);
  }
}

TEST(CloudSessionRecords, FromDictTakesTextsAndDefaultsTheRest) {
  // Values of the wrong type count as missing and do not spoil the session: the number 3 becomes
  // an empty user id and the null role becomes "client". The absent email and phone become empty
  // texts.
  const auto session = CloudSession::from_dict(ordered_json::parse(R"({"jwt":"j","refreshToken":"r","userId":3,"role":null})"));
  ASSERT_TRUE(session);
  EXPECT_EQ(session->public_dict(),
            ordered_json::parse(R"({"logged_in":true,"user_id":"","email":"","phone":"","role":"client"})"));
  EXPECT_EQ(session->public_dict().dump(), R"({"logged_in":true,"user_id":"","email":"","phone":"","role":"client"})");
}

TEST(CloudSessionRecords, FromPayloadFallsBackToThePreviousSession) {
  const auto previous = sample_session();
  struct Case {
    std::string answer;
    std::string email;
    std::string phone;
    bool with_previous;
    // Also chooses the branch in the loop: an empty summary means the call has to throw.
    std::string summary;  // empty: 502 "云端认证响应不完整"
  };
  // Values in the answer win, then those of the previous session, then the defaults. A given email
  // is trimmed and lowercased and replaces the previous one; a given phone is trimmed. Tokens are
  // not inherited: the row with only a jwt fails although the previous session holds a refresh
  // token.
  const std::vector<Case> cases = {
      {R"({"jwt":"j2","refreshToken":"r2"})", "", "", true,
       R"({"logged_in":true,"user_id":"u-7","email":"li@example.com","phone":"","role":"partner"})"},
      {R"({"jwt":"j2","refreshToken":"r2","userId":"u-8","role":"admin"})", "  New@Example.COM ", "", true,
       R"({"logged_in":true,"user_id":"u-8","email":"new@example.com","phone":"","role":"admin"})"},
      {R"({"jwt":"j2","refreshToken":"r2","userId":""})", "", " 13800000000 ", false,
       R"({"logged_in":true,"user_id":"","email":"","phone":"13800000000","role":"client"})"},
      {R"({"jwt":"j2"})", "a@b.c", "", true, ""},
      {R"({"jwt":"","refreshToken":"r2"})", "a@b.c", "", true, ""},
      {R"({"jwt":"j2","refreshToken":7})", "a@b.c", "", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    const auto answer = ordered_json::parse(c.answer);
    // Without a previous session, missing fields can only fall back to defaults, as in the row
    // where the role becomes "client".
    const auto prior = c.with_previous ? std::optional<CloudSession>(previous) : std::nullopt;
    if (c.summary.empty()) {
      try {
        CloudSession::from_payload(answer, c.email, prior, c.phone);
        ADD_FAILURE() << "no error";
      } catch (const CloudApiError& error) {
        // The 502 is set by the parsing itself: no server is involved here, and an incomplete
        // answer is reported as a fault of the cloud side.
        EXPECT_EQ(error.status_code(), 502);
        EXPECT_STREQ(error.what(), "云端认证响应不完整");
      }
      continue;
    }
    EXPECT_EQ(CloudSession::from_payload(answer, c.email, prior, c.phone).public_dict().dump(), c.summary);
  }
}

TEST(DescribeAiFailure, HintOrMessageWithTheReasonCode) {
  struct Case {
    std::string message;
    std::string code;
    std::string expected;
  };
  // A known code replaces the message with a hint, so the "x" of the first row disappears. An
  // unknown code keeps the trimmed message, and a blank message becomes the general failure text.
  // The code is appended in brackets unless it is empty.
  const std::vector<Case> cases = {
      {"x", "ai_timeout",
       "云端调用 AI 超时。可在云端后台调大 AI_HTTP_TIMEOUT_MS，或减少单次任务数量后重试。（原因码：ai_timeout）"},
      {"余额不足", "insufficient_credits", "Quorin不足，无法完成本次脚本生成。（原因码：insufficient_credits）"},
      {"  云端忙  ", "busy_now", "云端忙（原因码：busy_now）"},
      {"出错了", "", "出错了"},
      {"   ", "", "云端脚本生成失败"},
      {"", "odd", "云端脚本生成失败（原因码：odd）"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    // The status stays at 500 throughout, so the differences in the text come from the message and
    // the code alone.
    EXPECT_EQ(describe_ai_failure(CloudApiError(500, c.message, c.code)), c.expected);
  }
}

}  // namespace
}  // namespace korv::cloud
