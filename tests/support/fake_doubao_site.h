#pragma once
// The fake Doubao chat site for generation tests: one HTTPS FakeServer answering for
// www.doubao.com and for a cross-site frame host, both mapped onto it through Chrome's
// host-resolver rules, with a certificate Chrome accepts by its key only (never
// --ignore-certificate-errors, so a wrong certificate elsewhere still fails).
//
//   test::FakeDoubaoSite site;
//   site.set_browser_env();                  // before the shared chromium starts
//   site.scenario({{"captcha", true}});      // what the next page load shows
//   page.navigate(site.chat_url());
//   site.control({{"captcha", false}});      // a live change, answered once the page applied it
//   site.log_of("submit")                    // what the page saw: texts sent, Enter key-downs, ...
//
// A panel row's "download" names what its button fetches: "clip", "unique" (the clip made unique
// by a trailing free box, for runs that must tell videos apart), "abort", "mz", "small".
// Endpoints (for other processes): POST /__fake/scenario, POST /__fake/control, GET /__fake/log.
// The page's state keys and their meaning are listed in fake_doubao/page.html; a control change
// is merged into the scenario as well, so a reload shows what the live page showed; the
// scenario's "after_reload" object is merged in from the second page load on.
//
// CountedSleeper stands in for the executor's sleeper: it counts nominal time, sleeps a short
// real slice, and plays the person at counted moments.
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace korv::test {

inline constexpr const char* FAKE_DOUBAO_HOST = "www.doubao.com";
inline constexpr const char* FAKE_FRAME_HOST = "frames.korv.test";

class FakeDoubaoSite {
 public:
  FakeDoubaoSite();
  ~FakeDoubaoSite();
  FakeDoubaoSite(const FakeDoubaoSite&) = delete;
  FakeDoubaoSite& operator=(const FakeDoubaoSite&) = delete;

  int port() const;
  // "https://www.doubao.com" + path.
  std::string chat_url(const std::string& path = "/chat/") const;
  // The test browser's switches: headless and friends, the two host mappings, the key pin.
  std::vector<std::string> browser_switches() const;
  void set_browser_env() const;
  // The page's selector file (tests/support/fake_doubao/selectors.yaml).
  static std::filesystem::path selectors_path();

  // Replaces the scenario for the next page load and empties the log.
  void scenario(const nlohmann::json& state);
  // Merges a change into the scenario of the page loads that follow and keeps the log, as the
  // page's own remembered state does (a new conversation for the next job of a long run).
  void remember(const nlohmann::json& change);
  // Applies a change to the open page and returns once the page acknowledged it; throws when no
  // page acknowledged it within `timeout`.
  void control(const nlohmann::json& change, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Every entry the page recorded, oldest first: {"kind": "submit", "text"}, {"kind":
  // "enter_keydown"}, {"kind": "upload", "files"}, {"kind": "click", "control"}, {"kind":
  // "media_key", "key"}, {"kind": "paid_consent_click"}.
  nlohmann::json log() const;
  std::vector<nlohmann::json> log_of(const std::string& kind) const;
  // Runs on the server's thread for every entry the page records, after it is logged and before
  // the page goes on (the person or the extension acting at that moment); none to stop.
  void on_log(std::function<void(const nlohmann::json& entry)> callback);
  // The bodies a panel row's button downloads ("download" of a row): "clip" (a short real
  // video), "mz" (an executable's header), "small" (an MP4 header and 2,000 bytes), "abort"
  // (half the clip, then the connection ends); each as an attachment named "<uuid>.mp4".
  static std::string download_body(const std::string& kind);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

class CountedSleeper {
 public:
  explicit CountedSleeper(std::chrono::milliseconds real_slice = std::chrono::milliseconds(1));
  // Runs `action` once, right after the pause that brings nominal time to `moment_ms` or past it.
  void at(long long moment_ms, std::function<void()> action);
  void sleep(std::chrono::milliseconds duration);
  long long elapsed_ms() const;
  // A steady clock that advances only with nominal time.
  std::function<std::chrono::steady_clock::time_point()> clock();
  std::vector<long long> pauses() const;  // every pause in ms, in order
  // Back to nominal time 0, no moments left.
  void reset();
  // The sleeper to hand to the executor (it refers to this object).
  std::function<void(std::chrono::milliseconds)> sleeper();

 private:
  struct Moment {
    long long at;
    std::function<void()> action;
  };
  mutable std::mutex mutex_;
  std::chrono::milliseconds real_slice_;
  long long elapsed_ = 0;
  std::vector<long long> pauses_;
  std::vector<Moment> moments_;
};

}  // namespace korv::test
