#pragma once
// `SchedulerRepository`: the one store of the application. Every query and change of the store
// file, and every file operation on product images, profile folders, thumbnails, videos and the
// trash, goes through one of its operations.
//
// Shape: the repository is a thin facade over families. Each family is a small value class in its
// own files that holds the shared, immutable `StoreContext`.
//
// Family rule:
// - A family of the store's own areas (settings, catalogue, planning, library, profiles) lives in
//   store/<area>/repository_<family>.{h,cpp} and is reached through the facade, which hands one
//   out per call (`repo.settings().get_settings()`). Adding one:
//     1. store/<area>/repository_<family>.h: `class XFamily : public StoreFamily { public: using StoreFamily::StoreFamily; ... };`
//     2. below: a forward declaration `class XFamily;` and one accessor line `XFamily x() const;`
//     3. its .cpp: `XFamily SchedulerRepository::x() const { return XFamily(context_); }`
// - A family of a higher subsystem (cloud, generation, publication) lives in
//   src/<subsystem>/store/repository_<family>.{h,cpp}, is built from the shared context
//   (`XFamily(repo.shared_context())`) and is never declared here, so the store never names the
//   libraries built on it.
// - A call from one subsystem into another (a finished job creating publication tasks) is a
//   callback injected through `StoreOptions`, as the script generators are.
// Callers include the family's header to use it.
//
// Nothing is kept in memory between calls: the context holds only fixed folders, the database
// handle, the clock, the id source and the injected collaborators, so one instance may serve
// several threads and several instances in several processes share one file.
#include <exception>
#include <filesystem>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/base/clock.h"
#include "store/db/database.h"

namespace korv {

namespace cloud {
class ScriptGenerator;
}

class ScriptProviderKeyFile;

// Resource kinds of browser profiles: a Doubao profile (`profiles`) or a seller-centre profile
// (`enterprise_profiles`). Any kind other than "doubao" lives under the seller-centre root.
inline constexpr std::string_view PROFILE_KIND_DOUBAO = "doubao";
inline constexpr std::string_view PROFILE_KIND_ENTERPRISE = "enterprise";

inline constexpr std::string_view MESSAGE_PROFILE_FOLDER_INVALID = "Profile 目录无效";
inline constexpr std::string_view MESSAGE_PROFILE_NAME_INVALID = "Profile 名称不能包含路径或 Windows 非法字符";

using BrowserInUseProbe = std::function<bool(const std::filesystem::path&)>;
using RecordIdSource = std::function<std::string()>;
// A uniform integer in [low, high]; the store's random source, injectable for tests.
using RandomInteger = std::function<std::int64_t(std::int64_t low, std::int64_t high)>;
// Hands the ids of video assets a job completion has just committed to the publication side.
// Called after the completion's unit of work; whatever it throws never fails the completion.
using AutoEnqueueCallback = std::function<void(const std::vector<std::string>& asset_ids)>;

// Everything the constructor takes beyond the database and the products folder. Every member is
// optional; tests inject the clock and the id source.
struct StoreOptions {
  // Doubao profiles; absent: a `profiles` folder beside the products folder.
  std::optional<std::filesystem::path> profiles_root{};
  // The read-only resource root (approved extension record); absent: the one beside the executable.
  std::optional<std::filesystem::path> resource_root{};
  // Replaces the generator chosen by the settings; no process passes one.
  std::shared_ptr<cloud::ScriptGenerator> script_generator{};
  // The vendor-cloud generator; the console and the worker pass one.
  std::shared_ptr<cloud::ScriptGenerator> cloud_script_generator{};
  // Replaces `profile_browser_in_use` in the browser-in-use probe.
  BrowserInUseProbe browser_in_use_probe{};
  std::shared_ptr<const Clock> clock{};  // default: the system clock
  RecordIdSource new_id{};             // default: new_record_id
  RandomInteger random_integer{};      // default: a generator seeded from the system
  AutoEnqueueCallback auto_enqueue_publication_tasks{};  // default: none
};

// What every family needs, fixed at construction. Methods here are the helpers all families call
// (`_id`, `_now`, the trash, profile references); none opens a unit of work of its own.
class StoreContext {
 public:
  StoreContext(LocalDatabase database, std::filesystem::path uploads_root, StoreOptions options = {});

