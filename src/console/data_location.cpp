/*
 * Moves the console's data root to another folder and reports its size and free space. A move runs
 * in a fixed order: the destination is checked, the SQLite log is checkpointed, the tree is copied
 * and its totals compared, absolute paths inside the copied database are rewritten, the locator is
 * switched, and the old root is deleted last. Work up to the switch changes the new folder, apart
 * from the checkpoint, so an earlier failure is answered by deleting the copy. Entries named by
 * kept_entries are left out of the counting, the copying and the deletion alike, and these three
 * must agree.
 */
#include "console/data_location.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>
#include <system_error>
#include <utility>

#include "cloud/installer_referral.h"
#include "store/base/text.h"
#include "store/repository.h"
#include "store/runtime/runtime_paths.h"

namespace korv::console {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

constexpr const char* EMPTY_DESTINATION = "请选择新的数据目录";
constexpr const char* NOT_ABSOLUTE = "新的数据目录必须是绝对路径";
constexpr const char* SAME_FOLDER = "新的数据目录与当前目录相同";
constexpr const char* NESTED_FOLDER = "新的数据目录不能是当前目录的子目录或父目录";
constexpr const char* NOT_EMPTY = "新的数据目录必须不存在或为空目录";
constexpr const char* MISSING_PARENT = "新的数据目录的上级目录不存在";
constexpr const char* SHORT_DISK = "目标磁盘可用空间不足，至少需要当前数据目录完整大小的可用空间";
// The messages ending in a colon are prefixes: the text of the caught exception is appended to
// them.
constexpr const char* COPY_FAILED = "复制数据目录失败：";
constexpr const char* COUNT_MISMATCH = "迁移校验失败：目标目录的文件数量或总大小与源数据不一致";
constexpr const char* BROKEN_COPY = "迁移校验失败：目标 SQLite 数据库不完整";
constexpr const char* LOCATOR_FAILED = "切换数据目录失败：";
constexpr const char* CLEANUP_WARNING = "新目录已启用，但旧目录未能完全清理：";

struct PathColumn {
  const char* table;
  const char* column;
};
// Columns that hold one path as plain text. A path column missing here would keep naming the old
// root, which is deleted after the move. Paths inside the JSON of task_groups are handled
// separately in rebase_database_paths.
constexpr std::array PATH_COLUMNS{PathColumn{"product_images", "stored_path"}, PathColumn{"video_assets", "stored_path"},
                                  PathColumn{"profiles", "local_path"}, PathColumn{"enterprise_profiles", "local_path"},
                                  PathColumn{"deleted_profile_directories", "local_path"}};

// The database's fixed place below a root; migrate looks here in the copy to decide whether there
// are stored paths to rebase.
fs::path store_file_of(const fs::path& root) { return root / "data" / "app" / "korvel.db"; }

// `path` is `folder` or below it, judged lexically by components.
bool lexically_within(const fs::path& folder, const fs::path& path) {
  const fs::path f = folder.lexically_normal();
  const fs::path p = path.lexically_normal();
  auto pi = p.begin();
  for (auto fi = f.begin(); fi != f.end(); ++fi, ++pi) {
    if (fi->empty()) continue;  // the trailing separator's empty name
    // Whole components are compared, so /data/korv2 is not within /data/korv although the text
    // begins the same way. Equal paths count as within.
    if (pi == p.end() || *fi != *pi) return false;
  }
  return true;
}

// Takes the reason from errno, so it must be called straight after the failed system call, before
// anything else can overwrite it.
[[noreturn]] void raise_file_error(const char* what, const fs::path& path) {
  throw fs::filesystem_error(what, path, std::error_code(errno, std::generic_category()));
}

// Access and modification times of `source` onto `target`, a link itself rather than its target.
void copy_times(const fs::path& source, const fs::path& target) {
  struct stat info {};
  if (::lstat(source.c_str(), &info) != 0) raise_file_error("cannot read file times", source);
  const struct timespec times[2] = {info.st_atim, info.st_mtim};
  if (::utimensat(AT_FDCWD, target.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) raise_file_error("cannot set file times", target);
}

// Owns one file descriptor and closes it on every way out, exceptions included. It cannot be
// copied, since two owners would close the same number twice.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }
  // Closing a written file reports the last write errors.
  void close_checked(const fs::path& path) {
    const int fd = fd_;
    // Given up before the close, so the destructor does not close the number again when the error
    // below is thrown.
    fd_ = -1;
    if (::close(fd) != 0) raise_file_error("cannot close the copied file", path);
  }

 private:
  int fd_;
};

// The file's bytes copied inside the kernel (copy_file_range: no pass through this process, a
// shared extent where the file system offers one), its permission bits kept.
void copy_file_contents(const fs::path& source, const fs::path& target) {
  Descriptor in(::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (in.get() < 0) raise_file_error("cannot open file", source);
  struct stat info {};
  if (::fstat(in.get(), &info) != 0) raise_file_error("cannot read file", source);
  // O_EXCL makes an existing target an error instead of overwriting it.
  Descriptor out(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, info.st_mode & 07777));
  if (out.get() < 0) raise_file_error("cannot create file", target);
  // Counts down from the size seen at opening, so a file that keeps growing cannot keep the loop
  // running.
  off_t left = info.st_size;
  bool in_kernel = true;
  while (left > 0) {
    ssize_t copied = -1;
    if (in_kernel) {
      // Null offsets make the kernel advance both descriptors' own positions, so the read and
      // write fallback continues exactly where this call stopped.
      copied = ::copy_file_range(in.get(), nullptr, out.get(), nullptr, static_cast<std::size_t>(left), 0);
      // These codes are taken to mean that the kernel cannot copy between this pair of files; the
      // loop then changes to read and write for the rest. Other errors, except an interruption,
      // end the copy.
      if (copied < 0 && (errno == EXDEV || errno == ENOSYS || errno == EOPNOTSUPP || errno == EINVAL)) {
        in_kernel = false;
        continue;
      }
    } else {
      char buffer[1 << 16];
      const ssize_t read_now = ::read(in.get(), buffer, sizeof buffer);
      if (read_now < 0 && errno == EINTR) continue;
      if (read_now < 0) raise_file_error("cannot read file", source);
      copied = 0;
      // A write may accept less than it was given: of 65536 bytes read, 40000 may go out first and
      // the remaining 25536 on the next turn.
      while (copied < read_now) {
        const ssize_t written = ::write(out.get(), buffer + copied, static_cast<std::size_t>(read_now - copied));
        if (written < 0 && errno == EINTR) continue;
        if (written < 0) raise_file_error("cannot write file", target);
        copied += written;
      }
    }
    if (copied < 0 && errno == EINTR) continue;
    if (copied < 0) raise_file_error("cannot copy file", target);
    if (copied == 0) break;  // the file shrank while it was copied; the verification will tell
    left -= copied;
  }
  // The mode given to open is reduced by the process's umask; setting it again restores the
  // source's exact bits.
  if (::fchmod(out.get(), info.st_mode & 07777) != 0) raise_file_error("cannot set file mode", target);
  out.close_checked(target);
}

void copy_entry(const fs::path& source_root, const fs::path& destination_root, const fs::path& source, const fs::path& target) {
  // The status of the entry itself, so a link to a folder is handled as a link and not descended
  // into.
  const auto status = fs::symlink_status(source);
  if (fs::is_symlink(status)) {
    fs::path link = fs::read_symlink(source);
    // Links are copied, never followed: one into the old root keeps pointing into the same tree.
    if (link.is_absolute() && lexically_within(source_root, link)) {
      // With /old moving to /new, a link to /old/media/a.mp4 becomes one to /new/media/a.mp4.
      // Relative links and links leading outside the source root keep their text.
      link = destination_root / link.lexically_normal().lexically_relative(source_root.lexically_normal());
    }
    fs::create_symlink(link, target);
    copy_times(source, target);
  } else if (fs::is_directory(status)) {
    // Passing the source makes the new folder take over its permissions.
    fs::create_directory(target, source);
    std::vector<fs::path> children;
    for (const auto& entry : fs::directory_iterator(source)) children.push_back(entry.path());
    // Directory iteration has no defined order; sorting makes the copy run in the same order each
    // time.
    std::sort(children.begin(), children.end());
    for (const auto& child : children) copy_entry(source_root, destination_root, child, target / child.filename());
    // Must follow the children, because creating an entry in a folder changes that folder's
    // modification time.
    copy_times(source, target);
  } else if (fs::is_regular_file(status)) {
    copy_file_contents(source, target);
    copy_times(source, target);
  }
  // Sockets, pipes and devices belong to a running program, not to the data.
}

// The stored text rebased onto the destination when it is an absolute path whose resolved form
// lies inside the old root; nullopt for every other value.
std::optional<std::string> rebased(const std::string& text, const fs::path& old_root, const fs::path& destination) {
  if (text.empty() || text.find('\0') != std::string::npos) return std::nullopt;
  const fs::path stored(text);
  if (!stored.is_absolute()) return std::nullopt;
  fs::path resolved;
  try {
    resolved = runtime_paths::resolve_path(stored);
  } catch (const std::exception&) {
    // A stored path that cannot be resolved is left as it stands instead of failing the whole
    // move.
    return std::nullopt;
  }
  if (!lexically_within(old_root, resolved)) return std::nullopt;
  const fs::path relative = resolved.lexically_relative(old_root);
  // With /old moving to /new, "/old/media/a.png" becomes "/new/media/a.png". The root itself has
  // the relative form ".", which is dropped so that the result is "/new" and not "/new/.".
  const fs::path result = relative.empty() || relative == "." ? destination : destination / relative;
  const std::string out = result.string();
  if (out == text) return std::nullopt;
  return out;
}

// Rewrites path strings at any depth of the value, in place, and tells whether anything changed,
// so that untouched snapshots need no update. Object keys are not examined.
bool rebase_json(ordered_json& value, const fs::path& old_root, const fs::path& destination) {
  bool changed = false;
  if (value.is_string()) {
    if (auto moved = rebased(value.get<std::string>(), old_root, destination)) {
      value = *moved;
      changed = true;
    }
  } else if (value.is_structured()) {
    // The recursive call stands before the "or"; the other way round, the first change would stop
    // later items from being visited.
    for (auto& item : value) changed = rebase_json(item, old_root, destination) || changed;
  }
  return changed;
}

// The space open to an unprivileged process, which can be less than all the free space on the
// disk.
std::int64_t free_bytes_of(const fs::path& folder) { return static_cast<std::int64_t>(fs::space(folder).available); }

}  // namespace

