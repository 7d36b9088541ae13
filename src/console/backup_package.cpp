/*
 * Packs a database snapshot and folders into a ZIP with a hashed file list, and unpacks such a ZIP
 * into a staging folder while checking it against that list. Writing runs from package_entries,
 * which pairs entry names with source files, to write_package, which hashes the sources before
 * libzip reads them again on closing the archive. Reading runs through list_entries,
 * parse_manifest and validate_manifest; read_valid_manifest stops there, while
 * extract_and_validate goes on to write the files and compare sizes and digests. The two SQL
 * functions stand apart from the ZIP work and change rows through the connection they are given.
 * No mutable state outlives a call.
 */
#include "console/backup_package.h"

#include <zip.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <set>
#include <stdexcept>
#include <sys/stat.h>
#include <utility>

#include "store/base/crypto.h"
#include "store/db/database.h"

namespace korv::console {

namespace fs = std::filesystem;

namespace {

// These texts are the messages of BackupError, declared in the order in which extract_and_validate
// reaches their checks. A package that breaks several rules is therefore reported with the
// earliest one.
constexpr const char* kNotZip = "备份文件不是有效的 ZIP 包";
constexpr const char* kTooManyFiles = "备份文件包含过多文件";
constexpr const char* kTooLarge = "备份文件解压后过大";
constexpr const char* kNoManifest = "备份文件缺少 manifest.json";
constexpr const char* kManifestUnreadable = "备份说明文件无法读取";
constexpr const char* kUnsupportedFormat = "备份格式或版本不受支持";
constexpr const char* kFileListInvalid = "备份文件清单无效";
constexpr const char* kDatabaseMissingOrDuplicate = "备份缺少数据库或文件清单重复";
constexpr const char* kListMismatch = "备份清单与实际文件不一致";
constexpr const char* kDigestInvalid = "备份校验信息无效";
constexpr const char* kUnsafePath = "备份中存在不安全的文件路径";
constexpr const char* kLinkEntry = "备份中不允许包含链接文件";
constexpr const char* kIncomplete = "备份文件不完整";
constexpr const char* kChecksumFailed = "备份文件校验失败";

// Top-level names a package may hold; the folders among them are never a file themselves.
const std::set<std::string, std::less<>> kAllowedRoots = {"database", "products", "profiles", "tiktok-shop-profiles",
                                                          MANIFEST_ENTRY};
// The manifest is left out because it is the one allowed top-level name that is itself a file;
// validate_archive_name uses this set to refuse a file called just "products".
const std::set<std::string, std::less<>> kFolderRoots = {"database", "products", "profiles", "tiktok-shop-profiles"};

// ---- libzip handles -------------------------------------------------------------------------

struct ZipCloser {
  // Discarding drops pending changes without writing them, so a write_package that throws half way
  // leaves no partly filled package. For an archive opened read-only it simply frees the handle.
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
using ZipArchive = std::unique_ptr<zip_t, ZipCloser>;

// An open entry belongs to its archive, so this handle has to go before the ZipArchive does;
// read_entry keeps it local for that reason.
struct ZipFileCloser {
  void operator()(zip_file_t* file) const { zip_fclose(file); }
};
using ZipFile = std::unique_ptr<zip_file_t, ZipFileCloser>;

// Failure gives a null handle and the libzip code is dropped. Each caller has its own answer:
// read_valid_manifest returns nullopt, extract_and_validate throws kNotZip.
ZipArchive open_for_reading(const fs::path& package) {
  int error = 0;
  zip_t* archive = zip_open(package.c_str(), ZIP_RDONLY, &error);
  return ZipArchive(archive);
}

// A snapshot of one directory record. The index, not the name, is what later calls use to open the
// entry and to ask for its attributes.
struct ArchiveEntry {
  zip_uint64_t index;
  std::string name;
  std::uint64_t size;  // declared, uncompressed
  bool folder;
};

std::vector<ArchiveEntry> list_entries(zip_t* archive) {
  const zip_int64_t count = zip_get_num_entries(archive, 0);
  std::vector<ArchiveEntry> entries;
  // A negative count, libzip's answer for a missing archive, would turn into a huge unsigned
  // reservation, so it is raised to 0; the loop below then does not run.
  entries.reserve(static_cast<std::size_t>(std::max<zip_int64_t>(count, 0)));
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_stat_t stat;
    zip_stat_init(&stat);
    // One record without a readable name refuses the whole package, since the manifest comparison
    // needs the complete list of names.
    if (zip_stat_index(archive, static_cast<zip_uint64_t>(i), 0, &stat) != 0 || (stat.valid & ZIP_STAT_NAME) == 0) {
      throw BackupError(kNotZip);
    }
    const std::string name = stat.name;
    // An entry whose size libzip does not know counts as 0 bytes. As the size is also the read
    // limit, nothing of it is extracted.
    const std::uint64_t size = (stat.valid & ZIP_STAT_SIZE) != 0 ? stat.size : 0;
    entries.push_back({static_cast<zip_uint64_t>(i), name, size, !name.empty() && name.back() == '/'});
  }
  return entries;
}

// Gives the names that the manifest has to list. Folder entries and the manifest itself are left
// out, because write_package lists neither.
std::vector<std::string> file_entry_names(const std::vector<ArchiveEntry>& entries) {
  std::vector<std::string> names;
  for (const auto& entry : entries) {
    if (!entry.folder && entry.name != MANIFEST_ENTRY) names.push_back(entry.name);
  }
  return names;
}

// The pointer refers into the caller's vector and stays valid only while that vector is neither
// changed nor destroyed.
const ArchiveEntry* find_manifest(const std::vector<ArchiveEntry>& entries) {
  for (const auto& entry : entries) {
    if (!entry.folder && entry.name == MANIFEST_ENTRY) return &entry;
  }
  return nullptr;
}

// Reads at most `limit` bytes of an entry, handing them to `sink` chunk by chunk; the entry's
// data may run on past its declared size, and the rest is never read. A damaged entry throws.
template <class Sink>
void read_entry(zip_t* archive, const ArchiveEntry& entry, std::uint64_t limit, Sink&& sink) {
  ZipFile file(zip_fopen_index(archive, entry.index, 0));
  if (!file) throw std::runtime_error("backup entry cannot be opened: " + std::string(zip_strerror(archive)));
  std::vector<char> buffer(BACKUP_CHUNK_BYTES);
  std::uint64_t remaining = limit;
  while (remaining > 0) {
    // Each request is capped by both the buffer and what is left of the limit. With full reads, a
    // limit of 2.5 MiB is fetched as 1 MiB, 1 MiB and 0.5 MiB.
    const auto want = static_cast<zip_uint64_t>(std::min<std::uint64_t>(remaining, buffer.size()));
    const zip_int64_t got = zip_fread(file.get(), buffer.data(), want);
    if (got < 0) throw std::runtime_error("backup entry cannot be read: " + std::string(zip_file_strerror(file.get())));
    // Data that ends before the limit is no error here. For extracted files the shortfall shows up
    // later, when extract_and_validate compares the staged size with the manifest.
    if (got == 0) break;
    sink(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
    remaining -= static_cast<std::uint64_t>(got);
  }
}

std::optional<nlohmann::json> parse_manifest(zip_t* archive, const ArchiveEntry& entry) {
  // The declared size is tested before any reading, and the read below is limited to that same
  // size, so the text held in memory cannot grow past MAX_MANIFEST_BYTES.
  if (entry.size > MAX_MANIFEST_BYTES) return std::nullopt;
  std::string text;
  read_entry(archive, entry, entry.size, [&](std::string_view chunk) { text.append(chunk); });
  // With exceptions turned off, malformed JSON comes back as a discarded value, which becomes
  // nullopt. A damaged ZIP entry still throws from read_entry.
  auto manifest = nlohmann::json::parse(text, nullptr, false);
  if (manifest.is_discarded()) return std::nullopt;
  return manifest;
}

// The components of an entry name, a backslash counting as "/"; empty and "." components dropped.
std::vector<std::string> name_components(std::string_view name) {
  // Empty and "." parts are still in this result: "/a" gives "" and "a", and the leading "" is how
  // validate_archive_name recognises an absolute name. staged_path is where they are skipped.
  std::vector<std::string> parts;
  std::string current;
  for (const char c : name) {
    if (c == '/' || c == '\\') {
      parts.push_back(std::move(current));
      // A moved-from string has unspecified content, so it is cleared before the next component is
      // collected.
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  parts.push_back(std::move(current));
  return parts;
}

// Only joins, without checking for "..", so validate_archive_name must have accepted the name
// first. No part contains a slash, which matters because appending an absolute path would replace
// the staging folder instead of extending it.
fs::path staged_path(const fs::path& staging, std::string_view name) {
  fs::path target = staging;
  for (const auto& part : name_components(name)) {
    if (part.empty() || part == ".") continue;
    target /= part;
  }
  return target;
}

struct FileDigest {
  std::uint64_t size = 0;
  std::string sha256;
};

// Size and digest come from the same pass over the file, so they describe the same bytes. The
// writer uses both for the manifest; the reader uses the digest to check a staged file.
FileDigest digest_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw BackupWriteError("无法读取文件 " + path.string());
  Sha256Stream digest;
  std::vector<char> buffer(BACKUP_CHUNK_BYTES);
  FileDigest result;
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    // The last read usually comes up short and sets the stream's fail state, yet its bytes still
    // count. A 1.5 MiB file gives 1 MiB, then 0.5 MiB, and the loop condition ends it.
    const auto got = static_cast<std::size_t>(in.gcount());
    if (got == 0) break;
    digest.update(std::string_view(buffer.data(), got));
    result.size += got;
  }
  // End of file and a real read error both end the loop; only bad() tells them apart, and without
  // it a truncated read would yield a digest that looks valid.
  if (in.bad()) throw BackupWriteError("无法读取文件 " + path.string());
  result.sha256 = digest.finish();
  return result;
}

// ---- runtime rows -----------------------------------------------------------------------------

bool table_exists(RetryingConnection& conn, std::string_view table) {
  return !conn.execute("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?", {table}).empty();
}

std::set<std::string> table_columns(RetryingConnection& conn, const std::string& table) {
  std::set<std::string> columns;
  for (const auto& row : conn.execute("SELECT name FROM pragma_table_info(?)", {table})) columns.insert(row.text("name"));
  return columns;
}

// An engaged value is bound as a parameter, SQL NULL included, while an empty optional stands for
// the clock. The two must not be swapped: null_value clears a column, nullopt stamps it.
struct Assignment {
  const char* column;
  std::optional<SqlValue> value;  // nullopt: the current UTC time in SQLite's own form
};

// One UPDATE of the columns the table has; a package of an older layout may lack some of them,
// and the schema set-up that follows adds them.
void reset_row(RetryingConnection& conn, const std::string& table, const std::vector<Assignment>& assignments,
               const char* where) {
  if (!table_exists(conn, table)) return;
  const auto columns = table_columns(conn, table);
  std::string sql = "UPDATE \"" + table + "\" SET ";
  SqlParams params;
  bool first = true;
  for (const auto& assignment : assignments) {
    // Skipping unknown columns keeps the statement valid. If a table had only status and
    // updated_at of those listed, the result would be SET status = ?, updated_at =
    // datetime('now').
    if (columns.count(assignment.column) == 0) continue;
    if (!first) sql += ", ";
    first = false;
    sql += std::string(assignment.column) + " = ";
    if (assignment.value) {
      sql += "?";
      params.push_back(*assignment.value);
    } else {
      sql += "datetime('now')";
    }
  }
  // With none of the columns present the statement would end after SET, so nothing is run.
  if (first) return;
  sql += where;
  conn.execute(sql, params);
}

}  // namespace

void sanitize_runtime_state(RetryingConnection& conn) {
  const SqlValue null_value;
  const std::nullopt_t now = std::nullopt;
  reset_row(conn, "worker_runtime",
            {{"status", SqlValue("stopped")},
             {"active_profile_id", null_value},
             {"active_job_id", null_value},
             {"worker_pid", null_value},
             {"message", SqlValue("Restored backup: Worker stopped")},
             {"updated_at", now},
             {"stop_requested_at", null_value},
             // The snapshot's lease holder is a worker that no longer runs; left in place it
             // would keep every new worker out until the lease expires.
             {"lease_owner_id", SqlValue("")},
             {"lease_expires_at", null_value}},
            " WHERE id = 1");
  // The empty condition resets every slot row, unlike the two runtime tables, where only the row
  // with id 1 is touched.
  reset_row(conn, "worker_slots",
            {{"profile_id", null_value},
             {"generation_job_id", null_value},
             {"status", SqlValue("idle")},
             {"message", SqlValue("等待调度")},
             {"started_at", null_value},
             {"heartbeat_at", null_value},
             {"updated_at", now}},
            "");
  reset_row(conn, "script_runner_runtime",
            {{"status", SqlValue("stopped")},
             {"active_batch_id", null_value},
             {"message", SqlValue("Restored backup: Script runner stopped")},
             {"last_claimed_at", null_value},
             {"heartbeat_at", null_value},
             {"last_error", SqlValue("")},
             {"started_at", null_value},
             {"lease_owner_id", SqlValue("")},
             {"lease_expires_at", null_value},
             {"runner_pid", null_value},
             {"updated_at", now}},
            " WHERE id = 1");
  if (table_exists(conn, "profile_session_locks")) conn.execute("DELETE FROM profile_session_locks");
}

void clear_task_data(RetryingConnection& conn) {
  for (const auto& table : TASK_DATA_TABLES) {
    if (table_exists(conn, table)) conn.execute("DELETE FROM \"" + table + "\"");
  }
}

// ---- writing ------------------------------------------------------------------------------------

namespace {

// Appends the regular files of one folder and then descends, so files come before subfolders at
// each level: "products/b.png" precedes "products/a/1.png". Empty folders leave no trace, as only
// files produce entries.
void walk_files(const fs::path& folder, const std::string& prefix, std::vector<PackageEntry>& out) {
  std::error_code error;
  // A missing folder adds nothing instead of throwing. Because the status is that of the link
  // itself, a root that is a symbolic link is skipped too.
  if (!fs::is_directory(fs::symlink_status(folder, error))) return;
  std::vector<fs::directory_entry> files;
  std::vector<fs::directory_entry> folders;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const auto status = entry.symlink_status();
    if (fs::is_regular_file(status)) {
      files.push_back(entry);
    } else if (fs::is_directory(status)) {
      folders.push_back(entry);
    }
  }
  const auto by_name = [](const fs::directory_entry& a, const fs::directory_entry& b) {
    return a.path().filename() < b.path().filename();
  };
  // Directory iteration has no defined order; sorting makes the entry order depend on the names
  // alone.
  std::sort(files.begin(), files.end(), by_name);
  std::sort(folders.begin(), folders.end(), by_name);
  for (const auto& file : files) out.push_back({prefix + file.path().filename().string(), file.path()});
  for (const auto& sub : folders) walk_files(sub.path(), prefix + sub.path().filename().string() + "/", out);
}

}  // namespace

std::vector<PackageEntry> package_entries(const fs::path& staged_database, const fs::path& products,
                                          const std::optional<fs::path>& profiles,
                                          const std::optional<fs::path>& enterprise_profiles) {
  std::vector<PackageEntry> entries{{DATABASE_ENTRY, staged_database}};
  walk_files(products, "products/", entries);
  if (profiles) walk_files(*profiles, "profiles/", entries);
  if (enterprise_profiles) walk_files(*enterprise_profiles, "tiktok-shop-profiles/", entries);
  return entries;
}

void write_package(const fs::path& package, const ManifestFlags& flags, const std::vector<PackageEntry>& entries) {
  nlohmann::ordered_json files = nlohmann::ordered_json::array();
  // All sources are hashed before the archive is opened, so an unreadable one fails before any
  // package is written. libzip reads the files again in zip_close, so they must not change in
  // between, or their digests will not match on extraction.
  for (const auto& entry : entries) {
    const FileDigest digest = digest_file(entry.source);
    files.push_back({{"path", entry.name}, {"size", digest.size}, {"sha256", digest.sha256}});
  }
  nlohmann::ordered_json excluded = {"videos", "downloads", "logs", "evidence", "trash"};
  // This list only describes the package; the validation and extraction here never read it.
  if (!flags.includes_tasks) excluded.push_back("tasks");
  const nlohmann::ordered_json manifest = {
      {"format", BACKUP_FORMAT},
      {"version", BACKUP_VERSION},
      {"created_at", flags.created_at},
      {"label", flags.label},
      {"includes_profiles", flags.includes_profiles},
      {"includes_tasks", flags.includes_tasks},
      {"excluded", std::move(excluded)},
      {"files", std::move(files)},
  };
  // Invalid UTF-8 in a string is replaced, where the default handling would throw.
  const std::string manifest_text = manifest.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);

