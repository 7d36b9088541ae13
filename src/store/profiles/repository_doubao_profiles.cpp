/*
 * Registers, shows, edits and deletes browser profiles, keeping the rows of the profiles table in
 * step with folders below the profiles root. Reads and edits end in one shared view that joins the
 * stored row with facts found at that moment: the folder, the extension's health, the lease and
 * the last login window. Confirmations and the folder sync move a profile back to available once
 * the disk shows what was awaited. Deletion spans disk and database, so it checks first, moves the
 * folder, then changes the rows, and puts the folder back if that last step fails.
 */
#include "store/profiles/repository_doubao_profiles.h"

#include <algorithm>
#include <set>
#include <vector>

#include "store/db/database.h"
#include "platform/move.h"
#include "store/base/errors.h"
#include "store/profiles/login_window_log.h"
#include "store/profiles/profile_sessions.h"
#include "store/runtime/profile_browser.h"
#include "store/db/row_json.h"
#include "store/runtime/runtime_paths.h"
#include "store/requests/catalogue_requests.h"
#include "store/base/text.h"

namespace korv {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

DoubaoProfileFamily SchedulerRepository::doubao_profiles() const { return DoubaoProfileFamily(shared_context()); }

namespace {

// Lower priority numbers come first, and the name settles ties.
constexpr const char* PROFILE_ORDER = "ORDER BY priority, name";

bool is_folder(const fs::path& path) {
  // The error code overload makes a missing or unreadable path answer false instead of throwing.
  std::error_code ec;
  return fs::is_directory(path, ec);
}

}  // namespace

DoubaoProfileFamily::DoubaoProfileFamily(std::shared_ptr<const StoreContext> context, ExtensionSpecSource extension_spec)
    : StoreFamily(std::move(context)), extension_spec_source_(std::move(extension_spec)) {
  // The context was moved into the base class, so it is read back through ctx(). The default
  // source captures its own copy of the resource root and so does not depend on this object's
  // address.
  if (!extension_spec_source_)
    extension_spec_source_ = [root = ctx().resource_root()] { return approved_extension(root); };
}

const ManagedExtensionSpec& DoubaoProfileFamily::extension_spec() const {
  // The spec is loaded at the first call and kept for the life of this object. If the source
  // throws, nothing is stored and the next call tries again.
  if (!extension_spec_) extension_spec_ = std::make_shared<const ManagedExtensionSpec>(extension_spec_source_());
  return *extension_spec_;
}

std::optional<Row> DoubaoProfileFamily::read_profile(std::string_view profile_id) const {
  return db().connect(
      [&](RetryingConnection& conn) { return conn.execute("SELECT * FROM profiles WHERE id = ?", {profile_id}).fetchone(); });
}

// ---- runtime view --------------------------------------------------------------------------------

ordered_json DoubaoProfileFamily::with_profile_runtime_status(const Row& row, std::string_view kind) const {
  // The answer starts as a copy of the stored row and is then overlaid; the profile row itself is
  // not written. The lease lookup further down opens its own unit of work and may purge expired
  // leases, so callers here build the view after their own unit has ended.
  ordered_json answer = row_to_json(row);
  const auto folder = ctx().resolve_profile_path(row.text("local_path"), kind);
  if (kind == PROFILE_KIND_DOUBAO) {
    // Usage counts for its own day only; the row is left as the worker wrote it.
    if (row.text("daily_usage_date") != ctx().today()) {
      // A profile that used 6 of 6 yesterday and is stored as quota_exhausted is shown today with
      // 0 used, available and no blocked date. Other statuses, such as attention, outlast the
      // change of day.
      answer["daily_used"] = 0;
      if (row.text("status") == "quota_exhausted") {
        answer["status"] = "available";
        answer["blocked_date"] = "";
      }
    }
  }
  // This key is set in both cases and is empty when the stored path does not resolve. local_path
  // then keeps its stored text, so the reader can still see what was registered.
  answer["resolved_local_path"] = folder ? folder->string() : std::string();
  if (folder) answer["local_path"] = folder->string();
  if (kind == PROFILE_KIND_DOUBAO) {
    if (folder) {
      const ExtensionHealth health = extension_health(*folder, extension_spec());
      answer["watermark_extension_installed"] = health.installed;
      answer["watermark_extension_ready"] = health.ready;
      answer["watermark_extension_approved"] = health.approved;
      answer["watermark_extension_version"] = health.version;
      answer["watermark_extension_message"] = health.message;
    } else {
      // The same five keys are filled without a folder, so a reader need not test whether they
      // exist.
      answer["watermark_extension_installed"] = false;
      answer["watermark_extension_ready"] = false;
      answer["watermark_extension_approved"] = false;
      answer["watermark_extension_version"] = "";
      answer["watermark_extension_message"] = "Profile 浏览器目录缺失";
    }
    // The stored status is used, not the day-adjusted one; quota_exhausted and available share the
    // last branch, so the result is the same. That branch needs a folder holding Chrome's local
    // state to say logged_in, and otherwise says unknown.
    const std::string status = row.text("status");
    if (status == "login_pending")
      answer["login_state"] = "not_logged_in";
    else if (status == "attention")
      answer["login_state"] = "needs_attention";
    else
      answer["login_state"] = folder && is_folder(*folder) && profile_browser::has_chrome_local_state(*folder) ? "logged_in" : "unknown";
  }
  const auto lease = ProfileSessionFamily(shared_context()).get_profile_session(kind, row.text("id"));
  // Without a lease the key is still present, as null; login_window below follows the same rule.
  answer["session_lock"] = lease ? *lease : ordered_json(nullptr);
  // The last login window's own account of itself: a window that never opened is not "closed".
  const auto window = folder ? read_login_window_record(*folder) : std::nullopt;
  answer["login_window"] = window ? ordered_json{{"state", window->state}, {"message", window->message}} : ordered_json(nullptr);
  return answer;
}

ordered_json DoubaoProfileFamily::get_profile(std::string_view profile_id) const {
  const auto row = read_profile(profile_id);
  if (!row) throw NotFoundError(std::string(MESSAGE_PROFILE_NOT_FOUND));
  return with_profile_runtime_status(*row);
}

ordered_json DoubaoProfileFamily::list_profiles() const {
  // The rows are fetched completely before any view is built, because each view opens a unit of
  // work of its own for the lease.
  const auto rows = db().connect([&](RetryingConnection& conn) {
    return conn.execute(std::string("SELECT * FROM profiles ") + PROFILE_ORDER).fetchall();
  });
  ordered_json answer = ordered_json::array();
  for (const Row& row : rows) answer.push_back(with_profile_runtime_status(row));
  return answer;
}

ordered_json DoubaoProfileFamily::get_profile_readiness() const {
  const std::string today = ctx().today();
  const std::string now = ctx().now_iso();
  // An aggregate without GROUP BY yields exactly one row even for an empty table, so at(0) holds.
  // SUM over no rows is NULL, which COALESCE turns into 0. Only enabled profiles are counted. To
  // be available, a profile needs quota left or a usage date other than today, a cooldown that is
  // over and no pending page retry: with a cooldown of 300 seconds, a submission at 10:00:00 frees
  // it at 10:05:00. The first placeholder takes the day, the other two the time.
  const Row row = db().connect([&](RetryingConnection& conn) {
    return conn
        .execute(
            "SELECT "
            "COALESCE(SUM(CASE WHEN status = 'available' "
            "AND (daily_usage_date <> ? OR daily_used < daily_capacity) "
            "AND (datetime(last_submitted_at) IS NULL "
            "OR datetime(last_submitted_at, '+' || cooldown_seconds || ' seconds') <= datetime(?)) "
            "AND (datetime(page_entry_retry_after) IS NULL OR datetime(page_entry_retry_after) <= datetime(?)) "
            "THEN 1 ELSE 0 END), 0) AS available_profiles, "
            "COALESCE(SUM(CASE WHEN status = 'attention' THEN 1 ELSE 0 END), 0) AS attention_profiles, "
            "COALESCE(SUM(CASE WHEN status = 'quota_exhausted' THEN 1 ELSE 0 END), 0) AS quota_exhausted_profiles, "
            "COUNT(*) AS configured_profiles FROM profiles WHERE enabled = 1",
            {today, now, now})
        .rows()
        .at(0);
  });
  ordered_json answer;
  for (const char* key : {"available_profiles", "attention_profiles", "quota_exhausted_profiles", "configured_profiles"})
    answer[key] = row.integer(key);
  return answer;
}

// ---- registration --------------------------------------------------------------------------------

ordered_json DoubaoProfileFamily::create_profile(const schemas::ProfileCreate& request) const {
  // The wizard's name rules: a name its deletion would refuse must not get in by hand either.
  const std::string name = validated_profile_name(request.name);
  const std::string local_path = text::trim(request.local_path);
  // The result may be empty. The text is then still registered, but can be compared with other
  // rows only as text.
  const auto folder = ctx().resolve_profile_path(local_path);
  const std::string id = ctx().new_id();
  db().connect_immediate([&](RetryingConnection& conn) {
    // The table's unique constraints would refuse these too, in SQLite's words.
    if (!conn.execute("SELECT 1 FROM profiles WHERE name = ?", {name}).empty())
      throw ValidationError(std::string(MESSAGE_PROFILE_NAME_TAKEN));
    for (const Row& other : conn.execute("SELECT local_path FROM profiles").fetchall()) {
      const std::string stored = other.text("local_path");
      // Equal text catches a repeated path even when it does not resolve; equal resolved paths
      // catch two spellings of one folder. The test on folder matters: two unresolved paths are
      // both empty optionals and would compare equal, so unrelated profiles would be refused as
      // duplicates.
      if (stored == local_path || (folder && ctx().resolve_profile_path(stored) == folder))
        throw ValidationError("该目录已登记为其他 Profile");
    }
    const std::string now = ctx().now_iso();
    // The path text is kept as given; the start-up repair makes it portable.
    conn.execute(
        "INSERT INTO profiles (id, name, local_path, enabled, status, daily_capacity, cooldown_seconds, priority, "
        "created_at, updated_at) VALUES (?, ?, ?, 1, 'available', ?, ?, ?, ?, ?)",
        {id, name, local_path, request.daily_capacity, request.cooldown_seconds, request.priority, now, now});
  });
  // The new row is read back through the shared view, so the reply has the same shape as any later
  // read.
  return get_profile(id);
}

ordered_json DoubaoProfileFamily::create_profile_login_wizard(const schemas::ProfileWizardCreate& request) const {
  std::string name;
  // The shared name check is reused, but its error is thrown again with this form's own wording.
  try {
    name = validated_profile_name(request.name);
  } catch (const ValidationError&) {
    throw ValidationError(std::string(MESSAGE_PROFILE_NAME_INVALID) + "。");
  }
  const fs::path& root = ctx().profiles_root();
  const fs::path folder = root / name;
  // A second guard behind the name rules: the folder about to be created must lie below the root
  // and not be the root itself.
  if (!path_strictly_within(root, folder)) throw ValidationError("Profile 目录必须位于本项目的 profiles 目录内。");
  const std::string id = ctx().new_id();
  db().connect_immediate([&](RetryingConnection& conn) {
    if (!conn.execute("SELECT 1 FROM profiles WHERE name = ?", {name}).empty())
      throw ValidationError("已存在同名 Profile，请使用另一个名称。");
    std::error_code ec;
    if (fs::exists(folder, ec)) throw ValidationError("同名 Profile 目录已存在，请扫描已有目录或使用另一个名称。");
    // The folder is made only after the name and folder checks have passed, so a refusal by them
    // leaves no directory behind. A failure here throws before the insert, so no row names a
    // folder that could not be created.
    fs::create_directories(folder);
    const std::string now = ctx().now_iso();
    // The profile starts as login_pending, unlike one registered by hand, and leaves that status
    // through confirm_profile_login. The folder is stored as a reference, the same form the folder
    // sync compares with.
    conn.execute(
        "INSERT INTO profiles (id, name, local_path, enabled, status, daily_capacity, cooldown_seconds, priority, "
        "created_at, updated_at) VALUES (?, ?, ?, 1, 'login_pending', ?, ?, ?, ?, ?)",
        {id, name, ctx().profile_path_reference(folder), request.daily_capacity, request.cooldown_seconds,
         request.priority, now, now});
  });
  return get_profile(id);
}

// ---- confirmations -------------------------------------------------------------------------------

ordered_json DoubaoProfileFamily::confirm_profile_login(std::string_view profile_id) const {
  // The login window is closed by now: its lease goes whatever the confirmation finds.
  ProfileSessionFamily(shared_context()).release_interactive_profile_sessions(PROFILE_KIND_DOUBAO, profile_id);
  db().connect([&](RetryingConnection& conn) {
    const auto row = conn.execute("SELECT local_path FROM profiles WHERE id = ?", {profile_id}).fetchone();
    if (!row) throw NotFoundError(std::string(MESSAGE_PROFILE_NOT_FOUND_FULL_STOP));
    const auto folder = ctx().resolve_profile_path(row->text("local_path"));
    if (!folder || !is_folder(*folder)) throw ValidationError("Profile 浏览器目录不存在，无法完成登录。");
    // The presence of Chrome's local state is the only sign of a login tested here; the folder
    // check before it gives a missing folder its own message.
    if (!profile_browser::has_chrome_local_state(*folder))
      throw ValidationError("尚未检测到浏览器登录目录。请先在弹出的 Chrome 中完成登录并关闭浏览器窗口。");
    // The update does not depend on the previous status, so confirming a login also clears an
    // attention error, a blocked date and the captcha rest with its count.
    conn.execute(
        "UPDATE profiles SET status = 'available', blocked_date = '', last_error = '', captcha_rest_until = NULL, "
        "captcha_rest_count = 0, updated_at = ? WHERE id = ?",
        {ctx().now_iso(), profile_id});
  });
  return get_profile(profile_id);
}

ordered_json DoubaoProfileFamily::confirm_profile_extension(std::string_view profile_id) const {
  // One condition serves both the SELECT and the UPDATE, so the two cannot drift apart. It looks
  // for a shorter text in last_error than the automatic recovery does, so a profile that the sync
  // leaves alone may still be confirmed by hand.
  static const char* waiting_for_extension = "status = 'attention' AND instr(last_error, '去水印') > 0";
  db().connect([&](RetryingConnection& conn) {
    const auto row = conn.execute(std::string("SELECT local_path, ") + waiting_for_extension +
                                      " AS waiting FROM profiles WHERE id = ?",
                                  {profile_id})
                         .fetchone();
    if (!row) throw NotFoundError(std::string(MESSAGE_PROFILE_NOT_FOUND));
    if (!row->integer("waiting")) throw ValidationError("该 Profile 当前不处于扩展待处理状态");
    const auto folder = ctx().resolve_profile_path(row->text("local_path"));
    if (!folder) throw ValidationError("Profile 浏览器目录不存在，请恢复包含 Profile 的备份或重新登录");
    if (!extension_health(*folder, extension_spec()).ready)
      throw ValidationError("尚未检测到可读取的去水印扩展。请安装完成后关闭浏览器窗口，再检查一次。");
    // The worker may have moved the profile meanwhile: the update repeats the condition.
    const auto changed = conn.execute(std::string("UPDATE profiles SET status = 'available', last_error = '', "
                                                  "updated_at = ? WHERE id = ? AND ") +
                                          waiting_for_extension,
                                      {ctx().now_iso(), profile_id});
    // No changed row means the status or error changed after the first read; the caller gets the
    // same refusal as if it had been so from the start.
    if (changed.rowcount() == 0) throw ValidationError("该 Profile 当前不处于扩展待处理状态");
  });
  return get_profile(profile_id);
}

// ---- edits ---------------------------------------------------------------------------------------

ordered_json DoubaoProfileFamily::update_profile(std::string_view profile_id, const schemas::ProfileUpdate& request) const {
  std::string name = text::trim(request.name);
  if (name.empty()) throw ValidationError("Profile 名称不能为空");
  db().connect([&](RetryingConnection& conn) {
    // The current name is read so that an unchanged one skips the name rules: a profile whose
    // stored name breaks them can still have its capacity, cooldown or priority edited.
    const auto row = conn.execute("SELECT name FROM profiles WHERE id = ?", {profile_id}).fetchone();
    if (!row) throw NotFoundError(std::string(MESSAGE_PROFILE_NOT_FOUND));
    // A new name must still be one a folder could carry, so that the profile stays deletable.
    if (name != row->text("name")) name = validated_profile_name(name);
    // The profile's own row is left out, or saving without a new name would be refused as a
    // duplicate.
    if (!conn.execute("SELECT 1 FROM profiles WHERE name = ? AND id <> ?", {name, profile_id}).empty())
      throw ValidationError(std::string(MESSAGE_PROFILE_NAME_TAKEN));
    // Only the row is renamed. local_path and the folder on disk stay, so name and folder name may
    // differ afterwards, and code that needs the folder must go by the stored path.
    conn.execute(
        "UPDATE profiles SET name = ?, daily_capacity = ?, cooldown_seconds = ?, priority = ?, updated_at = ? "
        "WHERE id = ?",
        {name, request.daily_capacity, request.cooldown_seconds, request.priority, ctx().now_iso(), profile_id});
  });
  return get_profile(profile_id);
}

ordered_json DoubaoProfileFamily::set_profile_enabled(std::string_view profile_id, bool enabled) const {
  db().connect([&](RetryingConnection& conn) {
    // SQLite counts matched rows even when the value stays the same, so 0 means an unknown id and
    // not a profile already in the wanted state.
    if (conn.execute("UPDATE profiles SET enabled = ?, updated_at = ? WHERE id = ?",
                     {enabled, ctx().now_iso(), profile_id})
            .rowcount() == 0)
      throw NotFoundError(std::string(MESSAGE_PROFILE_NOT_FOUND));
  });
  return get_profile(profile_id);
}

// ---- folder sync ---------------------------------------------------------------------------------

ordered_json DoubaoProfileFamily::sync_local_profiles() const {
  const fs::path& root = ctx().profiles_root();
  // Iterating over a missing directory would throw, so the root is created first.
  fs::create_directories(root);
  std::vector<fs::path> folders;
  for (const auto& entry : fs::directory_iterator(root)) {
    // An entry that cannot be examined counts as no directory and is passed over, so it does not
    // stop the sync.
    std::error_code ec;
    // A link that leads out of the root is no profile folder of this data root.
    if (entry.is_directory(ec) && path_strictly_within(root, entry.path())) folders.push_back(entry.path());
  }
  if (folders.empty()) return ordered_json::array();
  // Directory iteration has no defined order; sorting makes the registration order repeatable.
  std::sort(folders.begin(), folders.end());

  db().connect([&](RetryingConnection& conn) {
    // Folders that some row already names, whatever form its stored text has (a profile
    // registered by hand keeps its path text until the start-up repair).
    std::set<fs::path> named;
    for (const Row& row : conn.execute("SELECT local_path FROM profiles"))
      if (auto folder = ctx().resolve_profile_path(row.text("local_path"))) named.insert(*folder);
    for (const fs::path& folder : folders) {
      const std::string reference = ctx().profile_path_reference(folder);
      // Deleted folders are tested first: a folder recorded there stays unregistered even if it is
      // still on disk or has been put back.
      if (!conn.execute("SELECT 1 FROM deleted_profile_directories WHERE local_path = ?", {reference}).empty()) continue;
      if (!conn.execute("SELECT 1 FROM profiles WHERE local_path = ?", {reference}).empty()) continue;
      const auto resolved = ctx().resolve_profile_path(reference);
      // The text test above finds rows stored in reference form; this one finds the same folder
      // under another spelling, such as an absolute path.
      if (resolved && named.count(*resolved)) continue;
      const std::string name = folder.filename().string();
      const std::string now = ctx().now_iso();
      // A row that already has the folder's name is pointed at this folder instead of gaining a
      // twin, and keeps its id, status and limits. Only when no row was changed does the insert
      // below run.
      if (conn.execute("UPDATE profiles SET local_path = ?, updated_at = ? WHERE name = ?", {reference, now, name})
              .rowcount() > 0)
        continue;
      // Discovered folders get fixed starting values: enabled, available, 6 uses a day, a cooldown
      // of 300 seconds and priority 100.
      conn.execute(
          "INSERT INTO profiles (id, name, local_path, enabled, status, daily_capacity, cooldown_seconds, priority, "
          "created_at, updated_at) VALUES (?, ?, ?, 1, 'available', 6, 300, 100, ?, ?)",
          {ctx().new_id(), name, reference, now, now});
      // Keeps the set current within the loop, so a later entry that resolves to the same path is
      // not registered a second time.
      if (resolved) named.insert(*resolved);
    }
  });
  // Recovery runs after the registration has ended and before the listing, so the answer already
  // shows the profiles it freed.
  recover_detected_extension_profiles();
  return list_profiles();
}

int DoubaoProfileFamily::recover_detected_extension_profiles() const {
  static const char* blocked_by_extension = "status = 'attention' AND instr(last_error, '去水印扩展') > 0";
  // Only candidates are collected here. Returning the rows ends the unit of work before the slower
  // reading of extension files starts.
  const auto rows = db().connect([&](RetryingConnection& conn) {
    return conn.execute(std::string("SELECT id, local_path FROM profiles WHERE ") + blocked_by_extension).fetchall();
  });
  // The fingerprints are read outside the unit of work; the update repeats the condition.
  std::vector<std::string> ready;
  for (const Row& row : rows) {
    const auto folder = ctx().resolve_profile_path(row.text("local_path"));
    // A profile whose folder does not resolve is left in attention, since nothing on disk can show
    // that its extension is ready.
    if (folder && extension_health(*folder, extension_spec()).ready) ready.push_back(row.text("id"));
  }
  if (ready.empty()) return 0;
  return db().connect([&](RetryingConnection& conn) {
    // Counts the rows really changed, not the candidates: if three were ready and one has since
    // left the condition, the result is 2.
    int changed = 0;
    for (const std::string& id : ready)
      changed += static_cast<int>(conn.execute(std::string("UPDATE profiles SET status = 'available', last_error = '', "
                                                           "updated_at = ? WHERE id = ? AND ") +
                                                   blocked_by_extension,
                                               {ctx().now_iso(), id})
                                      .rowcount());
    return changed;
  });
}

// ---- deletion ------------------------------------------------------------------------------------

void DoubaoProfileFamily::refuse_busy_profile(RetryingConnection& conn, std::string_view profile_id) const {
  // Either sign is enough to refuse: a running job assigned to the profile, or the worker naming
  // it as active. The checks use the caller's connection so that they hold for the unit of work
  // that acts on them; delete_profile runs them once before moving the folder and again before
  // changing rows.
  if (!conn.execute("SELECT 1 FROM generation_jobs WHERE assigned_profile_id = ? AND status = 'running' LIMIT 1",
                    {profile_id})
           .empty() ||
      !conn.execute("SELECT 1 FROM worker_runtime WHERE active_profile_id = ?", {profile_id}).empty())
    throw ValidationError("该 Profile 正在执行任务，无法删除。请等待任务完成后再试。");
  // Every state other than committed blocks the deletion. The later removal of committed archive
  // rows relies on this, as no others can then remain for the profile.
  if (!conn.execute("SELECT 1 FROM video_archive_transactions WHERE profile_id = ? AND state <> 'committed' LIMIT 1",
                    {profile_id})
           .empty())
    throw ValidationError("该 Profile 仍有未完成的视频归档，无法删除。请先完成或恢复归档后再试。");
}

// The folder the sync must never register again for a profile whose own folder does not resolve.
// A name stored before registration applied the name rules still names a folder the sync could
// find when it is one plain component; a name that could be no folder needs no record.
std::string DoubaoProfileFamily::deleted_folder_reference_for_name(const std::string& name) const {
  try {
    // A name that passes the rules gets its reference directly; only a ValidationError leads to
    // the fallback below.
    return ctx().profile_reference_for_name(name);
  } catch (const ValidationError&) {
    const std::string trimmed = text::trim(name);
    const fs::path component(trimmed);
    // Names such as "a/b", ".." or blank text give an empty reference, which the caller takes as
    // nothing to record. Backslashes are refused on every platform, and has_parent_path covers
    // forms that the platform's own path rules would split.
    if (trimmed.empty() || trimmed == "." || trimmed == ".." || trimmed.find('/') != std::string::npos ||
        trimmed.find('\\') != std::string::npos || component.has_parent_path())
      return {};
    return ctx().profile_path_reference(ctx().profiles_root() / component);
  }
}

void DoubaoProfileFamily::delete_profile(std::string_view profile_id) const {
  // The lookup purges expired leases first, so only a live one refuses the deletion. This happens
  // before anything on disk or in the profile's rows has changed.
  if (ProfileSessionFamily(shared_context()).get_profile_session(PROFILE_KIND_DOUBAO, profile_id))
    throw ValidationError(std::string(MESSAGE_PROFILE_HELD_BY_BROWSER));

  const fs::path& root = ctx().profiles_root();
  struct Plan {
    std::optional<fs::path> folder;  // strictly below the root and existing
    std::string reference;
  };
  // This first unit of work only reads and decides. The folder is moved after it ends, so no
  // transaction stays open during the file work.
  const Plan plan = db().connect([&](RetryingConnection& conn) {
    const auto row = conn.execute("SELECT name, local_path FROM profiles WHERE id = ?", {profile_id}).fetchone();
    if (!row) throw NotFoundError(std::string(MESSAGE_PROFILE_NOT_FOUND_FULL_STOP));
    refuse_busy_profile(conn, profile_id);
    Plan out;
    const auto folder = ctx().resolve_profile_path(row->text("local_path"));
    // A stored value that names the root itself must never take every profile to the trash.
    if (folder && path_strictly_within(root, *folder)) {
      // The sync must skip the folder the profile really used, also after a rename.
      out.reference = ctx().profile_path_reference(*folder);
      // A missing folder leaves this empty and the trash step is skipped, but the reference is
      // still recorded, so the folder is not registered again if it comes back.
      if (is_folder(*folder)) out.folder = *folder;
    } else {
      // The stored path does not resolve or leads outside the root, so no folder is moved. Only
      // the folder the name would have is recorded.
      out.reference = deleted_folder_reference_for_name(row->text("name"));
    }
    return out;
  });

  std::optional<fs::path> trashed;
  // The move stands before the try block: if it throws, no row has been touched and there is
  // nothing to undo.
  if (plan.folder) trashed = ctx().move_to_trash(*plan.folder, "profiles");
  try {
    db().connect_immediate([&](RetryingConnection& conn) {
      // Another caller may have deleted the profile since the plan was made. Throwing here leads
      // to the handler below, which tries to put the folder back.
      if (conn.execute("SELECT 1 FROM profiles WHERE id = ?", {profile_id}).empty())
        throw NotFoundError(std::string(MESSAGE_PROFILE_NOT_FOUND_FULL_STOP));
      // The worker may have taken the profile while the folder moved.
      refuse_busy_profile(conn, profile_id);
      const std::string now = ctx().now_iso();
      // Recording the folder in the same unit of work as the row's deletion leaves no moment in
      // which the sync could register it again. A repeated deletion of the same folder replaces
      // the earlier record and its date.
      if (!plan.reference.empty())
        conn.execute("INSERT OR REPLACE INTO deleted_profile_directories (local_path, deleted_at) VALUES (?, ?)",
                     {plan.reference, now});
      // Rows that point at the profile are released before the profile row itself is deleted.
      // Running jobs were refused above, so only jobs in other states lose their assignment here.
      conn.execute("UPDATE generation_jobs SET assigned_profile_id = NULL WHERE assigned_profile_id = ?", {profile_id});
      // The reservation time goes together with the profile, or a job would keep a time for a
      // reservation it no longer has.
      conn.execute("UPDATE generation_jobs SET reserved_profile_id = NULL, reserved_at = NULL WHERE reserved_profile_id = ?",
                   {profile_id});
      conn.execute(
          "UPDATE generation_jobs SET captcha_retry_preferred_profile_id = NULL "
          "WHERE captcha_retry_preferred_profile_id = ?",
          {profile_id});
      // Events are kept as history and lose only their link to the profile.
      conn.execute("UPDATE execution_events SET profile_id = NULL WHERE profile_id = ?", {profile_id});
      conn.execute(
          "UPDATE worker_runtime SET rotation_current_profile_id = NULL, updated_at = ? "
          "WHERE rotation_current_profile_id = ?",
          {now, profile_id});
      // Slot rows are display rows the worker resets; one that still names the profile must not
      // refuse the delete below.
      conn.execute("UPDATE worker_slots SET profile_id = NULL, updated_at = ? WHERE profile_id = ?", {now, profile_id});
      // Finished archive rows are deleted and not just unlinked, unlike the jobs and events above.
      conn.execute("DELETE FROM video_archive_transactions WHERE profile_id = ? AND state = 'committed'", {profile_id});
      conn.execute("DELETE FROM profiles WHERE id = ?", {profile_id});
    });
  } catch (...) {
    // A refused deletion leaves the folder where it was.
    if (trashed) {
      std::error_code ec;
      // The folder is moved back only if nothing has taken its old place meanwhile, so a new
      // folder there is neither overwritten nor mixed with the old one. A trashed folder implies a
      // planned one, so the dereference holds.
      if (!fs::exists(*plan.folder, ec)) {
        try {
          platform::move_path(*trashed, *plan.folder);
        } catch (const fs::filesystem_error&) {
          // Left in the trash; the deletion's own error is the one to report.
        }
      }
    }
    // The original error reaches the caller unchanged, whether or not the folder could be
    // restored.
    throw;
  }
}

}  // namespace korv
