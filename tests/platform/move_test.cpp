// Moving files and folders onto their final names, on one file system and across two.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <sstream>
#include <vector>

#include "platform/move.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace korv::platform {
namespace {

namespace fs = std::filesystem;

using test::read_file;
using test::write_file;

// Directory order is unspecified, so the names are sorted to allow comparison with a literal list.
// Dot files are listed too, so a hidden temporary sibling would show up.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Gives 0 when stat fails. Two unreadable paths therefore compare equal, and apart() then leads to
// a skip.
dev_t device_of(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? info.st_dev : 0;
}

// /dev/shm is a tmpfs on Linux: a folder there and one under the usual temporary folder lie on
// two file systems, so the rename between them is refused and the copy path runs.
struct TwoFileSystems {
  test::TempDir here{"korv-move"};
  // Optional so that construction can wait until the constructor body has pointed TMPDIR at
  // /dev/shm; the other folder is a plain member and is already made by then.
  std::optional<test::TempDir> there;
  TwoFileSystems() {
    test::ScopedEnv tmpdir("TMPDIR", "/dev/shm");
    there.emplace("korv-move");
  }
  bool apart() const { return device_of(here.path()) != device_of(there->path()); }
};

TEST(MovePath, RenamesOnOneFileSystemReplacingAFileAlreadyThere) {
  test::TempDir dir;
  write_file(dir / "a.txt", "new");
  write_file(dir / "out" / "b.txt", "old");
  move_path(dir / "a.txt", dir / "out" / "b.txt");
  EXPECT_FALSE(fs::exists(dir / "a.txt"));
  EXPECT_EQ(read_file(dir / "out" / "b.txt"), "new");
  EXPECT_EQ(names_in(dir / "out"), std::vector<std::string>{"b.txt"});
}

TEST(MovePath, CopiesAFileAcrossFileSystemsAndLeavesNoTemporarySibling) {
  TwoFileSystems fs2;
  if (!fs2.apart()) GTEST_SKIP() << "/dev/shm is not a separate file system here";
  write_file(fs2.there->path() / "video.mp4", "bytes");
  // The old content is 11 bytes and the new one 5, so writing over the file in place without
  // truncating it would leave a visible tail.
  write_file(fs2.here / "out" / "video.mp4", "older bytes");
  move_path(fs2.there->path() / "video.mp4", fs2.here / "out" / "video.mp4");
  EXPECT_FALSE(fs::exists(fs2.there->path() / "video.mp4"));
  EXPECT_EQ(read_file(fs2.here / "out" / "video.mp4"), "bytes");
  EXPECT_EQ(names_in(fs2.here / "out"), std::vector<std::string>{"video.mp4"});
}

TEST(MovePath, CopiesAFolderWithItsLinksAcrossFileSystems) {
  TwoFileSystems fs2;
  if (!fs2.apart()) GTEST_SKIP() << "/dev/shm is not a separate file system here";
  const fs::path source = fs2.there->path() / "profile";
  write_file(source / "Default" / "Preferences", "{}");
  // The link target is relative, so it resolves inside the moved folder as well. The is_symlink
  // check below does not follow the link, which tells a copied link from a copied file.
  fs::create_symlink("Default/Preferences", source / "link");
  fs::create_directories(fs2.here / "trash");
  move_path(source, fs2.here / "trash" / "profile-1");
  EXPECT_FALSE(fs::exists(source));
  EXPECT_EQ(read_file(fs2.here / "trash" / "profile-1" / "Default" / "Preferences"), "{}");
  EXPECT_TRUE(fs::is_symlink(fs2.here / "trash" / "profile-1" / "link"));
  EXPECT_EQ(names_in(fs2.here / "trash"), std::vector<std::string>{"profile-1"});
}

TEST(MovePath, AMissingSourceThrowsAndTouchesNothing) {
  test::TempDir dir;
  write_file(dir / "out" / "kept.txt", "kept");
  // The target exists here, so clearing it before the source is known to be there would lose the
  // kept file.
  EXPECT_THROW(move_path(dir / "missing.txt", dir / "out" / "kept.txt"), fs::filesystem_error);
  EXPECT_EQ(read_file(dir / "out" / "kept.txt"), "kept");
}

TEST(MovePath, AFailedCopyAcrossFileSystemsKeepsTheSourceAndLeavesNoSibling) {
  TwoFileSystems fs2;
  if (!fs2.apart()) GTEST_SKIP() << "/dev/shm is not a separate file system here";
  write_file(fs2.there->path() / "a.txt", "bytes");
  // The target's folder does not exist, so neither the copy nor the rename can land.
  EXPECT_THROW(move_path(fs2.there->path() / "a.txt", fs2.here / "missing" / "a.txt"), fs::filesystem_error);
  // The source may be removed only once the copy stands under its final name; here that point is
  // not reached.
  EXPECT_EQ(read_file(fs2.there->path() / "a.txt"), "bytes");
  // An empty listing also shows that move_path does not create the target's missing parent folder.
  EXPECT_TRUE(names_in(fs2.here.path()).empty());
}

}  // namespace
}  // namespace korv::platform