void copy_tree_keeping_times(const fs::path& source, const fs::path& destination, const std::vector<std::string>& skipped) {
  fs::create_directory(destination, source);
  std::vector<fs::path> children;
  for (const auto& entry : fs::directory_iterator(source)) {
    if (std::find(skipped.begin(), skipped.end(), entry.path().filename().string()) == skipped.end()) children.push_back(entry.path());
  }
  std::sort(children.begin(), children.end());
  // The two roots are passed down unchanged through the recursion, because links at any depth are
  // rebased against them.
  for (const auto& child : children) copy_entry(source, destination, child, destination / child.filename());
  copy_times(source, destination);
}

DataLocationService::DataLocationService(fs::path data_root, LocalDatabase database, std::vector<fs::path> kept_files)
    : data_root_(std::move(data_root)), database_(std::move(database)), kept_files_(std::move(kept_files)) {}

fs::path DataLocationService::root() const { return runtime_paths::resolve_path(data_root_); }

std::vector<std::string> DataLocationService::kept_entries(const fs::path& root) const {
  std::vector<fs::path> files = kept_files_;
  if (files.empty()) files = {runtime_paths::data_root_locator_path(), cloud::installer_referral_path()};
  std::vector<std::string> names;
  for (const auto& file : files) {
    // Only the parent is resolved: a kept file that is itself a link counts by where it lies, not
    // by what it points to.
    const fs::path resolved = runtime_paths::resolve_path(file.parent_path()) / file.filename();
    if (resolved == root || !lexically_within(root, resolved)) continue;
    // For root /data/korv and the file /data/korv/config/a.json this is "config", so everything
    // else in that folder stays behind too. Two files below the same entry give one name.
    const std::string first = resolved.lexically_relative(root).begin()->string();
    if (std::find(names.begin(), names.end(), first) == names.end()) names.push_back(first);
  }
  return names;
}

