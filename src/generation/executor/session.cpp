// One generation job in one profile, from the browser launch to the staged, validated files.
// The prompt leaves the editor once: from the first click of the send button on, a failure to
// prove that Doubao took it ends the session as uncertain rather than sending again, and the
// conversation address is traced the moment it is known so that a later recovery can reopen
// the same chat.
#include "browser/browser_compat.h"
#include "generation/executor/page_scripts.h"
#include "generation/worker_executor.h"
#include "platform/process.h"
#include "store/base/text.h"
#include "store/profiles/managed_extension.h"
#include "store/reference/doubao_chat_address.h"
#include "store/runtime/runtime_paths.h"

namespace korv::generation {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr const char* STAGE_BROWSER = "初始化浏览器";
constexpr const char* STAGE_OPEN = "打开豆包页面";
constexpr const char* STAGE_MODE = "切换视频生成模式";
constexpr const char* STAGE_UPLOAD = "上传商品参考图";
constexpr const char* STAGE_PROMPT = "填写视频提示词";
constexpr const char* STAGE_SUBMIT = "提交视频生成";
constexpr const char* STAGE_WAIT = "等待视频生成";
constexpr const char* STAGE_DOWNLOAD = "通过去水印扩展下载视频";

constexpr auto PAGE_TEXT_LIMIT = 1500ms;
constexpr long long CAPTURE_LIMIT_MS = 10000;
constexpr long long CAPTURE_PAUSE_MS = 500;
constexpr long long UPLOAD_PAUSE_MS = 750;
constexpr auto EDITOR_WAIT_MS = 30000;
constexpr const char* MANIFEST_SOURCE = "doubao_watermark_extension";

bool contains_any(const std::string& haystack, const std::vector<std::string>& needles) {
  for (const auto& n : needles) {
    if (!n.empty() && haystack.find(n) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

fs::path DoubaoBrowserExecutor::resource_root() const {
  return settings_.resource_root.empty() ? runtime_paths::resource_root() : settings_.resource_root;
}

browser::LaunchOptions DoubaoBrowserExecutor::launch_options(const fs::path& profile_dir, const fs::path& downloads,
                                                             bool headless) const {
  browser::LaunchOptions options;
  options.user_data_dir = profile_dir;
  options.headless = headless;
  options.sandbox = true;
  options.slow_mo = std::chrono::milliseconds(std::max(0, settings_.slow_mo_ms));
  options.accept_downloads = true;
  options.downloads_path = downloads;
  // "chrome" is the browser layer's own Chrome lookup; another channel names a program on PATH.
  const std::string channel = text::trim(settings_.browser_channel);
  if (!channel.empty() && channel != "chrome") {
    if (auto program = platform::find_on_path(channel)) options.executable_path = *program;
  }
  return options;
}

void DoubaoBrowserExecutor::wait_for_upload_ready(const browser::Page& page, int expected) {
  const long long limit = selectors_.integer("upload.timeout_seconds", settings_.upload_timeout_seconds, 0) * 1000;
  const long long ready_after = selectors_.integer("upload.minimum_ready_ms", 6000, 0);
  const long long required = selectors_.integer("upload.required_ready_checks", 4, 1);
  const std::string pending_selector = text::trim(selectors_.text("upload.pending_selector"));
  const std::string completed_selector = text::trim(selectors_.text("upload.completed_selector"));
  const auto complete_texts = selectors_.exact_texts("upload.complete_texts");
  const auto uploading_texts = selectors_.exact_texts("upload.uploading_texts");
  const auto error_texts = selectors_.exact_texts("upload.error_texts");
  if (pending_selector.empty() && completed_selector.empty() && complete_texts.empty()) {
    throw DoubaoExecutionError("未配置图片上传完成校验，已停止发送以避免使用未上传完成的参考图。");
  }
  long long elapsed = 0;
  long long streak = 0;
  while (elapsed < limit) {
    const std::string page_text = body_text(page, PAGE_TEXT_LIMIT);
    for (const auto& error : error_texts) {
      if (!error.empty() && page_text.find(error) != std::string::npos) {
        throw DoubaoExecutionError("参考图上传失败：" + error);
      }
    }
    const bool uploading = contains_any(page_text, uploading_texts);
    const bool completed_marker = !completed_selector.empty() && page.locator(completed_selector).count() >= expected;
    const bool completed_text = contains_any(page_text, complete_texts);
    int pending = 0;
    if (!pending_selector.empty()) {
      nlohmann::json shown = page.locator(pending_selector).evaluate_all(page_scripts::SHOWN_MATCHES);
      pending = shown.is_number() ? shown.get<int>() : 0;
    }
    const bool proven = completed_marker || completed_text || (!pending_selector.empty() && pending == 0);
    const bool ready = !uploading && pending == 0 && proven && elapsed >= ready_after && is_submit_ready(page);
    streak = ready ? streak + 1 : 0;
    if (streak >= required) return;
    pause(std::chrono::milliseconds(UPLOAD_PAUSE_MS));
    elapsed += UPLOAD_PAUSE_MS;
  }
  throw DoubaoExecutionError("参考图上传未在限定时间内完成，请检查网络或页面上传状态。");
}

ConversationCapture DoubaoBrowserExecutor::capture_conversation_address(const browser::Page& page,
                                                                        const fs::path& profile_dir,
                                                                        const std::vector<std::string>& known,
                                                                        const std::string& task_id,
                                                                        const ExecutionTrace& trace) {
  ConversationCapture capture;
  long long limit = CAPTURE_LIMIT_MS;
  const long long allowance =
      std::max<long long>(1, selectors_.integer("generation.conversation_capture_after_captcha_seconds", 30, 0)) * 1000;
  const auto paid_texts = selectors_.trimmed_texts("generation.paid_confirmation_texts");
  long long elapsed = 0;
  while (elapsed < limit) {
    if (captcha_wait(page, task_id, trace, false)) {
      capture.captcha_completed = true;
      limit = elapsed + allowance;
      log_.write("conversation_capture_captcha_resumed", {{"task", task_id},
                                                          {"result", "observe_submission"},
                                                          {"timeout_ms", std::to_string(limit)},
                                                          {"url", page_path_for_log(page)}});
      continue;
    }
    std::string url = page.url();
    if (is_canonical_doubao_chat_address(url)) {
      capture.address = url;
      return capture;
    }
    const std::string page_text = body_text(page, PAGE_TEXT_LIMIT);
    check_failure_text(page_text);
    if (all_markers_present(page_text, paid_texts)) {
      log_.write("conversation_capture_paid_confirmation",
                 {{"task", task_id},
                  {"captcha_completed", capture.captcha_completed ? "true" : "false"},
                  {"url", page_path_for_log(page)}});
      capture.paid_confirmation_pending = true;
      return capture;
    }
    if (resolve_material_authorization_confirmation(page, task_id, trace, page_text)) {
      pause(std::chrono::milliseconds(CAPTURE_PAUSE_MS));
      continue;
    }
    for (const auto& address : history_chat_addresses(profile_dir)) {
      if (std::find(known.begin(), known.end(), address) == known.end()) {
        capture.address = address;
        return capture;
      }
    }
    pause(std::chrono::milliseconds(CAPTURE_PAUSE_MS));
    elapsed += CAPTURE_PAUSE_MS;
  }
  return capture;
}

GenerationResult DoubaoBrowserExecutor::generate(const fs::path& profile_dir, const std::vector<fs::path>& images,
                                                 const std::string& prompt, const std::string& task_id, int sequence,
                                                 int requested_video_count, bool fill_only,
                                                 const ExecutionTrace& trace) {
  if (images.empty()) throw DoubaoExecutionError("任务没有可用的商品参考图，已停止提交。");
  ManagedExtensionSpec extension;
  try {
    extension = approved_extension(resource_root());
  } catch (const std::exception& error) {
    throw DoubaoExecutionError(error.what());
  }
  if (!extension_health(profile_dir, extension).ready) {
    throw ProfileAttentionError("该 Doubao Profile 未安装“豆包视频去水印”扩展；请在 Profile 项中安装后再执行生成。");
  }
  const fs::path staging = downloads_root_ / ".staging" / task_id;
  fs::create_directories(staging);
  const auto fallback_folders = default_download_folders(profile_dir, staging);
  log_.write("generate_start", {{"task", task_id},
                                {"sequence", std::to_string(sequence)},
                                {"requested_video_count", std::to_string(requested_video_count)},
                                {"profile_dir", profile_dir.string()},
                                {"fill_only", fill_only ? "true" : "false"},
                                {"browser_channel", settings_.browser_channel},
                                {"headless", settings_.headless ? "true" : "false"}});

  std::string stage = STAGE_BROWSER;
  bool first_submission = false;
  std::unique_ptr<browser::Context> context;
  std::optional<browser::Page> page;
  std::vector<fs::path> outputs;

  auto capture = [&]() -> std::optional<fs::path> {
    if (!page) return std::nullopt;
    return capture_failure(*page, task_id);
  };
  auto evidence_text = [](const std::optional<fs::path>& p) { return p ? p->string() : std::string(); };
  auto close_context = [&] {
    if (!context) return;
    log_.write("context_close_begin", {{"task", task_id}, {"stage", stage}});
    try {
      browser_compat::close_persistent_context(*context);
    } catch (const std::exception&) {
    }
    log_.write("context_close_end", {{"task", task_id}, {"stage", stage}});
  };

  try {
    try {
      context = browser_compat::launch_persistent_context(launch_options(profile_dir, staging, settings_.headless));
      auto pages = context->pages();
      log_.write("context_launched", {{"task", task_id},
                                      {"profile_dir", profile_dir.string()},
                                      {"pages", std::to_string(pages.size())}});
      DownloadQueue queue(*context);
      page = pages.empty() ? context->new_page() : pages.front();
      DiagnosticLog log = log_;
      page->on_close([log, task_id] { log.write("page_close_event", {{"task", task_id}}); });
      page->on_crash([log, task_id] { log.write("page_crash_event", {{"task", task_id}}); });
      install_dom_probe(*context, *page, task_id);
      context->on_close([log, task_id] { log.write("context_close_event", {{"task", task_id}}); });

      emit(trace, "browser_opened", "已打开指定 Doubao Profile 的持久浏览器窗口");
      stage = STAGE_OPEN;
      open_chat_page(*page, settings_.base_url, task_id, trace, true);
      const auto known = history_chat_addresses(profile_dir);
      emit(trace, "page_ready", "豆包页面已加载并通过登录/额度预检");
      clear_restored_composer_attachments_if_present(*page, task_id, trace);
      clear_restored_composer_prompt_if_present(*page, task_id, trace);

      stage = STAGE_MODE;
      enter_video_mode(*page, task_id, trace);

      stage = STAGE_UPLOAD;
      const int image_count = static_cast<int>(images.size());
      emit(trace, "upload_started", "开始上传 " + std::to_string(image_count) + " 张商品参考图");
      page->locator(selectors_.required("upload.input")).first().set_input_files(images);
      wait_for_upload_ready(*page, image_count);
      emit(trace, "upload_verified", "已验证 " + std::to_string(image_count) + " 张参考图上传完成且发送按钮可用");
      human_pause(*page, 1.5);

      stage = STAGE_PROMPT;
      browser::Locator editor = wait_for_prompt_input(*page, EDITOR_WAIT_MS);
      write_prompt_without_keystrokes(editor, prompt);
      emit(trace, "prompt_verified",
           "提示词已原子写入并校验（" + std::to_string(text::length(text::trim(prompt))) + " 字符）");
      human_pause(*page, 1.8);
      pre_submit_gate(*page, task_id, trace, false);

      if (fill_only) {
        capture_fill_verification(*page, task_id);
        emit(trace, "fill_verified", "仅填充模式校验完成，未点击发送", evidence_folder(task_id).string());
        close_context();
        return std::nullopt;
      }

      stage = STAGE_SUBMIT;
      const int cards_before = result_card_count(*page);
      const int baseline = mark_existing_extension_videos_as_baseline(*page);
      if (baseline > 0) {
        emit(trace, "extension_baseline_captured",
             "已忽略提交前扩展面板中的 " + std::to_string(baseline) + " 条历史视频，只下载本次新增结果。");
      }
      first_submission = true;
      emit(trace, "submission_attempt_started", "已开始首次提交；在获得正式豆包会话前禁止自动重发");
      click_submit_safely(*page, task_id, trace, false);
      log_.write("stage=first_submit_clicked", {{"task", task_id}, {"url", page_path_for_log(*page)}});

      ConversationCapture captured = capture_conversation_address(*page, profile_dir, known, task_id, trace);
      log_.write("stage=first_conversation_capture",
                 {{"task", task_id},
                  {"found", captured.address.empty() ? "false" : "true"},
                  {"captcha_completed", captured.captcha_completed ? "true" : "false"},
                  {"paid_confirmation_pending", captured.paid_confirmation_pending ? "true" : "false"},
                  {"url", page_path_for_log(*page)}});
      if (captured.address.empty()) {
        if (!captured.paid_confirmation_pending) {
          log_.write("stage=first_submission_unconfirmed",
                     {{"task", task_id},
                      {"captcha_completed", captured.captcha_completed ? "true" : "false"},
                      {"url", page_path_for_log(*page)}});
          throw GenerationUncertainError(
              "首次提交后未能保存豆包对话地址，且页面未出现可验证的提交状态变化；验证码弹窗已关闭不等于豆包已接受请求，已停止继续等待或重复提交，请人工核对当前豆包页面。",
              capture_failure(*page, task_id));
        }
        emit(trace, "submission_continued_without_conversation_url",
             "专业版付费确认后已检测到提交状态变化；正式会话地址尚未出现，继续当前流程且不会再次提交。");
      } else {
        emit(trace, "conversation_recorded", "首次提交后已立即保存本次豆包对话地址", captured.address);
      }

      // From here on Doubao holds the request: every gate below goes on after a solved captcha
      // instead of asking for a restart that would send the prompt again.
      handle_paid_quota_confirmation(*page, task_id, trace);
      log_.write("stage=confirmation_check_begin", {{"task", task_id}, {"url", page_path_for_log(*page)}});
      auto reply = handle_generation_confirmation(*page, task_id, trace);
      log_.write("stage=confirmation_check_end", {{"task", task_id}, {"url", page_path_for_log(*page)}});
      if (reply) {
        confirm_submission(*page, *reply);
        log_.write("stage=submission_confirmed", {{"task", task_id}, {"url", page_path_for_log(*page)}});
      }
      emit(trace, "submitted", "已确认豆包接收该视频生成请求");

      stage = STAGE_WAIT;
      emit(trace, "generation_waiting", "豆包正在生成视频");
      wait_for_result(*page, task_id, trace, cards_before, requested_video_count, reply.has_value(), false);
      emit(trace, "generation_completed", "检测到豆包视频生成完成信号", capture_completion(*page, task_id).string());

      stage = STAGE_DOWNLOAD;
      emit(trace, "extension_download_waiting", "等待去水印扩展捕获生成结果，并自动点击视频项下载");
      std::set<std::string> clicked;
      const int wanted = std::max(1, requested_video_count);
      for (int index = 1; index <= wanted; ++index) {
        try {
          auto snapshot = snapshot_default_downloads(fallback_folders);
          request_extension_panel_download(*page, settings_.download_timeout_seconds, 0, clicked, task_id, trace);
          emit(trace, "extension_download_started", "已请求下载第 " + std::to_string(index) + " 条视频");
          FileSet excluded(outputs.begin(), outputs.end());
          fs::path file = wait_for_extension_download_or_event(staging, sequence, queue, settings_.download_timeout_seconds,
                                                               excluded, index, task_id, trace, fallback_folders, snapshot);
          outputs.push_back(file);
          emit(trace, "extension_downloaded",
               "已捕获第 " + std::to_string(index) + " 条去水印下载：" + file.filename().string());
        } catch (const VideoGeneratedDownloadPendingError&) {
          if (outputs.empty()) throw;
          emit(trace, "download_partial",
               "目标 " + std::to_string(requested_video_count) + " 条，已获得 " + std::to_string(outputs.size()) +
                   " 条；未重复提交缺失结果。");
          break;
        }
      }
    } catch (QuotaExhaustedError& error) {
      error.set_evidence_path(capture());
      log_.write("typed_exception", {{"task", task_id}, {"stage", stage}, {"type", error.kind()},
                                     {"message", error_text(error)}, {"evidence", evidence_text(error.evidence_path())}});
      throw;
    } catch (ProfileAttentionError& error) {
      error.set_evidence_path(capture());
      log_.write("typed_exception", {{"task", task_id}, {"stage", stage}, {"type", error.kind()},
                                     {"message", error_text(error)}, {"evidence", evidence_text(error.evidence_path())}});
      throw;
    } catch (const browser::AutomationTimeoutError& error) {
      auto evidence = capture();
      log_.write("automation_timeout", {{"task", task_id}, {"stage", stage}, {"message", error_text(error)},
                                        {"url", page ? page_path_for_log(*page) : ""}, {"evidence", evidence_text(evidence)}});
      if (stage == STAGE_DOWNLOAD) {
        throw VideoGeneratedDownloadPendingError("豆包已生成视频，但自动下载未在限定时间内开始；已保留完成证据，避免重复提交。",
                                                 evidence);
      }
      throw DoubaoExecutionError("豆包页面等待超时，请检查登录状态、页面选择器或生成额度。", evidence);
    } catch (DoubaoExecutionError& error) {
      if (!error.evidence_path()) error.set_evidence_path(capture());
      log_.write("typed_exception", {{"task", task_id}, {"stage", stage}, {"type", error.kind()},
                                     {"message", error_text(error)}, {"evidence", evidence_text(error.evidence_path())}});
      if (stage == STAGE_DOWNLOAD && !dynamic_cast<VideoGeneratedDownloadPendingError*>(&error)) {
        throw VideoGeneratedDownloadPendingError("豆包已生成视频，但自动下载失败：" + error.message(), error.evidence_path());
      }
      throw;
    } catch (const std::exception& error) {
      auto evidence = capture();
      std::size_t pages = 0;
      try {
        if (context) pages = context->pages().size();
      } catch (const std::exception&) {
      }
      log_.write("exception", {{"task", task_id}, {"stage", stage}, {"type", error_kind(error)},
                               {"message", error_text(error)}, {"url", page ? page_path_for_log(*page) : ""},
                               {"pages", std::to_string(pages)}, {"evidence", evidence_text(evidence)}});
      if (is_browser_closed(error)) {
        if (stage == STAGE_SUBMIT && first_submission) {
          throw GenerationUncertainError(
              "首次点击视频生成后浏览器已关闭，无法确认豆包是否接受请求；已停止自动换账号或重复提交，请人工核对当前豆包对话。",
              evidence);
        }
        throw ProfileBrowserClosedError("Profile 浏览器在“" + stage + "”时被关闭；将保留登录态并自动重试。", evidence);
      }
      throw DoubaoExecutionError("豆包页面自动化在“" + stage + "”时异常：" + error.what(), evidence);
    }
  } catch (...) {
    close_context();
    throw;
  }
  close_context();

  if (outputs.empty()) throw DoubaoExecutionError("豆包下载未生成有效视频文件。");
  int index = 0;
  for (const auto& file : outputs) {
    ++index;
    std::error_code ec;
    if (!fs::is_regular_file(file, ec) || fs::file_size(file, ec) == 0 || ec) {
      throw DoubaoExecutionError("豆包下载未生成有效视频文件。");
    }
    wait_for_stable_download(file);
    validate_video_file(file);
    const auto size = fs::file_size(file);
    const fs::path manifest = evidence_folder(task_id) / ("download-" + three_digits(index) + ".json");
    write_json_file(manifest, {{"source_type", MANIFEST_SOURCE},
                               {"extension_id", extension.extension_id},
                               {"saved_path", file.string()},
                               {"size_bytes", size}});
    emit(trace, "download_validated",
         "第 " + std::to_string(index) + " 条视频下载、稳定性和容器校验通过：" + file.filename().string() + "（" +
             std::to_string(size) + " bytes）",
         manifest.string());
  }
  return outputs;
}

}  // namespace korv::generation
