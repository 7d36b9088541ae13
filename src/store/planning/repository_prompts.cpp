/*
 * Composes the prompt text of a video job and picks the reference images that go with it. The
 * functions in the prompts namespace work on strings, rows and JSON without touching the database:
 * a row becomes PromptInputs, build_final_prompt lays these out as headed sections, and
 * effective_prompt appends a ready script. PromptFamily adds what needs the store's context: card
 * lookup, the random source, file checks, and two passes that fill blank image ids and briefs of
 * stored jobs. Both passes guard their updates by status and blankness, so running them again
 * leaves filled rows alone.
 */
#include "store/planning/repository_prompts.h"

#include <algorithm>
#include <random>

#include "store/reference/builtin_creative_texts.h"
#include "store/db/database.h"
#include "store/base/errors.h"
#include "store/catalogue/repository_cards.h"
#include "store/requests/task_requests.h"
#include "store/base/text.h"

namespace korv {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

PromptFamily SchedulerRepository::prompts() const { return PromptFamily(shared_context()); }

namespace prompts {

namespace {

// A JSON value as the text it stands for: strings as they are, null as nothing, anything else in
// its JSON form.
std::string json_text(const ordered_json& value) {
  // Taken with get because dump would keep the JSON quotes around a string. Other values go
  // through dump, so an id stored as the number 7 becomes "7" and equals the string "7".
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return {};
  // The replace handler swaps invalid UTF-8 for a replacement character, where the default handler
  // would throw.
  return value.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

// A value that is no object, a missing key and a null member all give an empty string, so callers
// can read optional members without checking first.
std::string member_text(const ordered_json& object, std::string_view key) {
  if (!object.is_object()) return {};
  const auto it = object.find(key);
  return it == object.end() ? std::string() : json_text(*it);
}

// decode_at moves pos past the character it reads, so end lands just behind the last one that is
// not a space: 2 for "ab" followed by blanks, and 0 for blanks alone.
std::string trim_end(std::string_view s) {
  std::size_t end = 0;
  std::size_t pos = 0;
  while (pos < s.size()) {
    if (!text::is_unicode_space(text::decode_at(s, pos))) end = pos;
  }
  return std::string(s.substr(0, end));
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Marks a fact line may begin with: blanks, bullets, hyphens and dashes, digits, dots, list commas
// and colons ("1. ", "2、", "• ", "- ", "：").
bool is_fact_lead_mark(char32_t c) {
  if (text::is_unicode_space(c)) return true;
  if ((c >= U'0' && c <= U'9') || (c >= U'０' && c <= U'９')) return true;
  switch (c) {
    case U'•': case U'·': case U'-': case U'‐': case U'–': case U'—':
    case U'.': case U'、': case U':': case U'：':
      return true;
    default:
      return false;
  }
}

// The ASCII full stop is left out on purpose of the rule: "weighs 1.5 kg" stays one piece, while
// the Chinese full stop ends a piece.
bool is_fact_separator(char32_t c) {
  return c == U'\n' || c == U'\r' || c == U';' || c == U'；' || c == U'。';
}

// Images of a snapshot that carry a stored path (and, for the id map, an id).
std::vector<ordered_json> usable_images(const ordered_json& snapshot) {
  std::vector<ordered_json> images;
  if (!snapshot.is_object()) return images;
  const auto it = snapshot.find("images");
  if (it == snapshot.end() || !it->is_array()) return images;
  for (const ordered_json& image : *it) {
    if (!image.is_object()) continue;
    if (text::is_blank(member_text(image, "stored_path"))) continue;
    images.push_back(image);
  }
  return images;
}

// The main image's position: the snapshot's main image id, else the first "main" role, else 0.
std::size_t main_image_position(const ordered_json& snapshot, const std::vector<ordered_json>& images) {
  // The result is a position in the filtered list from usable_images, not in the snapshot's own
  // array. A main id whose image was filtered out matches nothing, and the role decides. An empty
  // list also gives 0, so callers must rule that out before indexing.
  const std::string main_id = member_text(snapshot, "main_image_id");
  if (!main_id.empty()) {
    for (std::size_t i = 0; i < images.size(); ++i)
      if (member_text(images[i], "id") == main_id) return i;
  }
  for (std::size_t i = 0; i < images.size(); ++i)
    if (member_text(images[i], "role") == "main") return i;
  return 0;
}

// The empty line in front separates the sections. Lines pushed after this call belong to the same
// section, as the selling points do under the product heading.
void append_section(std::vector<std::string>& lines, std::string_view heading, std::string body) {
  lines.emplace_back();
  lines.emplace_back(heading);
  lines.push_back(std::move(body));
}

std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

// Zero and negative counts become 1, so a prompt asks for at least one video.
std::string count_text(int count) { return std::to_string(count < 1 ? 1 : count); }

}  // namespace

std::optional<ordered_json> parse_snapshot(std::string_view text) {
  // With exceptions turned off, bad text gives a discarded value instead of a throw. Valid JSON
  // that is not an object, such as [] or 3, is refused in the same way.
  ordered_json parsed = ordered_json::parse(text, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
  return parsed;
}

// Collects lines and joins them at the end. The count text is made once and used in the opening
// and in the final section, so the two cannot disagree. Optional sections are left out together
// with their headings when their text is blank.
std::string build_final_prompt(const PromptInputs& in) {
  const std::string count = count_text(in.requested_video_count);
  std::vector<std::string> lines;
  lines.emplace_back(PROMPT_HEADING_MANDATORY);
  lines.push_back("为" + in.country + "市场创作" + count + "条彼此独立的" + std::to_string(in.duration_seconds) +
                  "秒、" + in.aspect_ratio + "比例电商短视频。");
  lines.emplace_back(PROMPT_REFERENCE_IMAGE_RULE);
  lines.push_back("画面字幕和配音必须使用" + in.language + "。");
  lines.emplace_back(PROMPT_NO_INVENTION_RULE);

  const std::string features = text::trim(member_text(in.product_snapshot, "features"));
  append_section(lines, PROMPT_HEADING_PRODUCT, "商品：" + member_text(in.product_snapshot, "name") + "。");
  lines.push_back("已知卖点：" + (features.empty() ? std::string(PROMPT_LIMITED_FEATURES) : features));

  if (!text::is_blank(in.general_guidance))
    append_section(lines, PROMPT_HEADING_GUIDANCE, text::trim(in.general_guidance));
  // Both conditions are needed: a custom text that is still stored while another mode is set must
  // not reach the prompt.
  if (in.prompt_mode == "custom" && !text::is_blank(in.custom_prompt))
    append_section(lines, PROMPT_HEADING_MARKET, text::trim(in.custom_prompt));
  if (!text::is_blank(in.style)) append_section(lines, PROMPT_HEADING_STYLE, text::trim(in.style));
  if (!text::is_blank(in.creative_brief)) append_section(lines, PROMPT_HEADING_BRIEF, text::trim(in.creative_brief));

  append_section(lines, PROMPT_HEADING_FINAL,
                 "本次必须分别输出 " + count + " 条完整、独立的视频结果；不得把多条创意拼接为一条合辑或只返回其中一条。");
  lines.emplace_back(PROMPT_PRIORITY_RULE);
  return join_lines(lines);
}

// A snapshot that cannot be parsed leaves product_snapshot at its initial value instead of
// failing. A caller that must not compose such a prompt has to test parse_snapshot first, as
// assign_missing_draft_creative_briefs does.
PromptInputs job_prompt_inputs(const Row& row) {
  PromptInputs in;
  if (auto snapshot = parse_snapshot(row.text("product_snapshot"))) in.product_snapshot = std::move(*snapshot);
  in.country = row.text("country");
  in.language = row.text("language");
  in.general_guidance = row.text("global_prompt");
  in.prompt_mode = row.text("prompt_mode");
  in.custom_prompt = row.text("custom_prompt");
  in.duration_seconds = static_cast<int>(row.integer("duration_seconds"));
  in.aspect_ratio = row.text("aspect_ratio");
  in.style = row.text("style");
  in.creative_brief = row.text("creative_brief");
  const std::int64_t count = row.integer("requested_video_count");
  in.requested_video_count = count > 0 ? static_cast<int>(count) : 1;
  return in;
}

std::string build_job_base_prompt(const Row& row) { return build_final_prompt(job_prompt_inputs(row)); }

// Cuts the features text at separators and strips the list marks in front of each piece. For "1.
// 防水；2、轻便" the first piece loses "1", "." and the blank, the second loses "2" and "、", which
// leaves the facts "防水" and "轻便".
std::vector<std::string> product_fact_fragments(std::string_view features) {
  std::vector<std::string> facts;
  auto take = [&](std::string_view piece) {
    std::size_t pos = 0;
    std::size_t start = 0;
    while (pos < piece.size()) {
      // decode_at has already moved past the character when it turns out not to be a mark, so pos
      // is set back to keep that character in the fact. A piece made only of marks runs to its end
      // and leaves an empty fact.
      start = pos;
      if (!is_fact_lead_mark(text::decode_at(piece, pos))) {
        pos = start;
        break;
      }
    }
    const std::string fact = text::trim(piece.substr(pos));
    // Pieces shorter than two characters are dropped. This also removes the empty piece between
    // the two characters of a CRLF line end.
    if (text::length(fact) >= 2) facts.push_back(text::cut(fact, PRODUCT_FACT_MAX_CHARACTERS));
  };
  std::size_t pos = 0;
  std::size_t piece_start = 0;
  while (pos < features.size() && facts.size() < PRODUCT_FACT_LIMIT) {
    // Holds where the separator begins, while pos ends up behind it. The piece therefore excludes
    // the separator, and the next piece starts right after it.
    const std::size_t at = pos;
    if (is_fact_separator(text::decode_at(features, pos))) {
      take(features.substr(piece_start, at - piece_start));
      piece_start = pos;
    }
  }
  // The last piece has no separator behind it and is taken here. The limit is tested again because
  // the loop may have ended by reaching it.
  if (facts.size() < PRODUCT_FACT_LIMIT && piece_start < features.size()) take(features.substr(piece_start));
  return facts;
}

// Variants and facts each wrap around on their own, so neighbouring jobs differ in both where
// there is more than one fact. With 10 variants and 3 facts, index 11 gives variant 1 and fact 2,
// both counted from 0.
std::string batch_creative_card(std::int64_t creative_index, const ordered_json& product_snapshot) {
  const std::int64_t index = creative_index < 0 ? 0 : creative_index;
  const CreativeVariant& variant = CREATIVE_VARIANTS[static_cast<std::size_t>(index) % CREATIVE_VARIANT_COUNT];
  const std::vector<std::string> facts = product_fact_fragments(member_text(product_snapshot, "features"));
  const std::string focus = facts.empty() ? std::string(CREATIVE_FOCUS_WITHOUT_FACTS)
                                          : "重点展示：" + facts[static_cast<std::size_t>(index) % facts.size()];
  // The direction stands first, so when the text is too long the cut takes the end of the product
  // focus before it touches the direction.
  return text::cut(std::string(variant.direction) + "；" + focus, CREATIVE_BRIEF_MAX_CHARACTERS);
}

// A blank seed gives the plain card. Otherwise the seed goes in front and the joined text is cut
// once more, so a long seed shortens the card's part rather than its own.
std::string task_creative_brief(std::int64_t creative_index, const ordered_json& product_snapshot,
                                std::string_view creative_seed) {
  const std::string card = batch_creative_card(creative_index, product_snapshot);
  const std::string seed = text::trim(creative_seed);
  if (seed.empty()) return card;
  return text::cut("任务创意主题：" + seed + "；本条差异化方向：" + card, CREATIVE_BRIEF_MAX_CHARACTERS);
}

// The main image comes first, followed by the others in snapshot order. With 6 images and no count
// given, 5 are available and 3 are wanted, so 4 are answered. A count of 9 is limited to 5, and a
// negative one to 0, which leaves the main image alone.
std::vector<ordered_json> select_snapshot_images(const ordered_json& snapshot,
                                                 std::optional<std::int64_t> secondary_count) {
  std::vector<ordered_json> images = usable_images(snapshot);
  if (images.empty()) return {};
  const std::size_t main = main_image_position(snapshot, images);
  std::vector<ordered_json> chosen{images[main]};
  const std::int64_t available = static_cast<std::int64_t>(images.size()) - 1;
  const std::int64_t wanted =
      std::clamp<std::int64_t>(secondary_count.value_or(std::min<std::int64_t>(3, available)), 0, available);
  // chosen already holds the main image, so its size less one is the number of secondary images
  // taken so far.
  for (std::size_t i = 0; i < images.size() && static_cast<std::int64_t>(chosen.size()) - 1 < wanted; ++i)
    if (i != main) chosen.push_back(images[i]);
  return chosen;
}

// Answers the main image first and then one or two others. With a single secondary image the
// bounds are 1 and 1, so it is taken whatever the source draws.
std::vector<ordered_json> select_random_snapshot_images(const ordered_json& snapshot, const RandomInteger& random) {
  std::vector<ordered_json> images = usable_images(snapshot);
  if (images.empty()) return {};
  const std::size_t main = main_image_position(snapshot, images);
  std::vector<ordered_json> chosen{images[main]};
  std::vector<ordered_json> secondaries;
  for (std::size_t i = 0; i < images.size(); ++i)
    if (i != main) secondaries.push_back(images[i]);
  if (secondaries.empty()) return chosen;
  const std::int64_t count = random(1, std::min<std::int64_t>(2, static_cast<std::int64_t>(secondaries.size())));
  for (std::int64_t drawn = 0; drawn < count && !secondaries.empty(); ++drawn) {
    const std::int64_t pick = random(0, static_cast<std::int64_t>(secondaries.size()) - 1);
    // The random source is handed in by the caller, so its pick is clamped to a valid position
    // before it becomes an iterator offset.
    const auto at = secondaries.begin() + std::clamp<std::int64_t>(pick, 0, secondaries.size() - 1);
    chosen.push_back(std::move(*at));
    // Removing the image keeps it from being drawn twice. The next bounds are computed from the
    // shortened list.
    secondaries.erase(at);
  }
  return chosen;
}

// The stored ids set both the choice and its order. Ids with no usable image are skipped:
// ["3","9"] against images 1 to 4 gives image 3 alone. The fixed selection applies when the text
// is not a JSON array, the array is empty, or none of its ids match.
std::vector<ordered_json> select_job_snapshot_images(const ordered_json& snapshot,
                                                     std::string_view reference_image_ids) {
  const ordered_json ids = ordered_json::parse(reference_image_ids, nullptr, false);
  if (!ids.is_discarded() && ids.is_array() && !ids.empty()) {
    const std::vector<ordered_json> images = usable_images(snapshot);
    std::vector<ordered_json> chosen;
    for (const ordered_json& id : ids) {
      const std::string wanted = json_text(id);
      if (text::is_blank(wanted)) continue;
      const auto it = std::find_if(images.begin(), images.end(),
                                   [&](const ordered_json& image) { return member_text(image, "id") == wanted; });
      if (it != images.end()) chosen.push_back(*it);
    }
    if (!chosen.empty()) return chosen;
  }
  return select_snapshot_images(snapshot);
}

// Writes the ids as strings, the form select_job_snapshot_images compares. An image without an id
// becomes an empty string, which that function skips on reading.
std::string reference_image_ids_json(const std::vector<ordered_json>& images) {
  ordered_json ids = ordered_json::array();
  for (const ordered_json& image : images) ids.push_back(member_text(image, "id"));
  return ids.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

// Lines for missing or null members are left out. A value that is no object yields just the lead
// line.
std::string format_legacy_script_for_generation(const ordered_json& script) {
  std::vector<std::string> lines{std::string(LEGACY_SCRIPT_LEAD)};
  auto present = [&](std::string_view key) {
    return script.is_object() && script.contains(key) && !script.at(key).is_null();
  };
  if (present("title")) lines.push_back("脚本主题：" + member_text(script, "title"));
  if (present("creative_summary")) lines.push_back("创意概述：" + member_text(script, "creative_summary"));
  if (present("shots") && script.at("shots").is_array()) {
    int n = 0;
    for (const ordered_json& shot : script.at("shots")) {
      if (!shot.is_object()) continue;
      // Counts only the entries that are objects, so the shot numbers have no gap where another
      // entry was skipped. A missing detail leaves its label with nothing behind it.
      ++n;
      lines.push_back("镜头 " + std::to_string(n) + "（" + member_text(shot, "timecode") + "）：画面 " +
                      member_text(shot, "visual") + "；运镜 " + member_text(shot, "camera") + "；动作 " +
                      member_text(shot, "action") + "；字幕 " + member_text(shot, "subtitle") + "；配音 " +
                      member_text(shot, "voiceover") + "；音乐 " + member_text(shot, "music") + "。");
    }
  }
  if (present("doubao_execution_note")) lines.push_back("执行补充：" + member_text(script, "doubao_execution_note"));
  return join_lines(lines);
}

// Plain text, and JSON that is not an object, pass through trimmed. An object with usable entries
// in "scripts" becomes numbered blocks, and other objects are written out by the legacy formatter.
std::string script_text_for_generation(std::string_view script_content) {
  const std::string content = text::trim(script_content);
  if (content.empty()) return {};
  const ordered_json parsed = ordered_json::parse(content, nullptr, false);
  if (parsed.is_discarded()) return content;
  if (!parsed.is_object()) return content;
  const auto scripts = parsed.find("scripts");
  if (scripts != parsed.end() && scripts->is_array()) {
    std::vector<std::string> blocks;
    for (const ordered_json& item : *scripts) {
      const std::string script = text::trim(json_text(item));
      if (script.empty()) continue;
      // The number comes from the blocks kept so far, not from the array position: ["a", "", "b"]
      // gives videos 1 and 2.
      blocks.push_back("【视频 " + std::to_string(blocks.size() + 1) + " 的独立拍摄执行脚本】\n" + script);
    }
    if (!blocks.empty()) {
      std::string out;
      for (std::size_t i = 0; i < blocks.size(); ++i) out += (i ? "\n\n" : "") + blocks[i];
      return out;
    }
  }
  return format_legacy_script_for_generation(parsed);
}

// remove_stored_script_section rebuilds this exact text to find it at the end of a prompt. If the
// layout changes, sections stored in the earlier layout are no longer recognized.
std::string script_prompt_section(std::string_view script_content) {
  const std::string script = script_text_for_generation(script_content);
  if (script.empty()) return {};
  return std::string(PROMPT_HEADING_SCRIPT) + "\n" + script + "\n\n" + std::string(SCRIPT_SECTION_CLOSING);
}

std::string effective_prompt(std::string_view base_prompt, std::string_view script_content,
                             std::string_view script_status) {
  // Makes it harmless to apply this function twice. edit_creative may store a prompt that already
  // includes the section, and get_job_prompt passes the stored prompt through here again.
  if (base_prompt.find(PROMPT_HEADING_SCRIPT) != std::string_view::npos) return std::string(base_prompt);
  if (script_status != "ready" || text::is_blank(script_content)) return std::string(base_prompt);
  const std::string section = script_prompt_section(script_content);
  if (section.empty()) return std::string(base_prompt);
  return std::string(base_prompt) + "\n\n" + section;
}

// script_content must be the text the section was built from, since only an exact match at the end
// is removed. Without a match the prompt comes back unchanged, trailing blanks included; with one,
// the blank lines that joined the section go as well.
std::string remove_stored_script_section(std::string_view prompt, std::string_view script_content) {
  const std::string section = script_prompt_section(script_content);
  const std::string trimmed = trim_end(prompt);
  if (section.empty() || !ends_with(trimmed, section)) return std::string(prompt);
  return trim_end(std::string_view(trimmed).substr(0, trimmed.size() - section.size()));
}

}  // namespace prompts

// ---- the family -------------------------------------------------------------------------------------

CreativeSource PromptFamily::resolve_task_creative_source(const schemas::TaskGroupCreate& request) const {
  // Only "system" and "saved" are told apart, so any other type ends in the automatic source with
  // an empty brief.
  if (request.creative_source_type == "system") {
    const auto index = request.creative_card_index;
    if (!index || *index < 0 || static_cast<std::size_t>(*index) >= CREATIVE_VARIANT_COUNT)
      throw ValidationError(std::string(MESSAGE_CREATIVE_CARD_MISSING));
    const CreativeVariant& variant = CREATIVE_VARIANTS[static_cast<std::size_t>(*index)];
    return {"system", std::string(variant.name), std::string(variant.direction)};
  }
  if (request.creative_source_type == "saved") {
    const ordered_json card = CreativeCardFamily(shared_context()).get_creative_card(text::trim(request.creative_card_id));
    return {"saved", card.at("name").get<std::string>(), card.at("creative_brief").get<std::string>()};
  }
  return {"auto", std::string(AUTO_CREATIVE_SOURCE_NAME), ""};
}

std::vector<ordered_json> PromptFamily::select_random_snapshot_images(const ordered_json& snapshot) const {
  return prompts::select_random_snapshot_images(snapshot, ctx().random_source());
}

std::vector<fs::path> PromptFamily::snapshot_image_paths(const ordered_json& snapshot,
                                                         std::string_view reference_image_ids) const {
  std::vector<fs::path> paths;
  for (const ordered_json& image : prompts::select_job_snapshot_images(snapshot, reference_image_ids)) {
    const auto stored = image.find("stored_path");
    if (stored == image.end() || !stored->is_string()) continue;
    std::error_code ec;
    // Resolves links and dot segments before the containment test, which would otherwise judge the
    // path as it is written. A path that cannot be resolved only drops its own image.
    const fs::path path = fs::weakly_canonical(fs::path(stored->get<std::string>()), ec);
    if (ec) continue;
    // weakly_canonical accepts paths whose last parts do not exist, so the file test is still
    // needed after it.
    if (!path_is_within(ctx().uploads_root(), path) || !fs::is_regular_file(path, ec)) continue;
    paths.push_back(path);
  }
  // Losing some images is tolerated; the call fails only when none is left.
  if (paths.empty()) throw ValidationError(std::string(MESSAGE_NO_REFERENCE_IMAGES));
  return paths;
}

// Stores the random draw for jobs that have none, so later reads by id give the same images
// instead of a new selection.
int PromptFamily::freeze_unstarted_job_reference_images() const {
  return db().connect([&](RetryingConnection& conn) {
    const std::vector<Row> jobs =
        conn.execute(
                "SELECT j.id, g.product_snapshot FROM generation_jobs j JOIN task_groups g ON g.id = j.task_group_id "
                "WHERE j.status IN ('draft', 'queued') AND trim(j.reference_image_ids) = '' "
                "ORDER BY j.task_group_id, j.created_at, j.id")
            .fetchall();
    int changed = 0;
    for (const Row& job : jobs) {
      const auto snapshot = prompts::parse_snapshot(job.text("product_snapshot"));
      // Jobs whose snapshot cannot be read or has no usable image keep their blank ids and are not
      // counted.
      if (!snapshot) continue;
      const std::vector<ordered_json> chosen = select_random_snapshot_images(*snapshot);
      if (chosen.empty()) continue;
      // The WHERE clause repeats the conditions of the SELECT, so a job that started or received
      // ids since then is left as it is and adds 0 to the count.
      changed += static_cast<int>(
          conn.execute("UPDATE generation_jobs SET reference_image_ids = ?, updated_at = ? "
                       "WHERE id = ? AND status IN ('draft', 'queued') AND trim(reference_image_ids) = ''",
                       {prompts::reference_image_ids_json(chosen), ctx().now_iso(), job.text("id")})
              .rowcount());
    }
    return changed;
  });
}

int PromptFamily::assign_missing_draft_creative_briefs() const {
  return db().connect([&](RetryingConnection& conn) {
    const std::vector<Row> jobs =
        conn.execute(
                "SELECT j.id, j.task_group_id, j.requested_video_count, j.creative_brief, "
                "t.country, t.language, t.prompt_mode, t.custom_prompt, "
                "g.product_snapshot, g.global_prompt, g.duration_seconds, g.aspect_ratio, g.style "
                "FROM generation_jobs j "
                "JOIN language_tasks t ON t.id = j.language_task_id "
                "JOIN task_groups g ON g.id = j.task_group_id "
                "WHERE j.status = 'draft' AND j.creative_brief = '' "
                "ORDER BY j.task_group_id, t.created_at, t.rowid, j.sequence_number")
            .fetchall();
    std::string group;
    std::int64_t index = 0;
    int assigned = 0;
    for (const Row& job : jobs) {
      // The rows are sorted by group, so a changed group id is enough to restart the numbering:
      // jobs of groups A, A, B get positions 0, 1, 0. Positions count only drafts with an empty
      // brief, not all jobs of the group.
      if (job.text("task_group_id") != group) {
        group = job.text("task_group_id");
        index = 0;
      }
      const std::int64_t position = index++;
      // A snapshot that cannot be read would give a prompt without the product; such a job keeps
      // its empty brief rather than stopping the console's start.
      if (!prompts::parse_snapshot(job.text("product_snapshot"))) continue;
      prompts::PromptInputs inputs = prompts::job_prompt_inputs(job);
      // Set before build_final_prompt runs in the update below, so the stored prompt contains the
      // same brief as the creative_brief column.
      inputs.creative_brief = prompts::batch_creative_card(position, inputs.product_snapshot);
      ++assigned;
      conn.execute(
          "UPDATE generation_jobs SET creative_brief = ?, creative_style = ?, scene_direction = '', "
          "final_prompt = ?, updated_at = ? WHERE id = ? AND status = 'draft' AND creative_brief = ''",
          {inputs.creative_brief, inputs.creative_brief, prompts::build_final_prompt(inputs), ctx().now_iso(),
           job.text("id")});
    }
    return assigned;
  });
}

}  // namespace korv
