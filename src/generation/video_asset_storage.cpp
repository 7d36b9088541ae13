/*
 * Turns job data into library paths and creates nothing on disk. `generated_video_archive_path`
 * passes the product name, ids and language through `safe_path_component` and joins them with the
 * date and a number. `plan_generated_video_archive_paths` calls it again and again, raising the
 * number until the path is free. Free holds only for that moment: nothing is reserved, so the
 * files must be moved before another plan is made for the same job.
 */
#include "generation/video_asset_storage.h"

#include <utf8proc.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <system_error>

#include "store/base/clock.h"
#include "store/base/text.h"

namespace korv::generation {

namespace fs = std::filesystem;

namespace {

// The library allocates its result with `malloc`, hence `free` as the deleter. When it returns
// null, the cleaned but unnormalised text is used.
std::string nfkc(std::string_view value) {
  const std::string valid = text::sanitize_utf8(value);
  std::unique_ptr<utf8proc_uint8_t, decltype(&std::free)> normalised(
      utf8proc_NFKC(reinterpret_cast<const utf8proc_uint8_t*>(valid.c_str())), &std::free);
  if (!normalised) return valid;
  return reinterpret_cast<const char*>(normalised.get());
}

bool is_refused(char32_t c) {
  switch (c) {
    case '<': case '>': case ':': case '"': case '/': case '\\': case '|': case '?': case '*':
      return true;
    default:
      return c <= 0x1F;
  }
}

// A part made only of dots, such as "..", becomes empty here, so the caller's fallback replaces it
// and it cannot name a parent folder.
std::string strip_spaces_and_dots(std::string_view s) {
  std::size_t begin = 0;
  std::size_t end = s.size();
  while (begin < end && (s[begin] == ' ' || s[begin] == '.')) ++begin;
  while (end > begin && (s[end - 1] == ' ' || s[end - 1] == '.')) --end;
  return std::string(s.substr(begin, end - begin));
}

std::string text_of(const nlohmann::ordered_json& job, const char* key) {
  const auto found = job.find(key);
  if (found == job.end() || found->is_null()) return "";
  if (found->is_string()) return found->get<std::string>();
  // A numeric id 42 becomes "42". The `replace` handler keeps invalid UTF-8 from raising an
  // exception.
  return found->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string product_name(const nlohmann::ordered_json& job) {
  const auto found = job.find("product_snapshot");
  if (found == job.end()) return "";
  nlohmann::ordered_json snapshot = *found;
  if (snapshot.is_string()) {
    // With exceptions turned off, unreadable text gives a discarded value, which fails the object
    // test below and leads to an empty name.
    snapshot = nlohmann::ordered_json::parse(snapshot.get<std::string>(), nullptr, false);
  }
  if (!snapshot.is_object()) return "";
  const auto name = snapshot.find("name");
  if (name == snapshot.end() || !name->is_string()) return "";
  return name->get<std::string>();
}

// "MP4" and ".MP4" both give ".mp4"; an empty suffix gives the default.
std::string extension_of(std::string_view suffix) {
  std::string extension = text::to_lower_ascii(suffix);
  if (extension.empty()) return std::string(DEFAULT_VIDEO_SUFFIX);
  if (extension.front() != '.') extension.insert(extension.begin(), '.');
  return extension;
}

}  // namespace

std::string safe_path_component(std::string_view value, std::string_view fallback, std::size_t max_length) {
  // Normalising comes before the character check because NFKC can produce refused characters: a
  // full-width "：" becomes ":" and only then "_".
  const std::string normalised = text::trim(nfkc(value));
  std::string replaced;
  for (std::size_t pos = 0; pos < normalised.size();) {
    const char32_t c = text::decode_at(normalised, pos);
    if (is_refused(c)) {
      replaced.push_back('_');
    } else {
      text::append_utf8(replaced, c);
    }
  }
  std::string part = strip_spaces_and_dots(text::collapse_whitespace(replaced));
  // The cut can leave a space or dot at the new end, so the ends are stripped again: "ab cd" cut
  // to 3 is "ab " and ends as "ab".
  part = strip_spaces_and_dots(text::cut(part, max_length));
  return part.empty() ? std::string(fallback) : part;
}

fs::path generated_video_archive_path(const fs::path& videos_root, const nlohmann::ordered_json& job,
                                      const std::optional<std::string>& archived_on, std::string_view suffix,
                                      std::optional<std::int64_t> output_index) {
  const std::string folder = safe_path_component(product_name(job), FALLBACK_PRODUCT_NAME, PRODUCT_NAME_MAX_CHARACTERS) +
                             "_" +
                             safe_path_component(text_of(job, "product_id"), FALLBACK_PRODUCT_ID, PRODUCT_ID_MAX_CHARACTERS);
  std::int64_t number = 0;
  if (output_index) {
    number = *output_index;
  } else if (const auto sequence = job.find("sequence_number"); sequence != job.end() && sequence->is_number_integer()) {
    number = sequence->get<std::int64_t>();
  }
  char digits[32];
  // Three digits are a minimum: 7 gives "007", while 1234 stays "1234".
  std::snprintf(digits, sizeof digits, "%03lld", static_cast<long long>(number));
  const std::string date = archived_on ? *archived_on : format_local_date(system_clock()->now());
  const std::string file = safe_path_component(text_of(job, "language"), FALLBACK_LANGUAGE, LANGUAGE_MAX_CHARACTERS) +
                           "_" + date + "_" +
                           safe_path_component(text_of(job, "id"), FALLBACK_JOB_ID, JOB_ID_MAX_CHARACTERS) + "_" +
                           digits + extension_of(suffix);
  return videos_root / folder / file;
}

std::vector<fs::path> plan_generated_video_archive_paths(const fs::path& videos_root, const nlohmann::ordered_json& job,
                                                         const std::optional<std::string>& archived_on,
                                                         const std::vector<std::string>& suffixes,
                                                         std::int64_t first_index) {
  // The date is fixed once for the whole batch, so a plan made around midnight does not spread
  // over two dates.
  const std::string date = archived_on ? *archived_on : format_local_date(system_clock()->now());
  std::vector<fs::path> targets;
  std::int64_t number = first_index;
  for (const std::string& suffix : suffixes) {
    fs::path target;
    // If 001 is taken and two ".mp4" files start at 1, they get 002 and 003. The extension is part
    // of the path, so 001.mp4 does not block 001.mov.
    for (;; ++number) {
      target = generated_video_archive_path(videos_root, job, date, suffix, number);
      std::error_code ec;
      // Any entry counts as taken, a dangling link included. A name that cannot be inspected
      // (a file where its folder should be) is left to the move, which reports it.
      const fs::file_status status = fs::symlink_status(target, ec);
      if (ec || status.type() == fs::file_type::not_found) break;
    }
    targets.push_back(target);
    // The chosen path is not on disk yet, so without this step the next file with the same suffix
    // would get it too.
    ++number;
  }
  return targets;
}

}  // namespace korv::generation
