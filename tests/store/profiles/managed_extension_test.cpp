/*
 * Checks how one approved browser extension is recorded and then recognised inside a browser
 * profile. The first tests load the approved record from JSON; the later ones write extension
 * copies into a temporary profile and compare lookup, fingerprint and health report with that
 * record. Both groups share the approved file set, its precomputed fingerprints and
 * approved_spec(), so these have to change together. Folders belong to a single test, but the
 * record kept by approved_extension outlives the test that loaded it.
 */
#include "store/profiles/managed_extension.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "store/base/ids.h"
#include "support/files.h"

namespace korv {
namespace {

namespace fs = std::filesystem;
using test::write_file;

constexpr char kId[] = "abcdefghijklmnopabcdefghijklmnop";

// The reviewed build. Its fingerprints were computed outside this program with the documented
// algorithm: the file order is by path text ("a.b" before "a/b"), not by path component.
const std::map<std::string, std::string> kApprovedFiles = {
    {"manifest.json", R"({"name": "豆包视频去水印", "version": "1.2.3", "manifest_version": 3})"},
    {"content.js", R"(console.log("panel");)"},
    {"a.b", "dot"},
    {"a/b", "slash"},
    {"_metadata/verified_contents.json", "[]"},
};
// The fingerprint covers names as well as contents, so any edit to kApprovedFiles, even a renamed
// entry, makes this constant stale.
constexpr char kApprovedBundle[] = "2a51bc16d6150c7a87e20045933c6ad6e0f414d6205a5429af6055b843927aa1";
constexpr char kApprovedManifest[] = "56a9d17ebc0a956bfaccf913b20d60bf9abb9682a2de78bde5d1458b24127775";
// The result expected for a tree that holds folders but no files.
constexpr char kEmptyText[] = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// The values are filled in by position, so their order has to follow the fields of
// ManagedExtensionSpec.
ManagedExtensionSpec approved_spec() {
  return {kId, "1.2.3", kApprovedBundle, kApprovedManifest, "https://chromewebstore.google.com/detail/x/" + std::string(kId)};
}

// Each test works below its own randomly named folder, so tests running side by side do not see
// each other's profiles. An installed copy sits in the profile under Default, Extensions, the
// extension id and then a version folder.
class ManagedExtensionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("korv-extension-" + random_hex(8));
    fs::create_directories(root_);
  }
  // GoogleTest also runs this after a failed assertion in the test body, so the tree is removed
  // then too.
  void TearDown() override { fs::remove_all(root_); }

  // Only forms the path and creates nothing, which is why profile("missing") can stand for a
  // profile that does not exist.
  fs::path profile(const std::string& name) { return root_ / name; }
  static fs::path extension_folder(const fs::path& profile) { return profile / "Default" / "Extensions" / kId; }
  // Leaves other version folders in place, so two calls give a profile with two versions. Entries
  // such as a/b rely on write_file creating the missing parent folder.
  static void install(const fs::path& profile, const std::string& version_folder,
                      const std::map<std::string, std::string>& files) {
    fs::create_directories(extension_folder(profile) / version_folder);
    for (const auto& [relative, content] : files) write_file(extension_folder(profile) / version_folder / relative, content);
  }

  fs::path root_;
};

// ---- the record ------------------------------------------------------------------------------