  const LocalDatabase& database() const { return database_; }
  // data/app/products
  const std::filesystem::path& uploads_root() const { return uploads_root_; }
  // data/app: the parent of the products folder, base of every other folder the store writes.
  const std::filesystem::path& app_root() const { return app_root_; }
  const std::filesystem::path& profiles_root() const { return profiles_root_; }
  std::filesystem::path resource_root() const;
  // tiktok-shop-profiles beside the Doubao profiles folder.
  const std::filesystem::path& enterprise_profiles_root() const { return enterprise_profiles_root_; }
  std::filesystem::path script_runtime_root() const { return app_root_ / "script-runtime"; }
  // The root folder of a resource kind: Doubao profiles for "doubao", seller-centre otherwise.
  const std::filesystem::path& profile_root(std::string_view kind) const;

  const std::shared_ptr<cloud::ScriptGenerator>& script_generator() const { return script_generator_; }
  const std::shared_ptr<cloud::ScriptGenerator>& cloud_script_generator() const { return cloud_script_generator_; }

  const Clock& clock() const { return *clock_; }
  const std::shared_ptr<const Clock>& shared_clock() const { return clock_; }
  TimePoint now() const { return clock_->now(); }
  // `_now`: local wall-clock "YYYY-MM-DDTHH:MM:SS".
  std::string now_iso() const;
  // The local date "YYYY-MM-DD".
  std::string today() const;
  // `_id`: 32 lower-case hexadecimal digits.
  std::string new_id() const { return new_id_(); }
  std::int64_t random_integer(std::int64_t low, std::int64_t high) const { return random_integer_(low, high); }
  const RandomInteger& random_source() const { return random_integer_; }
  const AutoEnqueueCallback& auto_enqueue_publication_tasks() const { return auto_enqueue_publication_tasks_; }

  // Moves a file or folder to trash/<category>/ under data/app as
  // <name>-<YYYYMMDDHHMMSS>-<8 hex><extension>; a missing source does nothing (nullopt).
  // File-system errors propagate.
  std::optional<std::filesystem::path> move_to_trash(const std::filesystem::path& source,
                                                     std::string_view category) const;

  // A stored profile folder value to its absolute folder, or nullopt when it is empty or does not
  // lie in the kind's root (an absolute path of another machine, a climb out of the root).
  // Existence is not tested.
  std::optional<std::filesystem::path> resolve_profile_path(std::string_view stored,
                                                            std::string_view kind = PROFILE_KIND_DOUBAO) const;
  // The portable reference ("profiles/shop-a") of a folder in the kind's root; a folder outside
  // raises ValidationError "Profile 目录无效".
  std::string profile_path_reference(const std::filesystem::path& folder,
                                     std::string_view kind = PROFILE_KIND_DOUBAO) const;
  // The reference of the folder named after a profile; the name rule's ValidationError propagates.
  std::string profile_reference_for_name(std::string_view name, std::string_view kind = PROFILE_KIND_DOUBAO) const;
  // Whether a visible Chrome still holds the folder: nullopt gives false, and so does a
  // file-system error of the probe.
  bool profile_browser_in_use(const std::optional<std::filesystem::path>& folder) const;

  // The script-provider key file (data/app/script-provider.json).
  ScriptProviderKeyFile script_provider_keys() const;

 private:
  LocalDatabase database_;
  std::filesystem::path uploads_root_;
  std::filesystem::path app_root_;
  std::filesystem::path profiles_root_;
  std::filesystem::path enterprise_profiles_root_;
  std::shared_ptr<cloud::ScriptGenerator> script_generator_;
  std::shared_ptr<cloud::ScriptGenerator> cloud_script_generator_;
  BrowserInUseProbe browser_in_use_probe_;
  std::shared_ptr<const Clock> clock_;
  RecordIdSource new_id_;
  std::optional<std::filesystem::path> resource_root_;
  RandomInteger random_integer_;
  AutoEnqueueCallback auto_enqueue_publication_tasks_;
};

// Base of every family: a cheap handle on the shared context.
class StoreFamily {
 public:
  explicit StoreFamily(std::shared_ptr<const StoreContext> context) : context_(std::move(context)) {}