TreeStatistics DataLocationService::statistics(const fs::path& root, const std::vector<std::string>& skipped) const {
  TreeStatistics total;
  // A root that does not exist counts as zero files and zero bytes.
  if (!fs::is_directory(root)) return total;
  for (const auto& entry : fs::directory_iterator(root)) {
    if (std::find(skipped.begin(), skipped.end(), entry.path().filename().string()) != skipped.end()) continue;
    const auto stats = regular_file_statistics(entry.path());
    total.files += stats.files;
    total.bytes += stats.bytes;
  }
  return total;
}

ordered_json DataLocationService::summary(bool migration_available) const {
  const fs::path current = root();
  const auto stats = statistics(current, kept_entries(current));
  // Free space cannot be asked of a missing path, so a root not yet created is measured through
  // its parent.
  const fs::path measured = fs::exists(current) ? current : current.parent_path();
  ordered_json answer;
  answer["root"] = current.string();
  answer["files"] = stats.files;
  answer["bytes"] = stats.bytes;
  answer["free_bytes"] = free_bytes_of(measured);
  answer["migration_available"] = migration_available;
  return answer;
}

fs::path DataLocationService::validated_destination(const std::string& destination) const {
  const std::string trimmed = text::trim(destination);
  if (trimmed.empty()) throw DataLocationError(EMPTY_DESTINATION);
  fs::path resolved;
  try {
    const fs::path expanded = runtime_paths::expand_user(fs::path(trimmed));
    if (!expanded.is_absolute()) throw DataLocationError(NOT_ABSOLUTE);
    resolved = runtime_paths::resolve_path(expanded);
  } catch (const DataLocationError&) {
    // DataLocationError is itself a std::exception, so this handler has to come before the general
    // one to pass a refusal on unchanged.
    throw;
  } catch (const std::exception&) {
    throw DataLocationError(NOT_ABSOLUTE);
  }
  const fs::path current = root();
  if (resolved == current) throw DataLocationError(SAME_FOLDER);
  // Both directions are refused. A destination inside the current root would be copied into itself
  // and then deleted with the old root; one above it already contains the data.
  if (lexically_within(current, resolved) || lexically_within(resolved, current)) throw DataLocationError(NESTED_FOLDER);
  std::error_code error;
  const auto status = fs::symlink_status(resolved, error);
  // A file, a link or a folder whose contents cannot be read is refused just like a filled folder.
  if (fs::exists(status) && !(fs::is_directory(status) && fs::is_empty(resolved, error) && !error)) throw DataLocationError(NOT_EMPTY);
  // The copy creates only the last folder of the path, so its parent has to be there already.
  if (!fs::is_directory(resolved.parent_path(), error)) throw DataLocationError(MISSING_PARENT);
  return resolved;
}