TEST_F(ManagedExtensionTest, RecordKeepsTrimmedValuesAndRefusesIncompleteOnes) {
  // Four values carry outer white space, including the ideographic space U+3000, and must come
  // back trimmed. The extra "comment" key holds a number to show that unknown keys are ignored
  // whatever their type.
  const nlohmann::json complete = {
      {"extension_id", "  " + std::string(kId) + "\n"},
      {"approved_version", "\u30001.2.3"},
      {"approved_bundle_sha256", kApprovedBundle},
      {"approved_manifest_sha256", kApprovedManifest},
      {"store_url", "https://chromewebstore.google.com/detail/x "},
      {"comment", 7},
  };
  write_file(root_ / "complete.json", complete.dump());
  EXPECT_EQ(load_managed_extension_spec(root_ / "complete.json"),
            (ManagedExtensionSpec{kId, "1.2.3", kApprovedBundle, kApprovedManifest,
                                  "https://chromewebstore.google.com/detail/x"}));

  const char* keys[] = {"extension_id", "approved_version", "approved_bundle_sha256", "approved_manifest_sha256", "store_url"};
  // Null, empty, blank after trimming, and two wrong types; the array holds a string to show that
  // it is not unwrapped. With the erased key that makes six records for each of five keys, so 30
  // files, bad-1.json to bad-30.json.
  const nlohmann::json bad_values[] = {nullptr, "", " \t\u3000\u00a0", 12, nlohmann::json::array({"x"})};
  int n = 0;
  for (const char* key : keys) {
    std::vector<nlohmann::json> records;
    nlohmann::json without = complete;
    without.erase(key);
    records.push_back(without);
    for (const nlohmann::json& value : bad_values) {
      nlohmann::json record = complete;
      record[key] = value;
      records.push_back(record);
    }
    for (const nlohmann::json& record : records) {
      const fs::path path = root_ / ("bad-" + std::to_string(++n) + ".json");
      write_file(path, record.dump());
      // A plain try block is used because the message is checked along with the type. The message
      // is the same for each key and does not say which one was at fault.
      try {
        load_managed_extension_spec(path);
        ADD_FAILURE() << "accepted " << record.dump();
      } catch (const ManagedExtensionConfigError& error) {
        EXPECT_STREQ(error.what(), "去水印扩展校验配置不完整");
      }
    }
  }
  // Valid JSON that is not an object counts as an incomplete record, not as a parse error.
  write_file(root_ / "list.json", "[1, 2]");
  EXPECT_THROW(load_managed_extension_spec(root_ / "list.json"), ManagedExtensionConfigError);
}

TEST_F(ManagedExtensionTest, MissingOrMalformedRecordFailsWithTheFileOrJsonError) {
  write_file(root_ / "broken.json", "{\"extension_id\": ");
  EXPECT_THROW(load_managed_extension_spec(root_ / "broken.json"), nlohmann::json::parse_error);
  // The narrower handler has to come first: if ManagedExtensionConfigError derives from
  // std::runtime_error, the second handler would otherwise accept it and hide the mistake.
  try {
    load_managed_extension_spec(root_ / "absent.json");
    ADD_FAILURE() << "no error for a missing file";
  } catch (const ManagedExtensionConfigError&) {
    ADD_FAILURE() << "a missing file is not an incomplete record";
  } catch (const std::runtime_error&) {
  }
}

// A failed load leaves nothing behind, so the second call still reads the file. A successful load
// is kept, so rewriting the file to 9.9.9 afterwards has no effect on the answer.
TEST_F(ManagedExtensionTest, ApprovedRecordIsKeptOnlyOnceLoaded) {
  const fs::path resources = root_ / "resources";
  EXPECT_THROW(approved_extension(resources), std::runtime_error);  // no file yet: not kept
  nlohmann::json record = {{"extension_id", kId}, {"approved_version", "1.2.3"},
                           {"approved_bundle_sha256", kApprovedBundle}, {"approved_manifest_sha256", kApprovedManifest},
                           {"store_url", approved_spec().store_url}};
  write_file(resources / "config" / "doubao_watermark_extension.json", record.dump());
  EXPECT_EQ(approved_extension(resources), approved_spec());
  record["approved_version"] = "9.9.9";
  write_file(resources / "config" / "doubao_watermark_extension.json", record.dump());
  EXPECT_EQ(approved_extension(resources).approved_version, "1.2.3");  // read once per process
}

TEST_F(ManagedExtensionTest, DeliveredRecordIsComplete) {
  const ManagedExtensionSpec spec = approved_extension(fs::path(KORV_TEST_SOURCE_DIR) / "resources");
  // Only the shape is checked, so a newly approved build needs no change here. A fingerprint has
  // 64 characters because SHA-256 gives 32 bytes, each written as two hex digits.
  EXPECT_EQ(spec.extension_id.size(), 32u);
  EXPECT_EQ(spec.approved_bundle_sha256.size(), 64u);
  EXPECT_EQ(spec.approved_manifest_sha256.size(), 64u);
  EXPECT_NE(spec.store_url.find(spec.extension_id), std::string::npos);
}