  int open_error = 0;
  // ZIP_EXCL makes an existing file at this path an error, so entries are never added to an older
  // package.
  ZipArchive archive(zip_open(package.c_str(), ZIP_CREATE | ZIP_EXCL, &open_error));
  if (!archive) {
    // Without an archive there is no handle to ask for the message, so the code is converted
    // through a temporary error object. The text is copied before that object is released.
    zip_error_t error;
    zip_error_init_with_code(&error, open_error);
    const std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    throw BackupWriteError(text);
  }
  const auto add = [&](const std::string& name, zip_source_t* source) {
    if (source == nullptr) throw BackupWriteError(zip_strerror(archive.get()));
    const zip_int64_t index = zip_file_add(archive.get(), name.c_str(), source, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
      // libzip takes ownership of the source only when the add succeeds; after a failure it still
      // belongs to this code and would leak.
      zip_source_free(source);
      throw BackupWriteError(zip_strerror(archive.get()));
    }
    if (zip_set_file_compression(archive.get(), static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, BACKUP_DEFLATE_LEVEL) != 0) {
      throw BackupWriteError(zip_strerror(archive.get()));
    }
  };
  // libzip keeps a pointer to this text rather than a copy, so manifest_text has to live until
  // zip_close has returned. Adding it before the others makes it the first entry.
  add(MANIFEST_ENTRY, zip_source_buffer(archive.get(), manifest_text.data(), manifest_text.size(), 0));
  // This only registers the path; start 0 and length -1 mean the whole file, which is opened and
  // compressed later.
  for (const auto& entry : entries) add(entry.name, zip_source_file(archive.get(), entry.source.c_str(), 0, -1));
  // The package is actually written here, so missing sources and a full disk can surface at this
  // point. After a failure the archive is still owned by the handle, which discards it.
  if (zip_close(archive.get()) != 0) throw BackupWriteError(zip_strerror(archive.get()));
  (void)archive.release();  // closed: zip_close freed it
}

