// The file side of extension downloads: which files count as the extension's video, the bounded
// scan of the default download folder, the container and video checks (with and without
// ffprobe), the recovery plan, the timeline's length, manifests, suggested names and the history
// of conversation addresses read from a profile's History file.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include "generation/executor/downloads.h"
#include "generation/executor/errors.h"
#include "support/files.h"
#include "support/temp_dir.h"
#include "support/video_clip.h"

namespace korv::generation {
namespace {

namespace fs = std::filesystem;

// Tries the download helpers on small files written into temporary folders, with name, leading
// bytes and size varied separately. FTYP and padded() supply content that begins like an MP4
// container, and refusal() turns a thrown error into text a table row can hold. Tests that depend
// on the environment replace HOME, XDG_CONFIG_HOME or PATH through ScopedEnv, so the machine's own
// folders stay out of the result. Paths the code should return are compared in canonical form,
// because a temporary folder may itself be reached through a symlink.
const std::string FTYP = std::string("\0\0\0\x18", 4) + "ftypmp42";
const std::string UUID = "3f2b8c1e-9a4d-4e0f-b1c2-7d8e9f0a1b2c";

// Fills with 'x' to exactly size bytes: padded(FTYP, 20000) is the 12-byte header and 19988
// fillers. The head must not be longer than size, because the unsigned subtraction would wrap to a
// huge length.
std::string padded(const std::string& head, std::size_t size) { return head + std::string(size - head.size(), 'x'); }

// An empty string stands for an accepted file. Only DoubaoExecutionError is turned into text;
// another exception type escapes and fails the test.
std::string refusal(const fs::path& file) {
  try {
    validate_video_file(file);
    return "";
  } catch (const DoubaoExecutionError& error) {
    return error.message();
  }
}

// For is_video_candidate a known extension is enough whatever the bytes, and a name without one
// needs a container header. The default-folder check is narrower: it wants a bare UUID-shaped
// name, with or without braces and hyphens, and the header as well. A partial-download suffix
// rules a file out even when its header is right.
TEST(ExtensionDownloadFiles, VideoCandidates) {
  test::TempDir dir;
  struct Case {
    std::string name, bytes;
    bool candidate, default_candidate;
  } cases[] = {
      {"clip.mp4", "anything", true, false},
      {"CLIP.WEBM", "anything", true, false},
      {"clip.mp4.crdownload", FTYP, false, false},
      {"clip.part", FTYP, false, false},
      {UUID, FTYP, true, true},
      {"{" + UUID + "}", FTYP, true, true},
      {"3f2b8c1e9a4d4e0fb1c27d8e9f0a1b2c", std::string("\x1A\x45\xDF\xA3", 4) + "webm", true, true},
      {UUID, "no header at all", false, false},
      {"notes", FTYP, true, false},
      {UUID + ".mp4", FTYP, true, false},
  };
  for (const auto& c : cases) {
    fs::path file = dir.path() / c.name;
    test::write_file(file, c.bytes);
    EXPECT_EQ(is_video_candidate(file), c.candidate) << c.name;
    EXPECT_EQ(is_default_folder_candidate(file), c.default_candidate) << c.name;
    // Two rows share the bare UUID name with different bytes, so each row starts without the
    // other's file.
    fs::remove(file);
  }
  // A folder is refused, although it exists and can be listed.
  EXPECT_FALSE(is_video_candidate(dir.path()));
}

TEST(ExtensionDownloadFiles, DefaultFolderScanIsBoundedAndSnapshotted) {
  test::TempDir home;
  fs::path downloads = home.path() / "Downloads";
  test::write_file(downloads / "plain.mp4", padded(FTYP, 20000));  // someone else's file
  test::write_file(downloads / "a" / "b" / UUID, padded(FTYP, 20000));
  test::write_file(downloads / "a" / "b" / "c" / "0f2b8c1e-9a4d-4e0f-b1c2-7d8e9f0a1b2c", padded(FTYP, 20000));
  // HOME now leads to the temporary tree. The config folder has no user-dirs.dirs yet, so the
  // lookup falls back to Downloads under HOME.
  test::ScopedEnv env_home("HOME", home.path().string());
  test::ScopedEnv env_config("XDG_CONFIG_HOME", (home.path() / "config").string());
  auto folders = default_download_folders(home.path() / "profile", home.path() / "staging");
  ASSERT_EQ(folders, std::vector<fs::path>{fs::canonical(downloads)});

  auto found = find_new_default_download(folders, {}, {});
  ASSERT_TRUE(found);
  EXPECT_EQ(found->filename().string(), UUID);  // two levels below; three levels below is never seen
  auto snapshot = snapshot_default_downloads(folders);
  EXPECT_EQ(snapshot.size(), 1u);
  // Once a file is in the snapshot it no longer counts as new, which keeps files from before the
  // download out of the result.
  EXPECT_EQ(find_new_default_download(folders, snapshot, {}), std::nullopt);
  // The third argument leaves out named paths by itself, even when the snapshot is empty.
  EXPECT_EQ(find_new_default_download(folders, {}, {*found}), std::nullopt);

  // The XDG folder, then the profile's own choice; the staging folder itself never counts.
  fs::path xdg = home.path() / "Fetched";
  // The folder has to exist before the check below, since fs::canonical throws on a missing path.
  fs::create_directories(xdg);
  test::write_file(home.path() / "config" / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/Fetched\"\n");
  // Downloads still exists but is not returned: the XDG folder replaces it rather than being added
  // to it.
  EXPECT_EQ(default_download_folders(home.path() / "profile", home.path() / "staging"),
            std::vector<fs::path>{fs::canonical(xdg)});
  fs::path chosen = home.path() / "chosen";
  fs::create_directories(chosen);
  test::write_file(home.path() / "profile" / "Default" / "Preferences",
                   nlohmann::json{{"download", {{"default_directory", chosen.string()}}}}.dump());
  // The Preferences entry wins although user-dirs.dirs is still in place.
  EXPECT_EQ(default_download_folders(home.path() / "profile", home.path() / "staging"),
            std::vector<fs::path>{fs::canonical(chosen)});
  // With the chosen folder passed as the staging folder the list is empty; there is no falling
  // back to the XDG folder or Downloads.
  EXPECT_TRUE(default_download_folders(home.path() / "profile", chosen).empty());
}

// Eligibility decides between these three files: the partial file is passed over although it was
// written later, and the one in the subfolder is not looked at, which leaves older.mp4.
TEST(ExtensionDownloadFiles, StagingFolderTakesTheNewestCandidate) {
  test::TempDir dir;
  test::write_file(dir.path() / "older.mp4", FTYP);
  test::write_file(dir.path() / "newer.mp4.crdownload", FTYP);
  test::write_file(dir.path() / "sub" / "deeper.mp4", FTYP);
  EXPECT_EQ(find_download_in_folder(dir.path(), {})->filename(), "older.mp4");
  // Excluding the one finished file gives no result rather than the partial or the nested one.
  EXPECT_EQ(find_download_in_folder(dir.path(), {dir.path() / "older.mp4"}), std::nullopt);
}

TEST(ExtensionDownloadFiles, ContainerAndVideoChecks) {
  test::TempDir dir;
  // An empty folder used as PATH makes ffprobe impossible to find.
  fs::path no_tools = dir.path() / "empty-bin";
  fs::create_directories(no_tools);
  // An empty refusal means accepted. The sizes pin the lower limit: 10239 bytes are refused and
  // 10240 pass. The executable and text rows are 20000 bytes long, so size cannot be the reason
  // for their refusal. The short file gets the size message even with ffprobe at hand, not a
  // complaint from ffprobe.
  struct Case {
    std::string name, bytes;
    bool with_ffprobe;
    std::string refusal;
  } cases[] = {
      {"exe.mp4", padded("MZ" + FTYP, 20000), true, "下载内容是 Windows 可执行文件，不是视频，已阻止归档。"},
      {"text.mp4", padded("hello", 20000), true, "下载文件不是已识别的视频容器（仅接受 MP4/MOV 或 WebM）。"},
      {"short.mp4", padded(FTYP, 10239), true, "下载视频文件过小，已拒绝归档。"},
      {"header-only.mp4", padded(FTYP, 10240), false, ""},
      {"clip.mp4", test::short_video_clip(), true, ""},
      {"clip-no-probe.mp4", test::short_video_clip(), false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path file = dir.path() / c.name;
    test::write_file(file, c.bytes);
    // The optional makes the override conditional and keeps it alive until the end of the
    // iteration, after refusal() has run.
    std::optional<test::ScopedEnv> path;
    if (!c.with_ffprobe) path.emplace("PATH", no_tools.string());
    EXPECT_EQ(refusal(file), c.refusal);
  }
  // These are the bytes of the header-only row, which passed without ffprobe. With ffprobe on the
  // PATH they are refused, so this check needs the tool installed where the tests run.
  fs::path junk = dir.path() / "junk.mp4";
  test::write_file(junk, padded(FTYP, 10240));
  // rfind with position 0 tests for a prefix; what follows the colon is left open.
  EXPECT_EQ(refusal(junk).rfind("ffprobe 无法读取下载视频：", 0), 0u) << refusal(junk);
}

TEST(ExtensionDownloadFiles, RecoveryPlan) {
  // The rows fit one rule: requested is raised to at least 1, existing is clamped between 0 and
  // requested, and the difference is what to start. So 3 requested with 5 existing starts 0, and
  // -2 existing counts as 0 and starts 3. Rows are skipped only when at least as many are ready as
  // were requested.
  struct Case {
    int requested, existing, ready, skip, start;
  } cases[] = {
      {2, 1, 2, 1, 1},  // every result listed: the first row is the archived one
      {2, 1, 1, 0, 1},  // fewer listed: the listed row is the missing one
      {1, 0, 0, 0, 1}, {0, 0, 3, 0, 1}, {3, 5, 3, 3, 0}, {3, -2, 3, 0, 3},
  };
  for (const auto& c : cases) {
    auto plan = recovery_download_plan(c.requested, c.existing, c.ready);
    EXPECT_EQ(plan.rows_to_skip, c.skip) << c.requested << "/" << c.existing << "/" << c.ready;
    EXPECT_EQ(plan.downloads_to_start, c.start) << c.requested << "/" << c.existing << "/" << c.ready;
  }
}

TEST(ExtensionDownloadFiles, TimelineKeepsTheNewestTwentyAndManifestsKeepChinese) {
  test::TempDir dir;
  fs::path file = dir.path() / "extension_download_diagnostics.json";
  // The ordered type matters, because the key order is compared further down.
  nlohmann::ordered_json attempts = nlohmann::ordered_json::array();
  for (int i = 0; i < 25; ++i) attempts.push_back({{"at", "2026-01-01T00:00:00"}, {"phase", "old-" + std::to_string(i)}});
  test::write_file(file, nlohmann::ordered_json{{"task_id", "job-1"}, {"attempts", attempts}}.dump());
  // With 25 old entries and this one there are 26. Keeping 20 drops old-0 to old-5, so old-6 comes
  // first and the new entry sits at index 19.
  append_download_timeline(file, "job-1", "timed_out", {{"destination", "/s"}, {"wait_seconds", 3}});
  auto read = nlohmann::ordered_json::parse(test::read_file(file));
  ASSERT_EQ(read["attempts"].size(), 20u);
  EXPECT_EQ(read["attempts"][0]["phase"], "old-6");
  EXPECT_EQ(read["attempts"][19]["phase"], "timed_out");
  std::vector<std::string> keys;
  for (const auto& [key, value] : read["attempts"][19].items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"at", "phase", "destination", "wait_seconds"}));

