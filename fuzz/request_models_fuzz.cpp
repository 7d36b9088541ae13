// libFuzzer target over the request models: the first byte picks the model, the rest is the
// request body. A body may only ever be accepted or refused with a 422 failure list; any other
// exception, a crash or a malformed answer is a finding.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string_view>

#include "store/base/clock.h"
#include "store/requests/request_models.h"
#include "store/requests/catalogue_requests.h"
#include "store/requests/cloud_requests.h"
#include "store/requests/console_requests.h"
#include "store/requests/publication_requests.h"
#include "store/requests/task_requests.h"

namespace {

using namespace korv::schemas;
using Parse = void (*)(std::string_view);


// Models whose rewrite promises something about the accepted value are checked here too.
void shop_create(std::string_view b) {
  // A refused body leaves by exception here, so the check below sees accepted values only. An
  // accepted shop must have the country placeholder in its URL and an automation key that is not
  // empty.
  const auto shop = parse_EnterpriseShopCreate(b);
  if (shop.publish_url.find("{country_code}") == std::string::npos || shop.automation_key == "") std::abort();
}
void shop_update(std::string_view b) {
  const auto shop = parse_EnterpriseShopUpdate(b);
  // Only the URL is checked for an update; the automation key is left alone. abort() is used
  // because it also works in builds where assert is compiled out.
  if (shop.publish_url.find("{country_code}") == std::string::npos) std::abort();
}
void settings(std::string_view b) {
  // The loop runs over a member of the temporary returned by the parser. Binding the range to that
  // member keeps the whole object alive until the loop ends.
  for (const auto& code : parse_SettingsUpdate(b).western_quality_country_codes) {
    // size() counts bytes, so a code passes only if it is exactly two bytes long; an empty list
    // passes without any check.
    if (code.size() != 2) std::abort();
  }
}

// The position in this table is what the selector byte chooses, so inserting or moving an entry
// changes which model a saved input reaches; appending changes the mapping too, because the count
// is the divisor. Lambdas without captures convert to the plain function pointer type. The parsed
// value is dropped, so these entries test only whether the parser accepts or refuses. The two
// publication entries pass a fixed date, which keeps the outcome of an input independent of the
// day it is run.
const Parse kModels[] = {
    [](std::string_view b) { parse_ProductCreate(b); },
    [](std::string_view b) { parse_ProductUpdate(b); },
    [](std::string_view b) { parse_ProfileCreate(b); },
    [](std::string_view b) { parse_ProfileWizardCreate(b); },
    [](std::string_view b) { parse_ProfileUpdate(b); },
    [](std::string_view b) { parse_ProfileEnabledUpdate(b); },
    [](std::string_view b) { parse_CreativeCardCreate(b); },
    [](std::string_view b) { parse_CreativeCardUpdate(b); },
    settings,
    [](std::string_view b) { parse_LanAccessLogin(b); },
    [](std::string_view b) { parse_DataLocationMigration(b); },
    [](std::string_view b) { parse_VideoAssetManualPublish(b); },
    [](std::string_view b) { parse_CloudEmailLogin(b); },
    [](std::string_view b) { parse_CloudEmailRegister(b); },
    [](std::string_view b) { parse_CloudEmailOnly(b); },
    [](std::string_view b) { parse_CloudEmailVerification(b); },
    [](std::string_view b) { parse_CloudPhoneSendCode(b); },
    [](std::string_view b) { parse_CloudPhoneLogin(b); },
    [](std::string_view b) { parse_CloudPartnerApplication(b); },
    [](std::string_view b) { parse_CloudReferralCodeBind(b); },
    [](std::string_view b) { parse_CloudPartnerPayoutApplication(b); },
    [](std::string_view b) { parse_ScriptGeneratorTestCreate(b); },
    [](std::string_view b) { parse_DoubaoDownloadTestCreate(b); },
    [](std::string_view b) { parse_TaskGroupCreate(b); },
    [](std::string_view b) { parse_TaskGroupUpdate(b); },
    [](std::string_view b) { parse_LanguageTaskCreate(b); },
    [](std::string_view b) { parse_TaskGroupScheduleUpdate(b); },
    [](std::string_view b) { parse_GenerationJobCreativeUpdate(b); },
    [](std::string_view b) { parse_GenerationJobCreativeCardUpdate(b); },
    [](std::string_view b) { parse_GenerationJobSavedCreativeCardUpdate(b); },
    [](std::string_view b) { parse_EnterpriseProfileCreate(b); },
    [](std::string_view b) { parse_EnterpriseProfileUpdate(b); },
    shop_create,
    shop_update,
    [](std::string_view b) { parse_PublicationTaskCreate(b, "2025-01-01"); },
    [](std::string_view b) { parse_PublicationBatchCreate(b, "2025-01-01"); },
    [](std::string_view b) { parse_PublicationAccountResume(b); },
    [](std::string_view b) { parse_ProductListingMappingUpsert(b); },
    [](std::string_view b) { parse_TikTokPublishAccountMappingUpsert(b); },
    [](std::string_view b) { parse_PublicationTaskConfirm(b); },
    [](std::string_view b) { parse_PublicationTaskUpdate(b); },
    [](std::string_view b) { parse_PublicationTaskCancel(b); },
};
constexpr std::size_t kModelCount = sizeof(kModels) / sizeof(kModels[0]);
// Stops the build when an entry is added or removed without changing this number. The count must
// also stay within 256, as one byte could not reach further entries.
static_assert(kModelCount == 42);

// The answer must be {"detail": [{"type", "loc", "msg"}...]} with every loc under "body".
void check_answer(const RequestValidationError& e) {
  // A refusal has to name at least one reason.
  if (e.failures().empty()) std::abort();
  // The last argument turns off exceptions, so malformed text comes back as a discarded value and
  // is caught by the test below.
  const auto answer = nlohmann::json::parse(e.answer_json(), nullptr, false);
  if (answer.is_discarded() || !answer.is_object() || answer.size() != 1) std::abort();
  const auto& detail = answer["detail"];
  // The answer must list as many entries as the exception carries, so a failure lost or repeated
  // while writing the JSON is noticed.
  if (!detail.is_array() || detail.size() != e.failures().size()) std::abort();
  for (const auto& entry : detail) {
    // Exactly three members are allowed, so an extra field in an entry is a finding as well.
    if (entry.size() != 3 || !entry["type"].is_string() || !entry["msg"].is_string()) std::abort();
    const auto& loc = entry["loc"];
    // The order of the tests matters: the first element is read only after `loc` is known to be an
    // array with something in it.
    if (!loc.is_array() || loc.empty() || loc[0] != "body") std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Without a first byte there is nothing to choose a model with, and the length computed below
  // would wrap around.
  if (size == 0) return 0;
  // The remainder maps every byte value to an entry: 8 and 50 both select `settings`, since 50 %
  // 42 = 8.
  const Parse parse = kModels[data[0] % kModelCount];
  // The view points into the fuzzer's own buffer and has no terminating zero, so a parser must
  // respect its length. An input of one byte gives an empty body, which is still parsed.
  const std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
  try {
    parse(body);
  } catch (const RequestValidationError& e) {
    // Only the exception type meant for refusals is caught, and its answer is then checked.
    // Returning normally from here counts as a correct refusal.
    check_answer(e);
  }
  // Anything else escaping is a finding: libFuzzer reports the uncaught exception as a crash.
  return 0;
}