// ---- reading and validation ---------------------------------------------------------------------

void validate_manifest(const nlohmann::json& manifest, const std::vector<std::string>& file_entries) {
  // The object test has to come first because value() throws on other JSON types. A missing format
  // or version becomes null, which equals neither constant.
  if (!manifest.is_object() || manifest.value("format", nlohmann::json()) != BACKUP_FORMAT ||
      manifest.value("version", nlohmann::json()) != BACKUP_VERSION) {
    throw BackupError(kUnsupportedFormat);
  }
  const auto files = manifest.find("files");
  if (files == manifest.end() || !files->is_array() || files->empty()) throw BackupError(kFileListInvalid);
  std::set<nlohmann::json> paths;
  for (const auto& item : *files) {
    // A missing path is stored as null and items that are not objects are left out, so both kinds
    // are caught by the comparisons below.
    if (item.is_object()) paths.insert(item.contains("path") ? item["path"] : nlohmann::json());
  }
  // Three items with two distinct paths give a set of 2 against a list of 3 and are refused. Equal
  // sizes also prove that every item is an object, which the digest loop relies on.
  if (paths.count(DATABASE_ENTRY) == 0 || paths.size() != files->size()) throw BackupError(kDatabaseMissingOrDuplicate);
  std::set<nlohmann::json> entries(file_entries.begin(), file_entries.end());
  // The entry names are strings, so equality also proves that every manifest path is a string;
  // extract_and_validate later reads them as such without a test.
  if (paths != entries) throw BackupError(kListMismatch);
  for (const auto& item : *files) {
    // Only the presence and type of the digest are checked here. Its value is compared once the
    // file has been extracted.
    if (!item.contains("sha256") || !item["sha256"].is_string()) throw BackupError(kDigestInvalid);
  }
}

