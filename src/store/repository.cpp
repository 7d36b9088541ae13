/*
 * Resolves profile folders, moves files to the trash and repairs stored profile paths for the
 * store, on top of free helpers for path containment and name checks. `SchedulerRepository` builds
 * one shared `const StoreContext`, and its operations run against that. The context derives its
 * folders from one another in member declaration order: products at /data/app/products gives
 * /data/app, then /data/app/profiles unless an option replaces it, then tiktok-shop-profiles
 * beside that. A stored profile folder travels as a reference such as "profiles/shop-a":
 * `profile_path_reference` writes it, `resolve_profile_path` reads it back, and both refuse what
 * `path_is_within` places outside the kind's root.
 */
#include "store/repository.h"

#include "store/runtime/profile_browser.h"
#include "store/runtime/runtime_paths.h"

#include <random>

#include <cxxabi.h>

#include <algorithm>
#include <cstdlib>
#include <system_error>
#include <typeinfo>
#include <vector>

#include "platform/move.h"
#include "store/base/errors.h"
#include "store/base/ids.h"
#include "store/base/text.h"

namespace korv {

namespace fs = std::filesystem;

namespace {

// Seeded per thread from the operating system's entropy.
std::int64_t system_random_integer(std::int64_t low, std::int64_t high) {
  // One engine per thread, so concurrent callers share no generator state and need no lock. Both
  // bounds are inclusive, and `low` must not exceed `high`.
  thread_local std::mt19937_64 engine{std::random_device{}()};
  return std::uniform_int_distribution<std::int64_t>(low, high)(engine);
}

// Absolute and lexically normal, without a trailing separator, so that parent_path() and
// filename() mean the folder itself.
fs::path normalized(const fs::path& p) {
  // Normalising "/data/app/products/" leaves an empty last component, so the loop steps up to
  // "/data/app/products". A bare "/" has no relative part, which ends the loop there instead of
  // repeating for ever.
  fs::path out = fs::absolute(p).lexically_normal();
  while (!out.has_filename() && out.has_relative_path()) out = out.parent_path();
  return out;
}

// Links resolved as far as the path exists; the rest is taken lexically.
fs::path resolved(const fs::path& p) {
  std::error_code ec;
  // `weakly_canonical` accepts a path whose tail does not exist yet, such as a profile folder
  // still to be created. If resolving fails, the purely lexical form is used instead.
  fs::path out = fs::weakly_canonical(fs::absolute(p), ec);
  if (ec) out = fs::absolute(p);
  return normalized(out);
}

// Keeps only the digits: "2025-01-01T20:00:05" becomes "20250101200005", which holds no colon and
// sorts by time as plain text.
std::string trash_stamp(const std::string& local_iso) {
  std::string digits;
  for (char c : local_iso)
    if (c >= '0' && c <= '9') digits.push_back(c);
  return digits;
}

}  // namespace

// ---- free helpers ---------------------------------------------------------------------------------

bool path_is_within(const fs::path& root, const fs::path& path) {
  // The operating system reads a path only up to a NUL: "profiles/victim\0/other" would be
  // judged, and acted on, as "profiles/victim".
  if (root.native().find('\0') != std::string::npos || path.native().find('\0') != std::string::npos) return false;
  // Both sides are resolved first, so a link inside the root that points elsewhere is judged by
  // its target, and a root reached through a link still matches its own children.
  const fs::path r = resolved(root);
  const fs::path p = resolved(path);
  auto pi = p.begin();
  // Every component of the root must match in turn. /d/profiles against /d/profiles-old fails at
  // the last one, where a text prefix test would pass; a path shorter than the root runs out first
  // and fails too.
  for (auto ri = r.begin(); ri != r.end(); ++ri, ++pi) {
    if (pi == p.end() || *ri != *pi) return false;
  }
  return true;
}

// Two paths that each contain the other are the same folder, so the second test excludes exactly
// the root itself.
bool path_strictly_within(const fs::path& root, const fs::path& path) {
  return path_is_within(root, path) && !path_is_within(path, root);
}

// "C:\data\profiles\shop-a\" becomes "C:/data/profiles/shop-a/", loses its final slash and gives
// "shop-a". A value without any separator is returned whole.
std::string last_path_component(std::string_view stored) {
  std::string value(stored);
  std::replace(value.begin(), value.end(), '\\', '/');
  while (!value.empty() && value.back() == '/') value.pop_back();
  const auto slash = value.rfind('/');
  return slash == std::string::npos ? value : value.substr(slash + 1);
}

std::string validated_profile_name(std::string_view name) {
  const std::string trimmed = text::trim(name);
  auto refuse = [] { return ValidationError(std::string(MESSAGE_PROFILE_NAME_INVALID)); };
  if (trimmed.empty() || trimmed == "." || trimmed == "..") throw refuse();
  std::size_t pos = 0;
  char32_t last = 0;
  // Walks whole code points rather than bytes, so `last` ends as the complete final character and
  // the Unicode blank test below can judge it.
  while (pos < trimmed.size()) {
    const char32_t c = text::decode_at(trimmed, pos);
    if (c < 32 || c == U'<' || c == U'>' || c == U':' || c == U'"' || c == U'/' || c == U'\\' || c == U'|' ||
        c == U'?' || c == U'*')
      throw refuse();
    last = c;
  }
  if (last == U'.' || text::is_unicode_space(last)) throw refuse();
  return trimmed;
}

std::string error_reason(const std::exception& error) {
  std::string message = text::trim(error.what());
  if (!message.empty()) return message;
  const char* mangled = typeid(error).name();
  int status = 0;
  // The demangler allocates its result with malloc, so it is copied into `name` and then released
  // with `free`. On failure the mangled name stands in. "korv::ValidationError" is then cut to
  // "ValidationError".
  char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string name = status == 0 && demangled ? demangled : mangled;
  std::free(demangled);
  const auto colon = name.rfind("::");
  return colon == std::string::npos ? name : name.substr(colon + 2);
}

// ---- StoreContext ---------------------------------------------------------------------------------

StoreContext::StoreContext(LocalDatabase database, fs::path uploads_root, StoreOptions options)
    : database_(std::move(database)),
      uploads_root_(normalized(uploads_root)),
      app_root_(uploads_root_.parent_path()),
      profiles_root_(options.profiles_root ? normalized(*options.profiles_root) : app_root_ / "profiles"),
      enterprise_profiles_root_(profiles_root_.parent_path() / "tiktok-shop-profiles"),
      script_generator_(std::move(options.script_generator)),
      cloud_script_generator_(std::move(options.cloud_script_generator)),
      browser_in_use_probe_(std::move(options.browser_in_use_probe)),
      clock_(options.clock ? std::move(options.clock) : system_clock()),
      new_id_(options.new_id ? std::move(options.new_id) : RecordIdSource(&new_record_id)),
      resource_root_(std::move(options.resource_root)),
      random_integer_(options.random_integer ? std::move(options.random_integer) : RandomInteger(&system_random_integer)),
      auto_enqueue_publication_tasks_(std::move(options.auto_enqueue_publication_tasks)) {
  // Calling an empty `std::function` throws, so the default is installed here and
  // `profile_browser_in_use` can call the probe without testing it.
  if (!browser_in_use_probe_) {
    browser_in_use_probe_ = [](const fs::path& folder) { return profile_browser::profile_browser_in_use(folder); };
  }
}

const fs::path& StoreContext::profile_root(std::string_view kind) const {
  return kind == PROFILE_KIND_DOUBAO ? profiles_root_ : enterprise_profiles_root_;
}

std::string StoreContext::now_iso() const { return format_local_iso(now()); }

std::string StoreContext::today() const { return format_local_date(now()); }

std::optional<fs::path> StoreContext::move_to_trash(const fs::path& source, std::string_view category) const {
  std::error_code ec;
  if (!fs::exists(source, ec)) return std::nullopt;
  const fs::path folder = app_root_ / "trash" / std::string(category);
  fs::create_directories(folder);
  // Normalised first because a source written as "shop-a/" would otherwise have an empty file
  // name.
  const fs::path name = normalized(source).filename();
  // The stamp and random part go before the extension, so "cover.png" keeps its type as
  // "cover-20250101200005-1a2b3c4d.png". The random part keeps apart two items of one name moved
  // within the same second.
  const fs::path target = folder / (name.stem().string() + "-" + trash_stamp(now_iso()) + "-" + random_hex(4) +
                                    name.extension().string());
  platform::move_path(source, target);
  return target;
}

std::optional<fs::path> StoreContext::resolve_profile_path(std::string_view stored, std::string_view kind) const {
  const fs::path& root = profile_root(kind);
  std::string value = text::trim(stored);
  if (value.empty() || value.find('\0') != std::string::npos) return std::nullopt;
  // Stores restored from Windows may hold backslash paths; on this side they are separators.
  std::replace(value.begin(), value.end(), '\\', '/');
  const fs::path given(value);
  // A relative value already begins with the root's own folder name, so it is joined to the root's
  // parent: "profiles/shop-a" under /data/app/profiles gives /data/app/profiles/shop-a. Joining it
  // to the root would double "profiles".
  const fs::path candidate = resolved(given.is_absolute() ? given : root.parent_path() / given);
  // Tested after resolving, so "profiles/../other" is refused. The root itself passes: a stored
  // "profiles" returns the root folder, not one profile's.
  if (!path_is_within(root, candidate)) return std::nullopt;
  return candidate;
}

std::string StoreContext::profile_path_reference(const fs::path& folder, std::string_view kind) const {
  const fs::path& root = profile_root(kind);
  if (!path_is_within(root, folder)) throw ValidationError(std::string(MESSAGE_PROFILE_FOLDER_INVALID));
  // The reference carries the root's own name, not the name a link points to, so that it stays
  // valid when the data root is copied to another machine.
  const fs::path relative = resolved(folder).lexically_relative(resolved(root));
  const std::string root_name = root.filename().generic_string();
  // The root relative to itself is ".", and its reference is the bare root name.
  if (relative.empty() || relative == ".") return root_name;
  return root_name + "/" + relative.generic_string();
}

std::string StoreContext::profile_reference_for_name(std::string_view name, std::string_view kind) const {
  // The name is checked before the join, because joining an absolute path would discard the root
  // and ".." would climb out of it.
  return profile_path_reference(profile_root(kind) / validated_profile_name(name), kind);
}

fs::path StoreContext::resource_root() const { return resource_root_ ? *resource_root_ : runtime_paths::resource_root(); }

bool StoreContext::profile_browser_in_use(const std::optional<fs::path>& folder) const {
  if (!folder) return false;
  // Only file-system errors count as "not in use"; any other exception from the probe reaches the
  // caller.
  try {
    return browser_in_use_probe_(*folder);
  } catch (const fs::filesystem_error&) {
    return false;
  }
}

// ---- SchedulerRepository --------------------------------------------------------------------------

SchedulerRepository::SchedulerRepository(LocalDatabase database, fs::path uploads_root, StoreOptions options)
    : context_(std::make_shared<const StoreContext>(std::move(database), std::move(uploads_root),
                                                    std::move(options))) {}

int SchedulerRepository::repair_portable_profile_paths() const {
  // The placeholders are bound by position: `taken` receives the reference and the row's id,
  // `update` the reference, the time and the id.
  struct Table {
    const char* select;
    const char* taken;
    const char* update;
    std::string_view kind;
  };
  // The sort order matters: when several rows would be rewritten to the same folder, the earliest
  // created gets it and later ones find it taken.
  static const Table tables[] = {
      {"SELECT id, name, local_path FROM profiles ORDER BY created_at, id",
       "SELECT 1 FROM profiles WHERE local_path = ? AND id <> ?",
       "UPDATE profiles SET local_path = ?, updated_at = ? WHERE id = ?", PROFILE_KIND_DOUBAO},
      {"SELECT id, name, local_path FROM enterprise_profiles ORDER BY created_at, id",
       "SELECT 1 FROM enterprise_profiles WHERE local_path = ? AND id <> ?",
       "UPDATE enterprise_profiles SET local_path = ?, updated_at = ? WHERE id = ?", PROFILE_KIND_ENTERPRISE},
  };
  const StoreContext& ctx = *context_;
  int rewritten = 0;
  for (const Table& table : tables) {
    const fs::path& root = ctx.profile_root(table.kind);
    fs::create_directories(root);
    rewritten += ctx.database().connect([&](RetryingConnection& conn) {
      int changed = 0;
      // All rows are fetched before the loop, so the updates inside it do not disturb a query
      // still being read.
      for (const Row& row : conn.execute(table.select).fetchall()) {
        const std::string id = row.text("id");
        const std::string stored = row.text("local_path");
        std::vector<fs::path> candidates;
        // Checks containment even for a name joined to the root, since that folder may be a link
        // leading out. Duplicates are dropped and the order of adding is the order of preference.
        auto add = [&](const fs::path& candidate) {
          if (!path_is_within(root, candidate)) return;
          if (std::find(candidates.begin(), candidates.end(), candidate) == candidates.end())
            candidates.push_back(candidate);
        };
        auto add_named = [&](std::string_view name) {
          try {
            add(resolved(root / validated_profile_name(name)));
          } catch (const ValidationError&) {
            // A name no folder could carry names no candidate.
          }
        };
        // The stored path is preferred, then the profile's name, then the stored path's last
        // component. For a row named "Shop A" with "C:\old\profiles\shop-a", the stored path lies
        // outside the root, leaving "Shop A" and then "shop-a" to look for under it.
        if (auto folder = ctx.resolve_profile_path(stored, table.kind)) add(*folder);
        add_named(row.text("name"));
        add_named(last_path_component(stored));

        std::error_code ec;
        // Takes the first candidate that exists as a folder; one that cannot be examined counts as
        // absent. With none left, the row keeps its stored value.
        auto target = std::find_if(candidates.begin(), candidates.end(),
                                   [&](const fs::path& c) { return fs::is_directory(c, ec); });
        if (target == candidates.end()) continue;
        const std::string reference = ctx.profile_path_reference(*target, table.kind);
        // A row already in portable form is not written, so its `updated_at` stays and it is not
        // counted.
        if (reference == stored) continue;
        // Two restored rows may point at one folder; the folder keeps its first row and the
        // other row is left for the operator rather than failing the whole start-up.
        if (!conn.execute(table.taken, {reference, id}).empty()) continue;
        conn.execute(table.update, {reference, ctx.now_iso(), id});
        ++changed;
      }
      return changed;
    });
  }
  return rewritten;
}

}  // namespace korv
