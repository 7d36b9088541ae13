// The vendor cloud as a script generator: the member's credits pay, no key lies on the machine.
// At most four images go up, re-encoded and stepped down until they fit the request budget.
#include <algorithm>
#include <charconv>

#include "cloud/cloud_client.h"
#include "cloud/data_uri.h"
#include "cloud/script_generators.h"
#include "cloud/script_instructions.h"
#include "store/base/crypto.h"
#include "store/base/errors.h"
#include "store/base/files.h"
#include "store/base/ids.h"
#include "store/base/text.h"
#include "store/catalogue/reference_image.h"

namespace korv::cloud {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view TEST_JOB_ID_PREFIX = "script-generator-test-";

std::string file_name(const fs::path& path) { return korv::text::sanitize_utf8(path.filename().string()); }

std::string read_image_bytes(const fs::path& image_path) {
  std::error_code ec;
  if (!fs::is_regular_file(image_path, ec)) throw ValidationError("商品参考图不存在：" + file_name(image_path));
  try {
    return read_file_bytes(image_path);
  } catch (const std::runtime_error&) {
    throw ValidationError("商品参考图无法读取：" + file_name(image_path));
  }
}

std::string encoded_data_uri(const fs::path& image_path, const std::string& bytes, int max_edge, int quality) {
  try {
    return data_uri(REFERENCE_IMAGE_CONTENT_TYPE, encode_reference_image(bytes, max_edge, quality).content);
  } catch (const InvalidReferenceImageError&) {
    throw ValidationError("商品参考图无法读取或不是有效图片：" + file_name(image_path));
  }
}

int requested_count(const ScriptJob& job) {
  const auto text = korv::text::trim(job.requested_video_count);
  int count = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), count);
  if (error != std::errc() || end != text.data() + text.size()) {
    throw ValidationError("任务的视频数量无效：" + korv::text::sanitize_utf8(job.requested_video_count));
  }
  return count;
}

// The cloud form of the jobs: the same records with the count as an integer.
nlohmann::ordered_json normalized_jobs(const std::vector<ScriptJob>& jobs) {
  auto list = script_jobs_json(jobs);
  for (std::size_t i = 0; i < jobs.size(); ++i) list[i]["requested_video_count"] = requested_count(jobs[i]);
  return list;
}

}  // namespace

std::string script_idempotency_key(const std::vector<ScriptJob>& jobs, const std::string& scope) {
  std::vector<std::string> ids;
  ids.reserve(jobs.size());
  for (const auto& job : jobs) ids.push_back(job.job_id);
  std::sort(ids.begin(), ids.end());
  std::string material = scope + "|";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) material += "|";
    material += ids[i];
  }
  return "korv-script-" + sha256_hex(material);
}

std::string compressed_image_data_uri(const fs::path& image_path, int max_edge, int quality) {
  return encoded_data_uri(image_path, read_image_bytes(image_path), max_edge, quality);
}

std::vector<std::string> cloud_image_data_uris(const std::vector<fs::path>& image_paths) {
  // Each file is read once; only the encoding repeats per attempt.
  std::vector<std::string> sources;
  sources.reserve(image_paths.size());
  for (const auto& path : image_paths) sources.push_back(read_image_bytes(path));
  for (const auto& attempt : CLOUD_IMAGE_ATTEMPTS) {
    std::vector<std::string> uris;
    std::size_t total = 0;
    for (std::size_t i = 0; i < image_paths.size() && total <= CLOUD_IMAGE_BUDGET_BYTES; ++i) {
      uris.push_back(encoded_data_uri(image_paths[i], sources[i], attempt.max_edge, attempt.quality));
      total += uris.back().size();
    }
    if (total <= CLOUD_IMAGE_BUDGET_BYTES) return uris;
  }
  throw ValidationError("参考图压缩后仍然过大，请减少参考图张数后重试");
}

CloudVisionScriptGenerator::CloudVisionScriptGenerator(std::shared_ptr<CloudClient> client)
    : client_(std::move(client)) {}

std::vector<nlohmann::ordered_json> CloudVisionScriptGenerator::do_generate_batch(const std::vector<fs::path>& image_paths,
                                                                                  const std::string& creative_seed,
                                                                                  const std::vector<ScriptJob>& jobs,
                                                                                  const std::string& idempotency_scope) {
  if (jobs.empty()) return {};
  if (image_paths.empty()) throw ValidationError(std::string(MESSAGE_NO_REFERENCE_IMAGES));
  const std::vector<fs::path> sent(image_paths.begin(),
                                   image_paths.begin() + static_cast<std::ptrdiff_t>(std::min(image_paths.size(), CLOUD_MAX_IMAGES)));
  const auto images = cloud_image_data_uris(sent);
  const auto cloud_jobs = normalized_jobs(jobs);
  const auto answer =
      client_->korv_script_generate(images, creative_seed, cloud_jobs, script_idempotency_key(jobs, idempotency_scope));
  const auto items = answer.find("items");
  if (items == answer.end() || !items->is_array()) throw ScriptGeneratorError("云端脚本生成返回格式无效");
  return object_items(*items);
}

std::string CloudVisionScriptGenerator::do_generate(const std::vector<fs::path>& image_paths,
                                                    const std::string& base_prompt, const std::string& country,
                                                    const std::string& language, const std::string& creative_brief,
                                                    const ScriptRequestScope& scope) {
  ScriptJob job;
  job.job_id = scope.job_id ? *scope.job_id : std::string(TEST_JOB_ID_PREFIX) + random_hex(16);
  job.country = country;
  job.language = language;
  job.requested_video_count = "1";
  job.creative_brief = creative_brief;
  job.base_prompt = base_prompt;
  const auto items = do_generate_batch(image_paths, "", {job}, scope.idempotency_scope);
  if (!items.empty()) {
    const auto scripts = items.front().find("scripts");
    if (scripts != items.front().end() && scripts->is_array() && !scripts->empty() && scripts->front().is_string()) {
      auto script = korv::text::trim(scripts->front().get<std::string>());
      if (!script.empty()) return script;
    }
  }
  throw ScriptGeneratorError("云端未返回有效拍摄脚本");
}

}  // namespace korv::cloud