void validate_archive_name(std::string_view name, std::uint32_t external_attributes) {
  const auto parts = name_components(name);
  // A leading separator leaves an empty first part followed by others. An empty name has just one
  // part and is refused because "" is no allowed root.
  const bool absolute = parts.front().empty() && parts.size() > 1;
  const bool climbs = std::find(parts.begin(), parts.end(), "..") != parts.end();
  // A file entry named only by a top-level folder would put a file where the folder belongs.
  const bool bare_folder = parts.size() == 1 && kFolderRoots.count(parts.front()) != 0;
  if (absolute || climbs || kAllowedRoots.count(parts.front()) == 0 || bare_folder) throw BackupError(kUnsafePath);
  // For a Unix link the attributes may be 0xA1FF0000: shifted they give 0xA1FF, and the file type
  // bits leave 0xA000, which is S_IFLNK.
  const std::uint32_t mode = external_attributes >> 16;
  if ((mode & S_IFMT) == S_IFLNK) throw BackupError(kLinkEntry);
}

// Reads the entry directory and the manifest but no other content, which keeps listing cheap. A
// package returned here can still fail the size and digest checks of extract_and_validate.
std::optional<nlohmann::json> read_valid_manifest(const fs::path& package) {
  ZipArchive archive = open_for_reading(package);
  if (!archive) return std::nullopt;
  try {
    const auto entries = list_entries(archive.get());
    const ArchiveEntry* manifest_entry = find_manifest(entries);
    if (manifest_entry == nullptr) return std::nullopt;
    auto manifest = parse_manifest(archive.get(), *manifest_entry);
    if (!manifest) return std::nullopt;
    validate_manifest(*manifest, file_entry_names(entries));
    return manifest;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Files are written only after the manifest rules hold, and compared only after all are written. A
// refusal can therefore leave files in the staging folder, which the caller has to clear. Broken
// rules throw BackupError; damaged entries and failed writes throw other runtime errors.
nlohmann::json extract_and_validate(const fs::path& package, const fs::path& staging) {
  ZipArchive archive = open_for_reading(package);
  if (!archive) throw BackupError(kNotZip);
  const auto entries = list_entries(archive.get());
  if (static_cast<std::int64_t>(entries.size()) > MAX_ARCHIVE_FILES) throw BackupError(kTooManyFiles);
  std::uint64_t declared = 0;
  for (const auto& entry : entries) {
    declared += entry.size;
    if (declared > MAX_ARCHIVE_BYTES) throw BackupError(kTooLarge);
  }
  const ArchiveEntry* manifest_entry = find_manifest(entries);
  if (manifest_entry == nullptr) throw BackupError(kNoManifest);
  const auto manifest = parse_manifest(archive.get(), *manifest_entry);
  if (!manifest) throw BackupError(kManifestUnreadable);
  validate_manifest(*manifest, file_entry_names(entries));

  for (const auto& entry : entries) {
    // Folder entries need no work, since the parents of each file are created on demand. The
    // manifest is no folder, so it is extracted into staging as well.
    if (entry.folder) continue;
    zip_uint8_t system = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(archive.get(), entry.index, 0, &system, &attributes) != 0) attributes = 0;
    // Only archives made on Unix keep a file mode in the upper bits.
    if (system != ZIP_OPSYS_UNIX) attributes = 0;
    validate_archive_name(entry.name, attributes);
    const fs::path target = staged_path(staging, entry.name);
    fs::create_directories(target.parent_path());
    std::ofstream out(target, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("cannot write " + target.string());
    read_entry(archive.get(), entry, entry.size, [&](std::string_view chunk) {
      out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    });
    // Write errors stick to the stream, so the chunks are not tested one by one. Closing flushes
    // the last buffered bytes, and the test after it covers the flush too.
    out.close();
    if (!out) throw std::runtime_error("cannot write " + target.string());
  }

  for (const auto& item : (*manifest)["files"]) {
    const auto& size = item["size"];
    // JSON 12 parses as unsigned and passes, while 12.0 is a float and -1 is negative, so both are
    // refused. The unsigned test keeps a value above the signed range from being taken for a
    // negative one.
    if (!size.is_number_integer() || (size.is_number_integer() && size.get<std::int64_t>() < 0 && !size.is_number_unsigned())) {
      throw std::runtime_error("backup manifest size is no whole number");
    }
    const fs::path file = staged_path(staging, item["path"].get<std::string>());
    std::error_code error;
    const auto actual = fs::file_size(file, error);
    // The error code is tested first because the size is meaningless when the lookup failed.
    // Comparing sizes before hashing spares reading a file that is already known to be wrong.
    if (error || !fs::is_regular_file(fs::symlink_status(file)) || actual != size.get<std::uint64_t>()) {
      throw BackupError(kIncomplete);
    }
    if (digest_file(file).sha256 != item["sha256"].get<std::string>()) throw BackupError(kChecksumFailed);
  }
  return *manifest;
}

// A null value counts as absent and gives the fallback. Numbers are accepted in place of booleans:
// 0 is false, anything else true.
bool manifest_flag(const nlohmann::json& manifest, const char* key, bool fallback) {
  const auto it = manifest.find(key);
  if (it == manifest.end() || it->is_null()) return fallback;
  if (it->is_boolean()) return it->get<bool>();
  if (it->is_number()) return it->get<double>() != 0;
  if (it->is_string() || it->is_array() || it->is_object()) return !it->empty();
  return fallback;
}

}  // namespace korv::console
