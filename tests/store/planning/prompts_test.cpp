/*
 * Checks how prompts are put together and how briefs, reference images and script texts are chosen
 * for them. The first part calls plain functions on hand-made product snapshots: the features are
 * cut into facts, the facts feed the briefs, a brief goes into the composed prompt, and a ready
 * script is appended to that. The second part inserts rows directly and runs the repository's own
 * operations on them, such as freezing image choices and filling in missing briefs. Those results
 * are often compared with what the plain functions give for the same input.
 */
#include "store/planning/repository_prompts.h"

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <set>

#include "support/store_rows.h"
#include "support/catalogue_store.h"
#include "store/reference/builtin_creative_texts.h"
#include "store/base/errors.h"
#include "store/catalogue/repository_cards.h"
#include "store/requests/catalogue_requests.h"
#include "store/requests/task_requests.h"
#include "store/base/text.h"

namespace korv {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using prompts::PromptInputs;

// These passages are taken from the constants in use, so their wording may change without touching
// the expected texts. Headings, order and blank lines between sections are spelled out and are
// therefore fixed by the tests.
const std::string R3 = std::string(PROMPT_REFERENCE_IMAGE_RULE);
const std::string R5 = std::string(PROMPT_NO_INVENTION_RULE);
const std::string LIMITED = std::string(PROMPT_LIMITED_FEATURES);
const std::string PRIORITY = std::string(PROMPT_PRIORITY_RULE);

// The smallest snapshot the text functions need; having no images, it does not suit the image
// tests, which use snapshot_with.
ordered_json product(const std::string& name, const std::string& features) {
  return {{"name", name}, {"features", features}, {"main_image_id", nullptr}, {"images", ordered_json::array()}};
}

// ---- composition ----------------------------------------------------------------------------------

struct PromptCase {
  const char* label;
  PromptInputs inputs;
  std::string expected;
};

TEST(BuildFinalPrompt, ComposesTheSectionsInTheirFixedOrder) {
  // Duration, aspect ratio and video count stay unset, so the expected text shows their defaults:
  // 10 seconds, 9:16 and one video. The blank features must be replaced by the limited-features
  // sentence.
  PromptInputs minimal;
  minimal.product_snapshot = product("折叠伞", "  ");
  minimal.country = "美国";
  minimal.language = "英语";
  minimal.prompt_mode = "global";
  minimal.custom_prompt = "被忽略的补充";  // mode "global": never shown

  PromptInputs full;
  full.product_snapshot = product("折叠伞", "\n防水面料；可折叠\n");
  full.country = "英国";
  full.language = "英语";
  full.general_guidance = "  真实自然  ";
  full.prompt_mode = "custom";
  full.custom_prompt = "使用英式口语";
  full.duration_seconds = 15;
  full.aspect_ratio = "1:1";
  full.style = "明亮";
  // The ideographic space U+3000 must be trimmed like an ASCII one, as it is common in Chinese
  // input.
  full.creative_brief = "\u3000开箱\u3000";
  full.requested_video_count = 2;

  PromptInputs blanks = full;
  // Each optional section gets another kind of blank: the ideographic space, a no-break space, a
  // tab and an empty text. A section whose text is blank must vanish with its heading.
  blanks.general_guidance = "\u3000";
  blanks.custom_prompt = " \u00a0";
  blanks.style = "\t";
  blanks.creative_brief = "";
  blanks.requested_video_count = 0;  // counts as one

  const std::vector<PromptCase> cases = {
      {"minimal, global mode with a stored custom prompt", minimal,
       "【强制约束】\n"
       "为美国市场创作1条彼此独立的10秒、9:16比例电商短视频。\n" +
           R3 + "\n画面字幕和配音必须使用英语。\n" + R5 +
           "\n\n【商品资料】\n商品：折叠伞。\n已知卖点：" + LIMITED +
           "\n\n【最终约束】\n本次必须分别输出 1 条完整、独立的视频结果；不得把多条创意拼接为一条合辑或只返回其中一条。\n" +
           PRIORITY},
      {"every section", full,
       "【强制约束】\n"
       "为英国市场创作2条彼此独立的15秒、1:1比例电商短视频。\n" +
           R3 + "\n画面字幕和配音必须使用英语。\n" + R5 +
           "\n\n【商品资料】\n商品：折叠伞。\n已知卖点：防水面料；可折叠"
           "\n\n【通用创作原则】\n真实自然"
           "\n\n【市场或语言补充】\n使用英式口语"
           "\n\n【全局画面偏好】\n明亮"
           "\n\n【本条拍摄需求】\n开箱"
           "\n\n【最终约束】\n本次必须分别输出 2 条完整、独立的视频结果；不得把多条创意拼接为一条合辑或只返回其中一条。\n" +
           PRIORITY},
      {"blank optional sections are left out", blanks,
       "【强制约束】\n"
       "为英国市场创作1条彼此独立的15秒、1:1比例电商短视频。\n" +
           R3 + "\n画面字幕和配音必须使用英语。\n" + R5 +
           "\n\n【商品资料】\n商品：折叠伞。\n已知卖点：防水面料；可折叠"
           "\n\n【最终约束】\n本次必须分别输出 1 条完整、独立的视频结果；不得把多条创意拼接为一条合辑或只返回其中一条。\n" +
           PRIORITY},
  };
  for (const PromptCase& c : cases) {
    SCOPED_TRACE(c.label);
    // Compares the whole text, so a section out of order, a doubled blank line or a missing final
    // newline rule shows up too.
    EXPECT_EQ(prompts::build_final_prompt(c.inputs), c.expected);
  }
}

// ---- facts and briefs -------------------------------------------------------------------------------

TEST(ProductFactFragments, CutsFeaturesIntoAtMostTwelveFacts) {
  // Fourteen facts, two more than are kept; the last two must be dropped, not merged into the
  // twelfth.
  std::string many;
  for (int i = 1; i <= 14; ++i) many += "第" + std::to_string(i) + "条卖点\n";
  std::string long_fact;
  // The limit counts characters, not bytes. This character takes three bytes in UTF-8, so of 900
  // bytes the first 160 * 3 = 480 remain; a cut at 160 bytes would split a character.
  for (int i = 0; i < 300; ++i) long_fact += "长";
  // Facts end at semicolons of either width, at the Chinese full stop and at line breaks. Empty
  // pieces yield no fact, so blank features give an empty list.
  const struct {
    const char* label;
    std::string features;
    std::vector<std::string> expected;
  } cases[] = {
      {"numbered and bulleted", "1. 防水面料；2、可折叠\n• 轻", {"防水面料", "可折叠"}},
      {"every separator", "甲乙;丙丁；戊己。庚辛\r\n壬癸", {"甲乙", "丙丁", "戊己", "庚辛", "壬癸"}},
      {"lead marks", "- 一键开合\n— 抗风骨架\n· 小巧\n：：12. 速干\n\u3000３、便携", {"一键开合", "抗风骨架", "小巧", "速干", "便携"}},
      {"marks inside stay", "UV-50+ 防晒", {"UV-50+ 防晒"}},
      {"blank", " \n\u3000 ", {}},
      {"twelve kept", many, {"第1条卖点", "第2条卖点", "第3条卖点", "第4条卖点", "第5条卖点", "第6条卖点",
                             "第7条卖点", "第8条卖点", "第9条卖点", "第10条卖点", "第11条卖点", "第12条卖点"}},
      {"cut to 160", long_fact, {long_fact.substr(0, 160 * 3)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Leading marks and numbering are removed together: "：：12. 速干" loses the colons, then "12.",
    // and leaves "速干". Full-width digits count as numbering as well, while the hyphen and the
    // digits in "UV-50+" stay because they are not at the start.
    EXPECT_EQ(prompts::product_fact_fragments(c.features), c.expected);
  }
}

// The index chooses variant and fact independently, each wrapping at its own list length. Index 11
// gives variant 1 and, with three facts, 11 modulo 3 = 2, the third fact.
TEST(CreativeBriefs, VariantsAndFactsRunOnWithTheCreativeIndex) {
  const ordered_json three = product("伞", "防水；可折叠；轻便");
  const std::string v0(CREATIVE_VARIANTS[0].direction), v1(CREATIVE_VARIANTS[1].direction);
  EXPECT_EQ(prompts::task_creative_brief(0, three, " 夏日出游 "),
            "任务创意主题：夏日出游；本条差异化方向：" + v0 + "；重点展示：防水");
  EXPECT_EQ(prompts::task_creative_brief(11, three, "夏日出游"),
            "任务创意主题：夏日出游；本条差异化方向：" + v1 + "；重点展示：轻便");
  // A blank theme removes both the theme and the label of the direction, so the brief begins with
  // the variant itself.
  EXPECT_EQ(prompts::task_creative_brief(11, three, "\u3000"), v1 + "；重点展示：轻便");
  // A product without facts gets a general emphasis on what the reference images show, so the
  // modulo by the number of facts is not needed.
  EXPECT_EQ(prompts::batch_creative_card(10, product("伞", "")),
            v0 + "；重点展示：参考图可验证的外观、材质、结构或使用动作");

  std::string long_seed;
  // The theme alone exceeds the limit, so the cut must apply to the finished brief, whatever
  // follows the theme.
  for (int i = 0; i < 900; ++i) long_seed += "夏";
  // Counts characters: 800 of these Chinese ones are about 2400 bytes, so size() would not do
  // here.
  EXPECT_EQ(text::length(prompts::task_creative_brief(3, three, long_seed)), 800u);
}

// ---- image choices ------------------------------------------------------------------------------------

ordered_json snapshot_with(int secondaries, const std::string& main_id = "main") {
  // The main image is put last on purpose. Where a result starts with it, the choice must have
  // moved it there and not just kept the input order. Another main_id lets the id and the role
  // point to different images.
  ordered_json s = {{"name", "伞"}, {"features", ""}, {"main_image_id", main_id}, {"images", ordered_json::array()}};
  for (int i = 0; i < secondaries; ++i)
    s["images"].push_back({{"id", "s" + std::to_string(i)}, {"stored_path", "/p/s" + std::to_string(i)}, {"role", "secondary"}});
  s["images"].push_back({{"id", "main"}, {"stored_path", "/p/main"}, {"role", "main"}});
  return s;
}

// Reduces images to their ids, so that a failed comparison prints short lists in the order chosen.
std::vector<std::string> ids_of(const std::vector<ordered_json>& images) {
  std::vector<std::string> ids;
  for (const auto& image : images) ids.push_back(image["id"].get<std::string>());
  return ids;
}

TEST(RandomSnapshotImages, MainFirstThenOneOrTwoDistinctSecondaries) {
  // A constant seed repeats the engine's sequence on each run. The distribution may still map it
  // differently between standard libraries, so the test checks bounds and coverage, not exact
  // picks.
  std::mt19937_64 engine(20260920);
  // Both ends are included, as the scripted source in the next test also assumes: a draw of an
  // index among four images asks for 0 to 3.
  const RandomInteger random = [&](std::int64_t low, std::int64_t high) {
    return std::uniform_int_distribution<std::int64_t>(low, high)(engine);
  };
  // Covers no secondary, fewer than the maximum of two, exactly two, and more than can be taken.
  for (int secondaries : {0, 1, 2, 4}) {
    SCOPED_TRACE(secondaries);
    const ordered_json snapshot = snapshot_with(secondaries);
    std::set<std::size_t> sizes;
    std::set<std::string> seen;
    // Enough draws that missing an allowed count or image is extremely unlikely; the coverage
    // checks after the loop depend on that.
    for (int run = 0; run < 300; ++run) {
      const std::vector<std::string> ids = ids_of(prompts::select_random_snapshot_images(snapshot, random));
      // Stops the test here, because front() and begin() + 1 below are undefined on an empty list.
      ASSERT_FALSE(ids.empty());
      EXPECT_EQ(ids.front(), "main");
      const std::set<std::string> distinct(ids.begin(), ids.end());
      // A secondary drawn twice would make the set smaller than the list, so drawn images have to
      // leave the pool.
      EXPECT_EQ(distinct.size(), ids.size());
      const std::size_t drawn = ids.size() - 1;
      if (secondaries == 0) {
        EXPECT_EQ(drawn, 0u);
      } else {
        EXPECT_GE(drawn, 1u);
        // With one secondary the range is exactly 1; with two or four it is 1 to 2. Adding 0u
        // turns the limit into an unsigned number for the comparison.
        EXPECT_LE(drawn, std::min(2, secondaries) + 0u);
      }
      sizes.insert(drawn);
      seen.insert(ids.begin() + 1, ids.end());
    }
    // Every admissible count and every secondary turns up over many draws.
    EXPECT_EQ(sizes.size(), secondaries == 0 ? 1u : static_cast<std::size_t>(std::min(2, secondaries)));
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(secondaries));
  }
}

TEST(RandomSnapshotImages, DrawsInTheOrderTheSourceGives) {
  std::vector<std::int64_t> script = {2, 3, 0};  // two secondaries: the 4th, then the 1st of the rest
  std::size_t next = 0;
  const RandomInteger scripted = [&](std::int64_t low, std::int64_t high) {
    // at() throws when more than three numbers are requested, so an extra draw fails the test
    // instead of reading past the script.
    const std::int64_t value = script.at(next++);
    // Checks the range requested for each draw. After one image is taken the next range must
    // shrink, or an index could point past the remaining images.
    EXPECT_GE(value, low);
    EXPECT_LE(value, high);
    return value;
  };
  // The secondaries stay in the order drawn, s3 before s0, and are not sorted back into snapshot
  // order. The later 0 picks s0 because only s3 has left the pool.
  EXPECT_EQ(ids_of(prompts::select_random_snapshot_images(snapshot_with(4), scripted)),
            (std::vector<std::string>{"main", "s3", "s0"}));
}

TEST(SnapshotImages, MainImageAndFilteringRules) {
  // The main_image_id names s1 although another image has the role "main". The id wins, and the
  // rest follow in snapshot order whatever their role.
  ordered_json s = snapshot_with(2, "s1");
  EXPECT_EQ(ids_of(prompts::select_snapshot_images(s)), (std::vector<std::string>{"s1", "s0", "main"}));
  s["main_image_id"] = "gone";  // falls back to the first "main" role
  EXPECT_EQ(ids_of(prompts::select_snapshot_images(s)), (std::vector<std::string>{"main", "s0", "s1"}));
  s["images"][2]["role"] = "secondary";  // no main role: the first image
  EXPECT_EQ(ids_of(prompts::select_snapshot_images(s)), (std::vector<std::string>{"s0", "s1", "main"}));
  // The second argument limits the images after the main one, so 1 gives two images in total.
  EXPECT_EQ(ids_of(prompts::select_snapshot_images(s, 1)), (std::vector<std::string>{"s0", "s1"}));
  // A negative limit counts as zero: the main image is still returned.
  EXPECT_EQ(ids_of(prompts::select_snapshot_images(s, -4)), (std::vector<std::string>{"s0"}));
  EXPECT_EQ(ids_of(prompts::select_snapshot_images(s, 9)), (std::vector<std::string>{"s0", "s1", "main"}));
  // Without an argument at most three images follow the main one, so s3 and s4 are left out.
  EXPECT_EQ(ids_of(prompts::select_snapshot_images(snapshot_with(5))),
            (std::vector<std::string>{"main", "s0", "s1", "s2"}));

  ordered_json no_paths = snapshot_with(1);
  // An image whose path is blank cannot be used. When that holds for all of them, both choices
  // answer an empty list and do not throw.
  for (auto& image : no_paths["images"]) image["stored_path"] = " ";
  EXPECT_TRUE(prompts::select_snapshot_images(no_paths).empty());
  EXPECT_TRUE(prompts::select_random_snapshot_images(no_paths, [](auto low, auto) { return low; }).empty());
}

TEST(JobSnapshotImages, StoredChoiceWithFallbackToTheFixedChoice) {
  const ordered_json s = snapshot_with(4);
  // The stored text is a JSON list of ids. Whenever it yields no image of the snapshot, because it
  // is empty, unreadable or names only deleted images, the fixed choice steps in.
  const struct {
    const char* label;
    const char* stored;
    std::vector<std::string> expected;
  } cases[] = {
      {"stored order", R"(["main","s2","s0"])", {"main", "s2", "s0"}},
      {"a deleted image is skipped", R"(["deleted","s1"])", {"s1"}},
      {"only deleted images", R"(["deleted"])", {"main", "s0", "s1", "s2"}},
      {"empty", "", {"main", "s0", "s1", "s2"}},
      {"unreadable", "[main", {"main", "s0", "s1", "s2"}},
      {"empty list", "[]", {"main", "s0", "s1", "s2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The stored order is kept and the main image is not added: ["deleted","s1"] gives s1 alone,
    // since one usable id is enough to prevent the fallback.
    EXPECT_EQ(ids_of(prompts::select_job_snapshot_images(s, c.stored)), c.expected);
  }
  // Writing a choice back gives the same text that was read, so it can be stored again unchanged.
  EXPECT_EQ(prompts::reference_image_ids_json(prompts::select_job_snapshot_images(s, R"(["main","s2"])")),
            R"(["main","s2"])");
}

// ---- scripts --------------------------------------------------------------------------------------------

TEST(ScriptText, FormsOfStoredScripts) {
  const std::string lead(LEGACY_SCRIPT_LEAD);
  // Only a JSON object is unpacked, through its scripts list or as the older single script.
  // Anything else is passed on as text with the outer spaces trimmed, even if it is valid JSON.
  const struct {
    const char* label;
    std::string content;
    std::string expected;
  } cases[] = {
      {"blank", " \n ", ""},
      {"plain text", "  镜头一：打开伞  ", "镜头一：打开伞"},
      {"multi-script with a blank item", R"({"scripts":["第一条"," ","  第二条 "]})",
       "【视频 1 的独立拍摄执行脚本】\n第一条\n\n【视频 2 的独立拍摄执行脚本】\n第二条"},
      {"multi-script without items: the older form", R"({"scripts":["", " "]})", lead},
      {"older single-script form",
       R"({"title":"雨天","creative_summary":"出门","shots":[{"timecode":"0-3s","visual":"开伞","camera":"推","action":"按键","subtitle":"一键","voiceover":"看","music":"轻"},{"visual":"收伞"}],"doubao_execution_note":"保持颜色"})",
       lead + "\n脚本主题：雨天\n创意概述：出门\n"
              "镜头 1（0-3s）：画面 开伞；运镜 推；动作 按键；字幕 一键；配音 看；音乐 轻。\n"
              "镜头 2（）：画面 收伞；运镜 ；动作 ；字幕 ；配音 ；音乐 。\n"
              "执行补充：保持颜色"},
      {"a JSON list stays as it is", R"( ["a", "b"] )", R"(["a", "b"])"},
      {"a JSON text stays as it is", R"("只是文字")", R"("只是文字")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Blank items are skipped before numbering, so the third entry of the list becomes video 2. In
    // the older form a missing shot field leaves its place empty, as in the second shot, whose
    // time code is "（）".
    EXPECT_EQ(prompts::script_text_for_generation(c.content), c.expected);
  }
}

TEST(EffectivePrompt, AppendsTheScriptSectionOnceWhenReady) {
  // The closing sentence is part of the section, so removing a stored section has to take it away
  // as well.
  const std::string section = "【拍摄执行脚本】\n镜头一\n\n" + std::string(SCRIPT_SECTION_CLOSING);
  EXPECT_EQ(prompts::script_prompt_section("镜头一"), section);
  // A blank script gives no section at all, so no heading without content reaches a prompt.
  EXPECT_EQ(prompts::script_prompt_section("  "), "");
  const struct {
    const char* label;
    std::string base, content, status, expected;
  } cases[] = {
      {"ready", "基础", "镜头一", "ready", "基础\n\n" + section},
      {"not ready", "基础", "镜头一", "running", "基础"},
      {"blank script", "基础", " ", "ready", "基础"},
      {"stored prompt already holds a section", "基础\n\n【拍摄执行脚本】\n手改", "镜头一", "idle",
       "基础\n\n【拍摄执行脚本】\n手改"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // A heading already in the base text prevents a second section. That base is returned
    // unchanged, even if its section was edited by hand and differs from the stored script.
    EXPECT_EQ(prompts::effective_prompt(c.base, c.content, c.status), c.expected);
  }

  const std::string stored = prompts::effective_prompt("基础", "镜头一", "ready");
  // Blanks after the section do not hinder its removal, and the blank line that joined it to the
  // prompt goes too.
  EXPECT_EQ(prompts::remove_stored_script_section(stored + " \n", "镜头一"), "基础");
  // Only a section that matches the given script is removed. With another script the text stays
  // whole, because the section may be the user's own wording, as in the edited case below.
  EXPECT_EQ(prompts::remove_stored_script_section(stored, "另一个脚本"), stored);
  const std::string edited = "基础\n\n【拍摄执行脚本】\n手改过的脚本";
  EXPECT_EQ(prompts::remove_stored_script_section(edited, "镜头一"), edited);
  EXPECT_EQ(prompts::remove_stored_script_section("基础", ""), "基础");
}

// ---- the family on a real store ----------------------------------------------------------------------

class PromptStoreTest : public testing::StoreTest {
 protected:
  // Rows are written by plain SQL, so the tests can create states that the normal creation would
  // not leave, such as a draft without a brief or an unreadable snapshot.
  void insert_product(const std::string& id) const {
    execute("INSERT INTO products (id, name, created_at, updated_at) VALUES (?, '伞', '2026-01-01T00:00:00', "
            "'2026-01-01T00:00:00')",
            {id});
  }
  void insert_language_task(const std::string& id, const std::string& group, const std::string& created_at,
                            const std::string& mode = "global", const std::string& custom = "") const {
    // The output count is always 3, whatever number of jobs a test adds; the tests below do not
    // depend on it.
    execute("INSERT INTO language_tasks (id, task_group_id, country, language, output_count, prompt_mode, "
            "custom_prompt, created_at) VALUES (?, ?, '美国', '英语', 3, ?, ?, ?)",
            {id, group, mode, custom, created_at});
  }
  void insert_job(const std::string& id, const std::string& group, const std::string& task, int sequence,
                  const std::string& status, const std::string& brief = "", const std::string& images = "",
                  int count = 1) const {
    // "old prompt" and the January time stamps are markers: a job that an operation touched shows
    // a new prompt or a new updated_at, and an untouched one keeps them.
    execute("INSERT INTO generation_jobs (id, task_group_id, language_task_id, sequence_number, requested_video_count, "
            "status, creative_brief, reference_image_ids, final_prompt, created_at, updated_at) "
            "VALUES (?, ?, ?, ?, ?, ?, ?, ?, 'old prompt', '2026-01-01T00:00:00', '2026-01-01T00:00:00')",
            {id, group, task, sequence, count, status, brief, images});
  }
  Row job(const std::string& id) const { return query("SELECT * FROM generation_jobs WHERE id = ?", {id}).at(0); }
};

TEST_F(PromptStoreTest, CreativeSourceOfATaskGroup) {
  schemas::TaskGroupCreate request;
  // A new request has no source type set and is resolved to the automatic one, with an empty seed.
  EXPECT_EQ(repo.prompts().resolve_task_creative_source(request), (CreativeSource{"auto", "自动多样化", ""}));

  request.creative_source_type = "system";
  request.creative_card_index = 3;
  EXPECT_EQ(repo.prompts().resolve_task_creative_source(request),
            (CreativeSource{"system", "日常融入", std::string(CREATIVE_VARIANTS[3].direction)}));
  // No index, the first index past the end and one far beyond it must all be refused in the same
  // way, before the card table is read.
  for (std::optional<int> bad : {std::optional<int>(), std::optional<int>(10), std::optional<int>(99)}) {
    request.creative_card_index = bad;
    try {
      repo.prompts().resolve_task_creative_source(request);
      // Reached only if no exception came; without it a missing refusal would pass unnoticed.
      ADD_FAILURE();
    } catch (const ValidationError& error) {
      EXPECT_STREQ(error.what(), "创意卡不存在");
    }
  }

  request.creative_source_type = "saved";
  request.creative_card_id = "missing";
  EXPECT_EQ(testing::status_error_of([&] { repo.prompts().resolve_task_creative_source(request); }), "404 创意卡不存在");
  const ordered_json card = repo.creative_cards().create_creative_card({"海边", "海边野餐"});
  // Blanks around the id are trimmed before the lookup, so the card is still found.
  request.creative_card_id = " " + card["id"].get<std::string>() + " ";
  const CreativeSource saved = repo.prompts().resolve_task_creative_source(request);
  EXPECT_EQ(saved, (CreativeSource{"saved", "海边", "海边野餐"}));
  // The group keeps what it copied when the card goes.
  repo.creative_cards().delete_creative_card(card["id"].get<std::string>());
  EXPECT_EQ(saved.seed, "海边野餐");
}

TEST_F(PromptStoreTest, SnapshotImagePathsKeepExistingFilesBelowTheProductsFolder) {
  // Real files are needed because the path filter looks at the disk and not only at the snapshot.
  const fs::path inside = uploads() / "p" / "main.jpg";
  const fs::path other = uploads() / "p" / "s0.jpg";
  fs::create_directories(inside.parent_path());
  std::ofstream(inside) << "x";
  std::ofstream(other) << "x";
  // This file exists, so only its place outside the uploads folder can exclude it. The missing one
  // lies inside the folder, so only its absence can.
  const fs::path outside = root.path() / "elsewhere.jpg";
  std::ofstream(outside) << "x";

  ordered_json s = {{"main_image_id", "main"},
                    {"images",
                     {{{"id", "main"}, {"stored_path", inside.string()}, {"role", "main"}},
                      {{"id", "s0"}, {"stored_path", other.string()}},
                      {{"id", "out"}, {"stored_path", outside.string()}},
                      {{"id", "gone"}, {"stored_path", (uploads() / "p" / "gone.jpg").string()}}}}};
  // The two unusable ids are dropped from the middle of the stored order and the others keep their
  // sequence.
  EXPECT_EQ(repo.prompts().snapshot_image_paths(s, R"(["main","out","gone","s0"])"),
            (std::vector<fs::path>{inside, other}));
  try {
    // Both ids are in the snapshot, so the stored choice stands and does not fall back to the main
    // image. With no usable file left, the result is an error and not an empty list.
    repo.prompts().snapshot_image_paths(s, R"(["out","gone"])");
    ADD_FAILURE();
  } catch (const ValidationError& error) {
    EXPECT_STREQ(error.what(), "该任务没有可用的商品参考图");
  }
}

TEST_F(PromptStoreTest, FreezingGivesUnstartedJobsWithoutAChoiceTheirFrozenChoice) {
  insert_product("p");
  insert_task_group("g", "p", snapshot_with(3).dump());
  // Two ways for a group to offer no image: a snapshot that is not JSON, and a readable one with
  // an empty list. Neither may stop the pass for the other jobs.
  insert_task_group("broken", "p", "{oops");
  insert_task_group("bare", "p", R"({"images":[]})");
  insert_language_task("t", "g", "2026-01-01T00:00:00");
  insert_language_task("tb", "broken", "2026-01-01T00:00:00");
  insert_language_task("tn", "bare", "2026-01-01T00:00:00");
  insert_job("draft", "g", "t", 1, "draft");
  // A choice made only of blanks counts as none, so this job is frozen as well.
  insert_job("queued", "g", "t", 2, "queued", "", "  ");
  insert_job("running", "g", "t", 3, "running");
  insert_job("chosen", "g", "t", 4, "draft", "", R"(["s1"])");
  insert_job("unreadable", "broken", "tb", 1, "draft");
  insert_job("no-images", "bare", "tn", 1, "queued");

  clock->advance(std::chrono::seconds(30));
  // Counts the jobs written: "draft" and "queued". The running job is past the point of choosing,
  // "chosen" already has its images, and the last two have no image to choose.
  EXPECT_EQ(repo.prompts().freeze_unstarted_job_reference_images(), 2);
  for (const char* id : {"draft", "queued"}) {
    SCOPED_TRACE(id);
    const Row row = job(id);
    const ordered_json ids = ordered_json::parse(row.text("reference_image_ids"));
    ASSERT_TRUE(ids.is_array());
    EXPECT_EQ(ids[0], "main");
    // The draw is random, so only the bounds are fixed: the main image and one or two of the three
    // secondaries.
    EXPECT_GE(ids.size(), 2u);
    EXPECT_LE(ids.size(), 3u);
    EXPECT_EQ(row.text("updated_at"), "2026-09-20T10:00:30");
  }
  EXPECT_EQ(job("running").text("reference_image_ids"), "");
  EXPECT_EQ(job("chosen").text("reference_image_ids"), R"(["s1"])");
  EXPECT_EQ(job("unreadable").text("reference_image_ids"), "");
  EXPECT_EQ(job("no-images").text("reference_image_ids"), "");
  // The frozen jobs now have a choice, and the two without images are skipped again, so a repeated
  // run changes nothing.
  EXPECT_EQ(repo.prompts().freeze_unstarted_job_reference_images(), 0);
}

TEST_F(PromptStoreTest, MissingDraftBriefsFollowThePositionInTheGroup) {
  insert_product("p");
  insert_task_group("g1", "p", product("伞", "防水；可折叠；轻").dump());
  insert_task_group("g2", "p", product("伞", "").dump());
  // Guidance and style are set so that the comparison below proves that the new prompt takes them
  // from the group.
  execute("UPDATE task_groups SET global_prompt = '原则', style = '明亮' WHERE id = 'g1'");
  // Two language tasks of one creation share their time stamp: insertion order decides.
  insert_language_task("t-b", "g1", "2026-01-01T00:00:00", "custom", "补充");
  insert_language_task("t-a", "g1", "2026-01-01T00:00:00");
  insert_language_task("t2", "g2", "2026-01-01T00:00:00");
  // Inserted before b1 on purpose: within a language task the sequence number decides the
  // position, not the order of insertion.
  insert_job("b2", "g1", "t-b", 2, "draft", "", "", 2);
  insert_job("b1", "g1", "t-b", 1, "draft");
  insert_job("a1", "g1", "t-a", 1, "draft");
  insert_job("a2", "g1", "t-a", 2, "queued");            // not a draft: untouched
  insert_job("a3", "g1", "t-a", 3, "draft", "已有需求");  // has a brief: untouched
  insert_job("c1", "g2", "t2", 1, "draft");

  // The four are b1, b2, a1 and c1; the queued job and the draft with a brief are not counted.
  EXPECT_EQ(repo.prompts().assign_missing_draft_creative_briefs(), 4);

  const ordered_json g1 = product("伞", "防水；可折叠；轻");
  // Positions run on across the language tasks of a group: t-b takes 0 and 1, so the first job of
  // t-a gets 2, which selects the third fact. Counting anew in each task would give a1 the same
  // brief as b1.
  const struct {
    const char* id;
    int index;
  } expected[] = {{"b1", 0}, {"b2", 1}, {"a1", 2}};
  for (const auto& e : expected) {
    SCOPED_TRACE(e.id);
    const Row row = job(e.id);
    const std::string brief = prompts::batch_creative_card(e.index, g1);
    EXPECT_EQ(row.text("creative_brief"), brief);
    EXPECT_EQ(row.text("creative_style"), brief);
    EXPECT_EQ(row.text("scene_direction"), "");
    // Builds the expected prompt from the values inserted above, so a column taken from the wrong
    // table or job shows up as a difference.
    PromptInputs in;
    in.product_snapshot = g1;
    in.country = "美国";
    in.language = "英语";
    in.general_guidance = "原则";
    // The ids starting with "b" belong to t-b, the only task here with a custom prompt.
    in.prompt_mode = std::string(e.id).front() == 'b' ? "custom" : "global";
    in.custom_prompt = std::string(e.id).front() == 'b' ? "补充" : "";
    in.style = "明亮";
    in.creative_brief = brief;
    in.requested_video_count = std::string(e.id) == "b2" ? 2 : 1;
    EXPECT_EQ(row.text("final_prompt"), prompts::build_final_prompt(in));
  }
  EXPECT_NE(job("b2").text("final_prompt").find("创作2条"), std::string::npos);
  // The position starts again at 0 in the next group, and the general emphasis replaces the facts
  // its product lacks.
  EXPECT_EQ(job("c1").text("creative_brief"), prompts::batch_creative_card(0, product("伞", "")));
  EXPECT_EQ(job("a2").text("creative_brief"), "");
  // The marker prompt is still there: a queued job keeps the text it was queued with, even without
  // a brief.
  EXPECT_EQ(job("a2").text("final_prompt"), "old prompt");
  EXPECT_EQ(job("a3").text("creative_brief"), "已有需求");
  // All drafts have a brief by now, so a second run finds nothing to do.
  EXPECT_EQ(repo.prompts().assign_missing_draft_creative_briefs(), 0);
}

TEST_F(PromptStoreTest, JobBasePromptReadsTheJoinedRow) {
  insert_product("p");
  insert_task_group("g", "p", product("伞", "防水").dump());
  insert_language_task("t", "g", "2026-01-01T00:00:00");
  insert_job("j", "g", "t", 1, "draft", "开箱", "", 2);
  // The function reads its values by column name from one row, so a query that feeds it has to
  // supply the job, language task and group columns together under these names.
  const Row row = query(
                      "SELECT j.creative_brief, j.requested_video_count, t.country, t.language, t.prompt_mode, "
                      "t.custom_prompt, g.product_snapshot, g.global_prompt, g.duration_seconds, g.aspect_ratio, "
                      "g.style FROM generation_jobs j JOIN language_tasks t ON t.id = j.language_task_id "
                      "JOIN task_groups g ON g.id = j.task_group_id")
                      .at(0);
  const std::string prompt = prompts::build_job_base_prompt(row);
  // The count of 2 comes from the job, the market from the language task, and duration and ratio
  // from the group row.
  EXPECT_NE(prompt.find("为美国市场创作2条彼此独立的10秒、9:16比例电商短视频。"), std::string::npos);
  EXPECT_NE(prompt.find("【本条拍摄需求】\n开箱"), std::string::npos);
  EXPECT_NE(prompt.find("本次必须分别输出 2 条"), std::string::npos);
}

}  // namespace
}  // namespace korv