  fs::path manifest = dir.path() / "m" / "download-001.json";
  // The folder "m" does not exist yet, so writing the manifest has to create it.
  write_json_file(manifest, {{"source_type", "doubao_watermark_extension"}, {"saved_path", "/视频.mp4"}, {"size_bytes", 5}});
  EXPECT_EQ(test::read_file(manifest),
            "{\n  \"source_type\": \"doubao_watermark_extension\",\n  \"saved_path\": \"/视频.mp4\",\n"
            "  \"size_bytes\": 5\n}\n");
}

// Only the part after the last slash or backslash is kept. If that part is empty, "." or "..", the
// fallback name is used, so the result cannot climb out of the folder.
TEST(ExtensionDownloadFiles, SuggestedNamesStayInsideTheFolder) {
  struct Case {
    std::string suggested, name;
  } cases[] = {
      {"../x.mp4", "x.mp4"}, {"a\\b.mp4", "b.mp4"}, {"..", "recovery-007.mp4"}, {"", "recovery-007.mp4"},
      {".", "recovery-007.mp4"}, {"dir/", "recovery-007.mp4"}, {"clip.mp4", "clip.mp4"},
  };
  for (const auto& c : cases) EXPECT_EQ(safe_download_name(c.suggested, "recovery-007.mp4"), c.name) << c.suggested;
  // Both numbers are padded to three digits, 7 to 007 and 2 to 002.
  EXPECT_EQ(staged_stem(7, 2), "recovery-007-002");
}

// Chrome's urls table as the history reader sees it.
void write_history(const fs::path& file, const std::vector<std::pair<std::string, long long>>& rows) {
  // SQLite creates a missing database file but not its parent folders.
  fs::create_directories(file.parent_path());
  sqlite3* db = nullptr;
  // A fatal assertion needs a function returning void, and it leaves only this helper, not the
  // calling test.
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  sqlite3_exec(db, "CREATE TABLE urls(id INTEGER PRIMARY KEY, url LONGVARCHAR, title LONGVARCHAR, "
                   "visit_count INTEGER DEFAULT 0, last_visit_time INTEGER NOT NULL)", nullptr, nullptr, nullptr);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO urls(url, last_visit_time) VALUES(?, ?)", -1, &insert, nullptr);
  for (const auto& [url, at] : rows) {
    // SQLITE_TRANSIENT makes SQLite take its own copy of the text, so the binding does not depend
    // on the row's string.
    sqlite3_bind_text(insert, 1, url.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(insert, 2, at);
    sqlite3_step(insert);
    // A stepped statement must be reset before new values can be bound to it for the next row.
    sqlite3_reset(insert);
  }
  // The statement goes first, because sqlite3_close refuses to close a connection that still has
  // an open one.
  sqlite3_finalize(insert);
  sqlite3_close(db);
}

TEST(ExtensionDownloadFiles, HistoryAddressesNewestFirstWithinThirtyRows) {
  test::TempDir dir;
  // Spaces and a percent sign need escaping in a file URI, so this name shows whether the path
  // survives however it is opened.
  fs::path profile = dir.path() / "my profile 100%";
  std::vector<std::pair<std::string, long long>> rows;
  // Times run from 10 to 400 in steps of 10, which leaves gaps where the odd rows below can be
  // slotted in.
  for (int i = 1; i <= 40; ++i) rows.push_back({"https://www.doubao.com/chat/" + std::to_string(1000 + i), i * 10});
  rows.push_back({"https://www.doubao.com/chat/abc", 395});            // not canonical
  rows.push_back({"https://www.doubao.com/chat/12?from=home", 396});   // canonical with a query
  rows.push_back({"https://evil.example/chat/99", 1000});              // another host
  rows.push_back({"https://www.doubao.com/chat/", 397});               // the home page
  write_history(profile / "Default" / "History", rows);
  auto addresses = history_chat_addresses(profile);
  // By time the reader meets 1040 (400), the blank one (397), 12 (396), abc (395), then 1039 down
  // to 1014, which makes 4 + 26 = 30 rows. The other host is newest of all but takes up none of
  // the thirty.
  ASSERT_EQ(addresses.size(), 28u);  // 30 rows read: 28 canonical, the blank and "abc" ones skipped
  EXPECT_EQ(addresses[0], "https://www.doubao.com/chat/1040");
  EXPECT_EQ(addresses[1], "https://www.doubao.com/chat/12?from=home");
  EXPECT_EQ(addresses[2], "https://www.doubao.com/chat/1039");
  EXPECT_EQ(addresses.back(), "https://www.doubao.com/chat/1014");
  // A missing profile and a file that is no database both give an empty list instead of an error.
  EXPECT_TRUE(history_chat_addresses(dir.path() / "missing").empty());
  test::write_file(dir.path() / "broken" / "Default" / "History", "not a database");
  EXPECT_TRUE(history_chat_addresses(dir.path() / "broken").empty());
}

}  // namespace
}  // namespace korv::generation
