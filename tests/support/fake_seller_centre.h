#pragma once
// The fake TikTok Shop seller centre for publication tests: one HTTPS FakeServer answering for the
// three real seller-centre hosts and for a host of another site that serves a cross-site frame,
// all mapped onto it through Chrome's host-resolver rules, with a certificate Chrome accepts by
// its key only (never --ignore-certificate-errors). Its model lives in the server, so it survives
// page loads and is shared by every process that drives a browser against it:
// uploads (name, size, SHA-256, the video id derived from the hash), quality submissions with
// their verdicts, publications and the current shop.
//
//   test::FakeSellerCentre seller;
//   seller.set_browser_env();                           // before any chromium starts
//   seller.scenario({{"quota", 0}});                    // what the page loads that follow show
//   page.navigate(test::FakeSellerCentre::quality_url("US"));
//   seller.control({{"action", "submit_quality_by_hand"}});   // the operator acts on the open page
//   seller.journal_of("quality_check_click")            // the irreversible actions seen
//
// Pages (paths as the store builds publish addresses): "/content-hub?shop_region=XX" is the
// direct editor, or the Asia editor for an Asia-Pacific region (TH VN SG MY ID PH);
// "/content-management?...&tab=quality-check" is the quality tab; "/probe" is a page of fixtures
// for the executor's control probes. tests/support/fake_seller_centre/page.js lists every
// selector the pages answer to; flow.yaml there is a flow file for these pages.
//
// Endpoints on every host (for other processes): POST /__fake/scenario (an unknown key answers
// 400 naming it), POST /__fake/control, GET /__fake/state, GET /__fake/log, POST /__fake/reset.
// Journal entries: {"action", "session" (the page load, 0 for the server's own), "host", "path",
// "shop", "time" (UTC, ISO with milliseconds)} plus the action's own fields:
//   shop_switch {from, to}; menu_item_click; file_set {name, size, video_id}; detail_click
//   {video_id}; quality_check_click and final_publish_click {video_id, product_name, account,
//   product_id}; operator_<action> for each control (the publish and quality ones with those four
//   values as well); published {video_id}.
#include <nlohmann/json.hpp>

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace korv::test {

inline constexpr const char* FAKE_SELLER_US_HOST = "seller-us.tiktok.com";
inline constexpr const char* FAKE_SELLER_EU_HOST = "seller-eu.tiktok.com";
inline constexpr const char* FAKE_SELLER_GLOBAL_HOST = "seller.tiktokglobalshop.com";
// Another site, so its frame runs in a process of its own (site isolation).
inline constexpr const char* FAKE_SELLER_FRAME_HOST = "widgets.seller-frame.test";

struct FakeSellerCentreOptions {
  int port = 0;                          // 0: any free port
  std::filesystem::path journal_file;    // when set, every journal entry is appended as one JSON line
};

class FakeSellerCentre {
 public:
  explicit FakeSellerCentre(FakeSellerCentreOptions options = {});
  ~FakeSellerCentre();
  FakeSellerCentre(const FakeSellerCentre&) = delete;
  FakeSellerCentre& operator=(const FakeSellerCentre&) = delete;

  int port() const;
  // The three seller hosts, then the frame host.
  static std::vector<std::string> hosts();
  std::filesystem::path certificate_file() const;  // CA file for an HTTPS client, any host name
  std::string spki_sha256() const;
  // "MAP <host> 127.0.0.1:<port>" for every host, joined with ", ".
  std::string host_rules() const;
  // The test browser's switches: headless and friends, the host mappings, the key pin. Rules and
  // keys of other fakes (the fake chat site) can be added, so one KORV_TEST_BROWSER_ARGS serves all.
  std::vector<std::string> browser_switches(const std::vector<std::string>& other_rules = {},
                                            const std::vector<std::string>& other_spki = {}) const;
  void set_browser_env() const;
  // tests/support/fake_seller_centre/flow.yaml.
  static std::filesystem::path flow_path();

  // Addresses as the store builds them for a market (the host follows the region).
  static std::string host_for_region(const std::string& region);
  static std::string direct_url(const std::string& region = "US");
  static std::string quality_url(const std::string& region = "US");
  static std::string asia_url(const std::string& region = "TH");
  static std::string probe_url();
  // "https://127.0.0.1:<port>" + target, for an HTTPS client given certificate_file().
  std::string endpoint_url(const std::string& target) const;

  // Settings for the page loads that follow (defaults for every key left out); the model and the
  // journal stay. Throws std::invalid_argument naming an unknown key. Keys are listed in page.js.
  void scenario(const nlohmann::json& settings);
  // One operator action ({"action": ...}); returns what the page (or the server, for
  // "set_verdict") answered once it was applied; throws std::runtime_error when no open page took
  // it within `timeout` or the action is unknown.
  nlohmann::json control(const nlohmann::json& action,
                         std::chrono::milliseconds timeout = std::chrono::seconds(15));
  // The model ({current_shop, uploads, submissions, publications, rows: the quality list of
  // `region`}) and the pending control actions, as the pages poll them.
  nlohmann::json state(const std::string& region = "US") const;
  // {"journal": [...], "events": [...probe clicks and other page records...], "requests": {host: n}}.
  nlohmann::json log() const;
  nlohmann::json journal() const;
  std::vector<nlohmann::json> journal_of(const std::string& action) const;
  std::map<std::string, int> requests_per_host() const;
  // A quality submission made outside the pages (another operator, an earlier day): {video_id,
  // product_id, region (default "US"), quality (default "质检中"), publish (default "未发布")}.
  // Open quality tabs of its region show it at their next poll.
  void add_submission(const nlohmann::json& submission);
  // Defaults again, empty model and journal.
  void reset();

  // The video id the fake derives for an uploaded file (from its SHA-256).
  static std::string video_id_for_file(const std::filesystem::path& file);
  static std::string video_id_for_sha256(const std::string& sha256_hex);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// "The operator closes the window": a page cannot close its own tab, so this ends the Chrome
// browser process whose --user-data-dir is `profile_folder` (SIGTERM). Returns the pids signalled.
std::vector<pid_t> close_chrome_of_profile(const std::filesystem::path& profile_folder);

}  // namespace korv::test
