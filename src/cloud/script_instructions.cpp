/*
 * Builds the Chinese instruction texts sent to a script model, with the helpers around them. The
 * single form asks for plain script text for one job, while the batch form embeds the job list as
 * JSON and asks for a JSON array whose elements carry "job_id", so that answers can be matched to
 * jobs again. The other functions prepare that job list, flatten text to one line and pick the
 * JSON objects out of an answer. No state is held; a text depends on its arguments alone.
 */
#include "cloud/script_instructions.h"

namespace korv::cloud {

namespace {

constexpr const char* ROLE_SINGLE =
    "你是电商短视频的创意导演。随附的图片是商品外观唯一的事实依据。请根据这些参考图和下面完整的视频提示词，"
    "写出一条视频生成模型可以直接执行的拍摄脚本。";
constexpr const char* ROLE_BATCH =
    "你是电商短视频的创意导演。随附的图片是商品外观唯一的事实依据。请根据这些参考图，为同一个视频任务下的全部子任务"
    "分别写出视频生成模型可以直接执行的拍摄脚本。";
constexpr const char* AUTOMATIC_VARIETY =
    "未指定创意主题：请自动拉开差异，每条视频选择不同的真实生活切入点。";

}  // namespace

std::string build_script_instruction(const std::string& base_prompt, const std::string& country,
                                     const std::string& language, const std::string& creative_brief) {
  std::string out;
  out += ROLE_SINGLE;
  out += "\n\n";
  out += "目标市场：" + country + "\n";
  out += "目标语言：" + language + "\n";
  out += "本条拍摄需求：" + creative_brief + "\n";
  out += "\n";
  out += "【当前视频提示词】\n";
  out += base_prompt + "\n";
  out += "\n";
  out += "要求：\n";
  out += "1. 只输出拍摄脚本正文：不要标题、解释、JSON、Markdown、代码块，脚本前后也不要任何文字。\n";
  out += "2. 写 2 到 4 个连续镜头，每个镜头的格式为“镜头 1（时间）：画面；运镜；动作；字幕；配音；背景音乐”，"
         "最后单独一行以“执行要求：”开头，说明商品前后一致和镜头衔接。\n";
  out += "3. 商品的外观、颜色、形状和细节只能来自参考图；不要编造功能、数据、品牌、认证、价格或评价。\n";
  out += "4. 总时长遵循当前视频提示词；画面、运镜、动作和背景音乐用简洁的中文描述；字幕和配音只用目标语言；"
         "不要点名任何受版权保护的歌曲、艺人或品牌。\n";
  out += "5. 不要调用任何工具，不要执行命令，不要读取其他文件，也不要修改任何文件。";
  return out;
}

// The field names in the answer rules, "job_id", "scripts" and "route", are the ones the batch
// store reads from each item, so a change here needs the same change there.
std::string build_batch_instruction(const std::string& creative_seed, const std::vector<ScriptJob>& jobs) {
  std::string out;
  out += ROLE_BATCH;
  out += "\n\n";
  out += "任务创意主题：";
  out += creative_seed.empty() ? AUTOMATIC_VARIETY : creative_seed;
  out += "\n\n";
  out += "下面是本次的全部子任务（每项包含任务编号、目标市场、目标语言、本条拍摄需求和完整提示词）：\n";
  // With the replace handler, invalid UTF-8 in a job's text becomes a replacement character; the
  // default handler would throw.
  out += script_jobs_json(jobs).dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  out += "\n\n";
  out += "回答规则：\n";
  out += "1. 只输出一个 JSON 数组，不要 Markdown、代码块或任何解释；每个元素的形式为 "
         "{\"job_id\": ..., \"scripts\": [...]}，\"scripts\" 的条数必须等于该任务的 "
         "\"requested_video_count\"；可以附带一个可选的 \"route\" 对象记录创意路线说明。\n";
  out += "2. 每条脚本都必须是非空、完整的拍摄脚本；同一任务的多条脚本是相互独立的视频创意，不是同一脚本的分镜或续集；"
         "镜头数量、编号、分段、标点、字段顺序和执行说明不限。\n";
  out += "3. 保留每个任务的 \"job_id\"；无法完成的任务可以省略，其余任务照常返回。\n";
  out += "4. 商品事实只能来自参考图和该任务的提示词；不要编造功能、数据、品牌、认证、价格、评价或效果；"
         "不要点名任何受版权保护的歌曲、艺人或品牌。";
  return out;
}

// ordered_json keeps insertion order, so the order of the assignments below is the key order the
// model sees.
nlohmann::ordered_json script_jobs_json(const std::vector<ScriptJob>& jobs) {
  auto list = nlohmann::ordered_json::array();
  for (const auto& job : jobs) {
    nlohmann::ordered_json record;
    record["job_id"] = job.job_id;
    record["country"] = job.country;
    record["language"] = job.language;
    record["requested_video_count"] = job.requested_video_count;
    record["creative_brief"] = job.creative_brief;
    record["base_prompt"] = job.base_prompt;
    list.push_back(std::move(record));
  }
  return list;
}

std::string single_line(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // "a\r\nb" becomes "a b"; a lone "\r" or "\n" also gives one blank, and "\n\n" gives two.
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;  // one blank for "\r\n"
    out += text[i] == '\r' || text[i] == '\n' ? ' ' : text[i];
  }
  return out;
}

std::vector<nlohmann::ordered_json> object_items(const nlohmann::ordered_json& list) {
  std::vector<nlohmann::ordered_json> items;
  for (const auto& element : list)
    if (element.is_object()) items.push_back(element);
  return items;
}

}  // namespace korv::cloud