// ---- the installed copy ------------------------------------------------------------------------

TEST_F(ManagedExtensionTest, TreeFingerprintCoversNamesAndContentsInPathTextOrder) {
  install(profile("p"), "1.2.3_0", kApprovedFiles);
  const fs::path copy = extension_folder(profile("p")) / "1.2.3_0";
  EXPECT_EQ(extension_bundle_sha256(copy), kApprovedBundle);

  // Nested folders without files add nothing, so the result equals that of no input at all.
  fs::create_directories(root_ / "empty" / "only" / "folders");
  EXPECT_EQ(extension_bundle_sha256(root_ / "empty"), kEmptyText);

  // Moving a file changes the fingerprint even though every content stays the same.
  fs::rename(copy / "a.b", copy / "_metadata" / "a.b");
  EXPECT_NE(extension_bundle_sha256(copy), kApprovedBundle);
}

TEST_F(ManagedExtensionTest, LookupTakesTheLastVersionFolderInPlainTextOrder) {
  // As text, "1.9.0_0" sorts after "1.10.0_0" because '9' is greater than '1' at the third
  // character, so the numerically older folder wins. The name "2.0.0_0" would sort last of all but
  // is a plain file and must be skipped.
  install(profile("p"), "1.9.0_0", kApprovedFiles);
  install(profile("p"), "1.10.0_0", {{"manifest.json", R"({"version": "1.10.0"})"}});
  write_file(extension_folder(profile("p")) / "2.0.0_0", "a file, not a version folder");
  EXPECT_EQ(installed_extension_dir(profile("p"), approved_spec()), extension_folder(profile("p")) / "1.9.0_0");
  // The version comes from the manifest inside the folder, 1.2.3 here, and not from the folder
  // name 1.9.0_0.
  EXPECT_EQ(extension_health(profile("p"), approved_spec()).version, "1.2.3");

  EXPECT_EQ(installed_extension_dir(profile("missing"), approved_spec()), std::nullopt);
  // Taken literally, ".." under Extensions leads back to Default, whose subfolder Extensions would
  // then pass for a version folder. The lookup has to refuse such an id although the path exists.
  ManagedExtensionSpec escaping = approved_spec();
  escaping.extension_id = "..";
  EXPECT_EQ(installed_extension_dir(profile("p"), escaping), std::nullopt);
}