// Works on the copied database alone; the original keeps its old paths and stays usable if the
// move fails.
void DataLocationService::rebase_database_paths(const fs::path& old_root, const fs::path& destination) const {
  const LocalDatabase copy(store_file_of(destination));
  copy.initialize();
  copy.connect_immediate([&](RetryingConnection& conn) {
    for (const auto& [table, column] : PATH_COLUMNS) {
      // Table and column names cannot be bound as SQL parameters, so they are joined in from the
      // constant list above; the values are bound.
      const std::string select = std::string("SELECT rowid, ") + column + " FROM " + table;
      const std::string update = std::string("UPDATE ") + table + " SET " + column + " = ? WHERE rowid = ?";
      const auto rows = conn.execute(select);
      for (const auto& row : rows) {
        const auto& value = row.values()[1];
        if (!value.is_text()) continue;
        if (auto moved = rebased(value.as_text(), old_root, destination)) conn.execute(update, {*moved, row.values()[0].as_int()});
      }
    }
    const auto groups = conn.execute("SELECT rowid, product_snapshot FROM task_groups");
    for (const auto& row : groups) {
      const auto& value = row.values()[1];
      if (!value.is_text()) continue;
      // Parsing without exceptions marks broken JSON as discarded, and such a snapshot is kept as
      // it is.
      ordered_json snapshot = ordered_json::parse(value.as_text(), nullptr, false);
      if (snapshot.is_discarded()) continue;
      if (rebase_json(snapshot, old_root, destination)) {
        // Written compactly with the keys in their stored order; invalid UTF-8 is replaced instead
        // of making dump throw.
        conn.execute("UPDATE task_groups SET product_snapshot = ? WHERE rowid = ?",
                     {snapshot.dump(-1, ' ', false, ordered_json::error_handler_t::replace), row.values()[0].as_int()});
      }
    }
  });
  const bool intact = copy.connect([](RetryingConnection& conn) {
    // SQLite answers a single row "ok" for an intact database. Asking after the updates covers the
    // rewritten rows as well.
    const auto row = conn.execute("PRAGMA integrity_check").fetchone();
    return row && row->values()[0].is_text() && row->values()[0].as_text() == "ok";
  });
  if (!intact) throw DataLocationError(BROKEN_COPY);
}