 protected:
  const StoreContext& ctx() const { return *context_; }
  const LocalDatabase& db() const { return context_->database(); }
  // For a family that uses another one: `CreativeCardFamily(shared_context())`.
  const std::shared_ptr<const StoreContext>& shared_context() const { return context_; }

 private:
  std::shared_ptr<const StoreContext> context_;
};

// Families (declared here, defined in repository_<family>.h).
class SettingsFamily;
class ProfileSessionFamily;
class CatalogueFamily;
class CreativeCardFamily;
class PromptFamily;
class VideoAssetFamily;
class DoubaoProfileFamily;
class TaskGroupFamily;
class GenerationJobFamily;

class SchedulerRepository {
 public:
  static constexpr std::string_view AUTO_QUEUE_STATE_QUEUED = "queued";
  static constexpr std::string_view AUTO_QUEUE_STATE_NEEDS_ATTENTION = "needs_attention";

  SchedulerRepository(LocalDatabase database, std::filesystem::path uploads_root, StoreOptions options = {});

  const StoreContext& context() const { return *context_; }
  const std::shared_ptr<const StoreContext>& shared_context() const { return context_; }

  // ---- families: one accessor line each ------------------------------------------------------
  SettingsFamily settings() const;                   // repository_settings.h
  ProfileSessionFamily profile_sessions() const;     // profile_sessions.h
  CatalogueFamily catalogue() const;                 // repository_catalogue.h
  CreativeCardFamily creative_cards() const;         // repository_cards.h
  PromptFamily prompts() const;                      // repository_prompts.h
  VideoAssetFamily video_assets() const;             // repository_video_assets.h
  DoubaoProfileFamily doubao_profiles() const;       // repository_doubao_profiles.h
  TaskGroupFamily task_groups() const;               // repository_task_groups.h
  GenerationJobFamily generation_jobs() const;       // repository_jobs.h

  // ---- core operations -----------------------------------------------------------------------
  std::optional<std::filesystem::path> move_to_trash(const std::filesystem::path& source,
                                                     std::string_view category) const {
    return context_->move_to_trash(source, category);
  }
  std::optional<std::filesystem::path> resolve_profile_path(std::string_view stored,
                                                            std::string_view kind = PROFILE_KIND_DOUBAO) const {
    return context_->resolve_profile_path(stored, kind);
  }
  std::string profile_path_reference(const std::filesystem::path& folder,
                                     std::string_view kind = PROFILE_KIND_DOUBAO) const {
    return context_->profile_path_reference(folder, kind);
  }
  std::string profile_reference_for_name(std::string_view name, std::string_view kind = PROFILE_KIND_DOUBAO) const {
    return context_->profile_reference_for_name(name, kind);
  }
  bool profile_browser_in_use(const std::optional<std::filesystem::path>& folder) const {
    return context_->profile_browser_in_use(folder);
  }
  // Rewrites the stored folders of Doubao and seller-centre profiles as portable references
  // (after a restore or a move between machines); one unit of work per table. Returns the number
  // of rows rewritten.
  int repair_portable_profile_paths() const;

 private:
  std::shared_ptr<const StoreContext> context_;
};

// `_validated_profile_name`: the trimmed name, or ValidationError "Profile 名称不能包含路径或
// Windows 非法字符" for an empty name, "." or "..", a path, a character Windows refuses in a file
// name (< > : " / \ | ? * and codes 0 to 31), or a final "." or blank.
std::string validated_profile_name(std::string_view name);

// `_error_reason`: one line of operator-facing reason: the error's message trimmed, or the name of
// its type when that is empty.
std::string error_reason(const std::exception& error);

// Path containment by components after resolving links: `path` is `root` or lies below it.
// "profiles-old" is not below "profiles".
bool path_is_within(const std::filesystem::path& root, const std::filesystem::path& path);
// `path` lies below `root` and is not `root` itself: the root is never one profile's folder.
bool path_strictly_within(const std::filesystem::path& root, const std::filesystem::path& path);

// The last component of a stored path that may come from Windows (backslashes count as separators;
// trailing separators are ignored). Empty for an empty path.
std::string last_path_component(std::string_view stored);

}  // namespace korv
