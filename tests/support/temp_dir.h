#pragma once
// Temporary folders and environment changes that undo themselves, for tests run in parallel.
#include <filesystem>
#include <optional>
#include <string>

namespace korv::test {

// A fresh folder under $TMPDIR (else /tmp), resolved, removed with its content at the end.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "korv");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& relative) const { return path_ / relative; }

 private:
  std::filesystem::path path_;
};

// A temporary data root with its `data/app` folder already made.
class TempDataRoot : public TempDir {
 public:
  TempDataRoot();
  std::filesystem::path app() const { return path() / "data" / "app"; }
};

// Sets (or, with nullopt, unsets) an environment variable until the end of the scope.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> previous_;
};

// Points the per-user data folder's parent (XDG_DATA_HOME) into a temporary folder, so that
// runtime_paths never touches the real ~/.local/share.
class TempUserDataHome : public TempDir {
 public:
  TempUserDataHome();

 private:
  ScopedEnv env_;
};

}  // namespace korv::test