TEST_F(ManagedExtensionTest, HealthReportsEachSituation) {
  // One profile state and the report it must give. The three flags build on each other: installed
  // means a version folder was found, ready that its manifest could be read, approved that the
  // copy matches the record.
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> build;
    bool installed, ready, approved;
    std::string message;
  };
  // Takes the map by value, so the shared kApprovedFiles stays untouched; the entry is added, or
  // replaced if the name is already there.
  auto with = [](std::map<std::string, std::string> files, const std::string& relative, const std::string& content) {
    files[relative] = content;
    return files;
  };
  auto without = [](std::map<std::string, std::string> files, const std::string& relative) {
    files.erase(relative);
    return files;
  };
  // A copy that differs from the record is still ready, only not approved. When the version
  // differs, the message names both versions, even though the fingerprints differ as well; the
  // fingerprint message is left for copies with the recorded version.
  const Case cases[] = {
      {"no extension folder", [](const fs::path&) {}, false, false, false, "未发现去水印扩展"},
      {"extension id is a file",
       [](const fs::path& p) { write_file(extension_folder(p), "x"); }, false, false, false, "未发现去水印扩展"},
      {"no version folder",
       [](const fs::path& p) { fs::create_directories(extension_folder(p)); }, false, false, false, "未发现去水印扩展"},
      {"no manifest", [&](const fs::path& p) { install(p, "1.2.3_0", without(kApprovedFiles, "manifest.json")); },
       true, false, false, "已发现扩展目录，但缺少 manifest.json"},
      {"manifest is a folder",
       [&](const fs::path& p) {
         // The other files stay in place, so the only thing wrong is that the manifest's name
         // belongs to a folder.
         install(p, "1.2.3_0", without(kApprovedFiles, "manifest.json"));
         fs::create_directories(extension_folder(p) / "1.2.3_0" / "manifest.json");
       },
       true, false, false, "已发现扩展目录，但缺少 manifest.json"},
      {"manifest not JSON", [&](const fs::path& p) { install(p, "1.2.3_0", with(kApprovedFiles, "manifest.json", "{oops")); },
       true, false, false, "已发现扩展目录，但 manifest.json 无法读取"},
      {"manifest not an object", [&](const fs::path& p) { install(p, "1.2.3_0", with(kApprovedFiles, "manifest.json", "[\"1.2.3\"]")); },
       true, false, false, "已发现扩展目录，但 manifest.json 无法读取"},
      {"approved build", [&](const fs::path& p) { install(p, "1.2.3_0", kApprovedFiles); },
       true, true, true, "已发现去水印扩展 1.2.3，文件指纹与受控记录一致"},
      {"approved build with one extra file",
       [&](const fs::path& p) { install(p, "1.2.3_0", with(kApprovedFiles, "extra.js", "")); },
       true, true, false, "已发现去水印扩展；本地文件指纹与受控记录不一致，运行时仍会验证扩展面板"},
      {"same version, altered manifest",
       [&](const fs::path& p) {
         install(p, "1.2.3_0", with(kApprovedFiles, "manifest.json", R"({"version": "1.2.3", "permissions": ["downloads"]})"));
       },
       true, true, false, "已发现去水印扩展；本地文件指纹与受控记录不一致，运行时仍会验证扩展面板"},
      {"newer version",
       [&](const fs::path& p) { install(p, "1.3.0_0", with(kApprovedFiles, "manifest.json", R"({"version": "1.3.0"})")); },
       true, true, false, "已发现去水印扩展 1.3.0；与记录版本 1.2.3 不同，运行时仍会验证扩展面板"},
      {"manifest without a version",
       [&](const fs::path& p) { install(p, "1.2.3_0", with(kApprovedFiles, "manifest.json", R"({"name": "x"})")); },
       true, true, false, "已发现去水印扩展 未知；与记录版本 1.2.3 不同，运行时仍会验证扩展面板"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh profile per case, so that no version folder of an earlier case takes part in the
    // lookup.
    const fs::path p = profile("profile-" + std::to_string(++n));
    c.build(p);
    const ExtensionHealth health = extension_health(p, approved_spec());
    EXPECT_EQ(health.installed, c.installed);
    EXPECT_EQ(health.ready, c.ready);
    EXPECT_EQ(health.approved, c.approved);
    EXPECT_EQ(health.message, c.message);
    const nlohmann::ordered_json json = extension_health_json(health);
    std::vector<std::string> keys;
    for (const auto& item : json.items()) keys.push_back(item.key());
    // Version and fingerprints appear in the JSON only when the manifest could be read.
    // ordered_json keeps insertion order, so this comparison fixes the key order too.
    if (c.ready) {
      EXPECT_EQ(keys, (std::vector<std::string>{"installed", "ready", "approved", "version", "manifest_sha256",
                                                "bundle_sha256", "message"}));
      // The lookup result can be dereferenced here because a ready row has an installed folder.
      const fs::path copy = *installed_extension_dir(p, approved_spec());
      EXPECT_EQ(json["bundle_sha256"], extension_bundle_sha256(copy));
      EXPECT_EQ(json["manifest_sha256"].get<std::string>().size(), 64u);
    } else {
      EXPECT_EQ(keys, (std::vector<std::string>{"installed", "ready", "approved", "message"}));
    }
    EXPECT_EQ(json["message"], c.message);
  }
}

// Compares with the constants computed elsewhere, whereas the table above checks the bundle value
// against the program's own function and the manifest value only by its length.
TEST_F(ManagedExtensionTest, ApprovedReportCarriesTheInstalledFingerprints) {
  install(profile("p"), "1.2.3_0", kApprovedFiles);
  const ExtensionHealth health = extension_health(profile("p"), approved_spec());
  EXPECT_EQ(health.version, "1.2.3");
  EXPECT_EQ(health.manifest_sha256, kApprovedManifest);
  EXPECT_EQ(health.bundle_sha256, kApprovedBundle);
}

}  // namespace
}  // namespace korv