// Returns an empty text on success and a warning otherwise. It does not throw for a failed
// deletion, because the new root is already in use by then and the move counts as done.
std::string DataLocationService::clean_up_old_root(const fs::path& old_root, const std::vector<std::string>& kept) const {
  try {
    if (kept.empty()) {
      fs::remove_all(old_root);
      return "";
    }
    // The names are collected first, so that nothing is deleted while the folder is still being
    // iterated.
    std::vector<fs::path> entries;
    for (const auto& entry : fs::directory_iterator(old_root)) {
      if (std::find(kept.begin(), kept.end(), entry.path().filename().string()) == kept.end()) entries.push_back(entry.path());
    }
    for (const auto& entry : entries) fs::remove_all(entry);
    return "";
  } catch (const std::exception& error) {
    return std::string(CLEANUP_WARNING) + error.what();
  }
}

ordered_json DataLocationService::migrate(const std::string& destination) const {
  const fs::path target = validated_destination(destination);
  const fs::path source = root();
  const auto kept = kept_entries(source);
  // Measured on the parent, since the target itself may not exist yet.
  if (free_bytes_of(target.parent_path()) < statistics(source, kept).bytes) throw DataLocationError(SHORT_DISK);
  if (fs::exists(database_.path())) {
    // Busy (a reader in another process) leaves part of the log beside the file; the copy
    // takes the log along, so nothing is lost either way.
    database_.connect([](RetryingConnection& conn) { conn.execute("PRAGMA wal_checkpoint(TRUNCATE)"); });
  }
  // Taken again: the checkpoint has just emptied the log, so the copy is checked against the
  // tree as it is copied.
  const auto stats = statistics(source, kept);
  try {
    // An empty target folder is removed so that the copy creates it anew with the source root's
    // permissions.
    if (fs::exists(fs::symlink_status(target))) fs::remove(target);
    copy_tree_keeping_times(source, target, kept);
    // Nothing is skipped here, because the kept entries were never copied. The comparison has to
    // precede the rebasing, which may change the size of the database file.
    const auto copied = statistics(target, {});
    if (copied.files != stats.files || copied.bytes != stats.bytes) throw DataLocationError(COUNT_MISMATCH);
    if (fs::exists(store_file_of(target))) rebase_database_paths(source, target);
  } catch (const std::exception& error) {
    std::error_code ignored;
    // The error code overload keeps a failed deletion from replacing the error that is being
    // reported.
    fs::remove_all(target, ignored);
    // Refusals with their own message pass through unchanged; everything else, including a
    // database error during the rebasing, gets the copy-failed prefix.
    if (dynamic_cast<const DataLocationError*>(&error) != nullptr) throw;
    throw DataLocationError(COPY_FAILED + std::string(error.what()));
  }
  try {
    // The turning point of the move: the old root is deleted only after this write has succeeded.
    runtime_paths::write_configured_data_root(target);
  } catch (const std::exception& error) {
    throw DataLocationError(LOCATOR_FAILED + std::string(error.what()));
  }
  ordered_json answer;
  answer["message"] = DATA_LOCATION_MOVED_MESSAGE;
  answer["root"] = target.string();
  answer["files"] = stats.files;
  answer["bytes"] = stats.bytes;
  // Empty when the old root was cleaned up completely.
  answer["source_cleanup_warning"] = clean_up_old_root(source, kept);
  return answer;
}

}  // namespace korv::console
