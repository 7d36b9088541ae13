// The two readers of a run's evidence folder: the quality linkage record of the trace file (the
// last one wins) and the video id on the captured pages.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "publication/evidence_readers.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace korv::publication {
namespace {

// The key is written with a blank on both sides, so " k1 " in the record must be read back as
// "k1". Every other field also depends on the arguments, which shows up a mix of two records.
std::string linkage_line(const std::string& key, const std::string& video) {
  return R"({"message":"提交质检前记录账号、商品与视频标识","details":{"account_key":" )" + key +
         R"( ","account_name":"账号 )" + key + R"(","product_id":"P-)" + key + R"(","video_id":")" + video + "\"}}";
}

// One row: the files to write, by name, and what each reader must return. The two video ids are
// separate expectations, since the submitted id is looked for on the pages only, while the linkage
// takes the one in the trace first.
struct EvidenceCase {
  const char* name;
  std::map<std::string, std::string> files;
  QualityLinkage linkage;
  std::string submitted_video_id;
};

TEST(EvidenceReaders, LinkageAndVideoIdTable) {
  const std::string first = linkage_line("k1", "7000000000000000001");
  const std::string later = linkage_line("k2", "7000000000000000002");
  const std::string empty_video = linkage_line("k3", "");
  // An id needs at least 8 characters: "abcdefg" has 7 and is ignored, "longenough" has 10 and
  // counts. Letters, digits, underscore and hyphen belong to it, so "stage2page1&x=1" ends at the
  // ampersand. Without a trace record the page's id still fills the linkage, whose other fields
  // stay empty.
  const std::vector<EvidenceCase> cases = {
      {"no folder", {}, {}, ""},
      {"the later linkage record wins",
       {{"automation-trace.jsonl", first + "\n\n" + later + "\n"}},
       {"k2", "账号 k2", "P-k2", "7000000000000000002"},
       ""},
      {"a non-JSON line, another message and details that are no mapping are skipped",
       {{"automation-trace.jsonl",
         first + "\nnot json at all\n" + R"({"message":"别的记录","details":{"video_id":"x"}})" + "\n" +
             R"({"message":"提交质检前记录账号、商品与视频标识","details":"text"})" + "\n[1,2]\n"}},
       {"k1", "账号 k1", "P-k1", "7000000000000000001"},
       ""},
      {"an empty video id comes from the submitted page",
       {{"automation-trace.jsonl", empty_video + "\n"},
        {"quality-submitted.html", "<a href='/x?VideoID=vid_ABC-123'>"},
        {"stage2-final-page.html", "VideoID=stage2page1"}},
       {"k3", "账号 k3", "P-k3", "vid_ABC-123"},
       "vid_ABC-123"},
      {"then from the stage-two page",
       {{"automation-trace.jsonl", empty_video + "\n"}, {"stage2-final-page.html", "…VideoID=stage2page1&x=1"}},
       {"k3", "账号 k3", "P-k3", "stage2page1"},
       "stage2page1"},
      {"a 7-character id is ignored, undecodable bytes do not matter",
       {{"quality-submitted.html", "\xff\xfe VideoID=abcdefg end"}},
       {},
       ""},
      {"a page without an id passes on to the next",
       {{"quality-submitted.html", "VideoID=short"}, {"stage2-final-page.html", "VideoID=longenough"}},
       {"", "", "", "longenough"},
       "longenough"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for each row keeps files of an earlier row from answering for a later one.
    test::TempDir root("korv-evidence");
    const auto folder = root / "task";
    if (!c.files.empty()) {
      for (const auto& [name, content] : c.files) test::write_file(folder / name, content);
    }
    // A row without files reads a path that was never created, so both readers must return empty
    // values instead of throwing.
    const auto path = c.files.empty() ? root / "missing" : folder;
    const auto linkage = read_quality_linkage_from_evidence(path);
    EXPECT_EQ(linkage.account_key, c.linkage.account_key);
    EXPECT_EQ(linkage.account_name, c.linkage.account_name);
    EXPECT_EQ(linkage.product_id, c.linkage.product_id);
    EXPECT_EQ(linkage.video_id, c.linkage.video_id);
    EXPECT_EQ(read_submitted_video_id_from_evidence(path), c.submitted_video_id);
  }
  EXPECT_EQ(read_submitted_video_id_from_evidence(""), "");
}

}  // namespace
}  // namespace korv::publication
