/*
 * Plays a chat website for a real Chrome and lets a test steer it while a page is open. One server
 * answers for both host names, and its handlers share the scenario, the queue of live changes and
 * the log with the test's own calls under a single mutex. A scenario set before a load is written
 * into the page; a later change is queued for /__fake/pending, and the call that made it blocks
 * until /__fake/ack names its id. What the page reports to /__fake/event becomes the log. The
 * counted sleeper stands apart: it adds up requested pauses and runs planned actions while really
 * sleeping only a short slice.
 */
#include "support/fake_doubao_site.h"

#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "store/base/clock.h"
#include "support/browser_env.h"
#include "support/fake_pages.h"
#include "support/fake_server.h"
#include "support/video_clip.h"

namespace korv::test {

namespace {

std::filesystem::path fake_folder() { return std::filesystem::path(KORV_TEST_SOURCE_DIR) / "tests/support/fake_doubao"; }

}  // namespace

struct FakeDoubaoSite::Impl {
  FakeServer server{{.tls = true, .host_names = {FAKE_DOUBAO_HOST, FAKE_FRAME_HOST}}};
  // Both templates are read once, when this object is built, and a missing file throws there; each
  // request then fills in its own copy.
  std::string page_template = read_page_file(fake_folder() / "page.html");
  std::string frame_template = read_page_file(fake_folder() / "frame.html");

  // An acked entry is hidden from later polls but stays queued until the waiting control() call
  // removes it.
  struct Pending {
    long long id;
    nlohmann::json change;
    bool acked = false;
  };
  // Guards the fields below it. The templates above are only read after construction and need no
  // lock.
  mutable std::mutex mutex;
  std::condition_variable changed;
  nlohmann::json scenario = nlohmann::json::object();
  nlohmann::json log = nlohmann::json::array();
  std::deque<Pending> pending;
  // Not reset with a new scenario, so a late ack for a dropped change cannot match a newer one.
  long long next_id = 1;
  int loads = 0;  // page loads since the scenario was set
  std::function<void(const nlohmann::json&)> on_log;
  // Runs on across scenarios, so two downloads from one site object never get the same file name.
  int downloads = 0;

  void set_scenario(const nlohmann::json& state) {
    std::lock_guard lock(mutex);
    // Anything but an object becomes an empty one, because the merge and the lookups below work on
    // keys.
    scenario = state.is_object() ? state : nlohmann::json::object();
    log = nlohmann::json::array();
    // A control() still waiting for one of these entries wakes up, no longer finds it and returns
    // without an error.
    pending.clear();
    loads = 0;
    changed.notify_all();
  }

  // A live change also becomes part of the scenario, so a reloaded page shows it too.
  void merge_into_scenario(const nlohmann::json& change) {
    // The caller holds the mutex. Texts merge slot by slot: {"texts": {"a": "1"}} followed by
    // {"texts": {"b": "2"}} leaves both slots, while an ordinary key has its whole value replaced.
    for (const auto& [key, value] : change.items()) {
      if (key == "append_chat") {
        // When the scenario has no chat yet, the lookup creates a null and push_back turns that
        // into an array.
        scenario["chat"].push_back(value);
      } else if (key == "texts" && value.is_object()) {
        for (const auto& [slot, text] : value.items()) scenario["texts"][slot] = text;
      } else {
        scenario[key] = value;
      }
    }
  }

  // Queues the change and merges it under one lock, so a page loaded from now on shows it as well.
  // Waiting releases the mutex, which lets the pending and ack handlers run. After a timeout the
  // entry leaves the queue, but the change stays in the scenario.
  void control(const nlohmann::json& change, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex);
    long long id = next_id++;
    pending.push_back({id, change});
    merge_into_scenario(change);
    bool acked = changed.wait_for(lock, timeout, [&] {
      // Looked up by id at each wake-up, since the queue may have changed during the wait and a
      // kept reference could dangle.
      for (const auto& p : pending) {
        if (p.id == id) return p.acked;
      }
      return true;  // a new scenario dropped it
    });
    std::erase_if(pending, [&](const Pending& p) { return p.id == id; });
    if (!acked) throw std::runtime_error("the fake page did not apply the change " + change.dump());
  }

  void register_routes() {
    server.on("GET", "/chat*", [this](const FakeRequest&) {
      std::string page = page_template;
      {
        // Scenario and load number are taken under one lock, so they belong to the same moment.
        // The first load after a new scenario gets 1, a reload 2.
        std::lock_guard lock(mutex);
        replace_all(page, "__SCENARIO__", script_json(scenario));
        replace_all(page, "__LOAD__", std::to_string(++loads));
      }
      replace_all(page, "__FRAME_ORIGIN__", std::string("https://") + FAKE_FRAME_HOST);
      return FakeResponse::html(page);
    });
    server.on("GET", "/__fake/frame", [this](const FakeRequest& request) {
      std::string slot = request.query_param("slot").value_or("same");
      std::string text;
      {
        std::lock_guard lock(mutex);
        // The contains checks keep the lookup from inserting a null for an unknown slot; the frame
        // then gets an empty text.
        if (scenario.contains("texts") && scenario["texts"].contains(slot)) text = scenario["texts"][slot].get<std::string>();
      }
      std::string page = frame_template;
      replace_all(page, "__FRAME_TEXT__", script_json(text));
      return FakeResponse::html(page);
    });
    server.on("POST", "/__fake/scenario", [this](const FakeRequest& request) {
      set_scenario(request.json());
      return FakeResponse::json({{"ok", true}});
    });
    server.on("POST", "/__fake/control", [this](const FakeRequest& request) {
      try {
        control(request.json(), std::chrono::seconds(10));
      } catch (const std::runtime_error& error) {
        // A change no page acknowledged in ten seconds reaches the calling process as a 504 with
        // the reason.
        return FakeResponse::json({{"detail", error.what()}}, 504);
      }
      return FakeResponse::json({{"ok", true}});
    });
    server.on("GET", "/__fake/pending", [this](const FakeRequest&) {
      nlohmann::json items = nlohmann::json::array();
      std::lock_guard lock(mutex);
      // An entry is offered on each poll until it is acked, so a page that asks again before
      // acking sees the same id twice.
      for (const auto& p : pending) {
        if (!p.acked) items.push_back({{"id", p.id}, {"change", p.change}});
      }
      return FakeResponse::json(items).with_header("Cache-Control", "no-store");
    });
    server.on("POST", "/__fake/ack", [this](const FakeRequest& request) {
      // A body without an id counts as 0, which matches nothing because ids start at 1.
      long long id = request.json().value("id", 0LL);
      std::lock_guard lock(mutex);
      for (auto& p : pending) {
        if (p.id == id) p.acked = true;
      }
      changed.notify_all();
      return FakeResponse::json({{"ok", true}});
    });
    server.on("POST", "/__fake/event", [this](const FakeRequest& request) {
      nlohmann::json entry = request.json();
      // The store's clock, so a day simulation's moved clock stamps the log too.
      if (entry.is_object() && !entry.contains("at")) entry["at"] = format_local_iso(system_clock()->now());
      std::function<void(const nlohmann::json&)> callback;
      {
        std::lock_guard lock(mutex);
        log.push_back(entry);
        // The callback is copied here and called after the lock is gone: it may call log() or
        // control(), which take the same mutex, and that mutex is not recursive. The reply waits
        // for the callback, which holds up the page's request until then.
        callback = on_log;
      }
      if (callback) callback(entry);
      return FakeResponse::json({{"ok", true}});
    });
    // Changes later loads only: nothing is queued, so a page that is already open is not told.
    server.on("POST", "/__fake/remember", [this](const FakeRequest& request) {
      std::lock_guard lock(mutex);
      merge_into_scenario(request.json());
      return FakeResponse::json({{"ok", true}});
    });
    server.on("GET", "/__fake/clip", [this](const FakeRequest& request) {
      std::string kind = request.query_param("kind").value_or("clip");
      char name[64];
      {
        std::lock_guard lock(mutex);
        // The counter fills the last twelve digits, so the first name ends in 000000000001.mp4. A
        // name has 40 characters and fits the buffer.
        std::snprintf(name, sizeof name, "3f2b8c1e-9a4d-4e0f-b1c2-%012d.mp4", ++downloads);
      }
      FakeResponse response;
      response.headers = {{"Content-Type", "video/mp4"},
                          {"Content-Disposition", std::string("attachment; filename=\"") + name + "\""}};
      if (kind == "abort") {
        // Cutting the connection halfway gives the browser a download that starts normally and
        // then fails.
        response.stream = [](FakeStream& out) {
          const std::string& clip = short_video_clip();
          out.write(std::string_view(clip).substr(0, clip.size() / 2));
          out.abort();
        };
      } else if (kind == "unique") {
        // The clip with a trailing free box naming the download: a real video whose bytes, and
        // so whose fingerprint, differ from every other download of this site.
        const std::string tag = name;
        // An MP4 box starts with its total size, header included, as four big-endian bytes. The
        // 40-character name gives 8 + 40 = 48, written as 00 00 00 30.
        const std::uint32_t size = static_cast<std::uint32_t>(8 + tag.size());
        const char header[4] = {static_cast<char>(size >> 24), static_cast<char>(size >> 16),
                                static_cast<char>(size >> 8), static_cast<char>(size)};
        response.body = short_video_clip() + std::string(header, 4) + "free" + tag;
      } else {
        response.body = download_body(kind);
      }
      return response;
    });
    server.on("GET", "/__fake/log", [this](const FakeRequest&) {
      std::lock_guard lock(mutex);
      return FakeResponse::json(log);
    });
  }
};

// Routes are added once the Impl is complete, since the handlers keep its address and read its
// templates.
FakeDoubaoSite::FakeDoubaoSite() : impl_(std::make_unique<Impl>()) { impl_->register_routes(); }

// Defined here, where Impl is a complete type, as the unique_ptr needs that to delete it.
FakeDoubaoSite::~FakeDoubaoSite() = default;

int FakeDoubaoSite::port() const { return impl_->server.port(); }

std::string FakeDoubaoSite::chat_url(const std::string& path) const {
  return std::string("https://") + FAKE_DOUBAO_HOST + path;
}

std::vector<std::string> FakeDoubaoSite::browser_switches() const {
  std::string target = "127.0.0.1:" + std::to_string(port());
  auto switches = test_browser_switches(std::string("MAP ") + FAKE_DOUBAO_HOST + " " + target + ", MAP " +
                                        FAKE_FRAME_HOST + " " + target);
  switches.push_back(impl_->server.spki_switch());
  return switches;
}

void FakeDoubaoSite::set_browser_env() const {
  // The switches travel as a JSON array, which keeps a switch with spaces and commas in one piece.
  nlohmann::json list = browser_switches();
  ::setenv(browser::kTestBrowserArgsVariable, list.dump().c_str(), 1);
}

std::filesystem::path FakeDoubaoSite::selectors_path() { return fake_folder() / "selectors.yaml"; }

void FakeDoubaoSite::scenario(const nlohmann::json& state) {
  impl_->set_scenario(state);
  impl_->server.clear_requests();
}

void FakeDoubaoSite::remember(const nlohmann::json& change) {
  std::lock_guard lock(impl_->mutex);
  impl_->merge_into_scenario(change);
}

void FakeDoubaoSite::control(const nlohmann::json& change, std::chrono::milliseconds timeout) {
  impl_->control(change, timeout);
}

nlohmann::json FakeDoubaoSite::log() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->log;
}

std::vector<nlohmann::json> FakeDoubaoSite::log_of(const std::string& kind) const {
  std::vector<nlohmann::json> out;
  // Walks a copy of the log, so entries arriving meanwhile do not disturb the loop.
  for (const auto& entry : log()) {
    if (entry.value("kind", "") == kind) out.push_back(entry);
  }
  return out;
}

void FakeDoubaoSite::on_log(std::function<void(const nlohmann::json&)> callback) {
  std::lock_guard lock(impl_->mutex);
  // An event handler that had already copied the previous callback may still run it once after
  // this.
  impl_->on_log = std::move(callback);
}

std::string FakeDoubaoSite::download_body(const std::string& kind) {
  // The explicit length keeps the zero bytes; without it the string would end at the first one and
  // lose the box size.
  const std::string ftyp = std::string("\0\0\0\x18", 4) + "ftypmp42";
  if (kind == "mz") return "MZ" + std::string(20000, 'x');
  if (kind == "small") return ftyp + std::string(2000, 'x');
  // An unrecognised kind also gets the real clip.
  return short_video_clip();
}

CountedSleeper::CountedSleeper(std::chrono::milliseconds real_slice) : real_slice_(real_slice) {}

void CountedSleeper::at(long long moment_ms, std::function<void()> action) {
  std::lock_guard lock(mutex_);
  moments_.push_back({moment_ms, std::move(action)});
}

// Counts the pause, takes out the actions now due, sleeps the short slice and then runs them in
// the order they were added, not by their moments. With an action at 1500 and two pauses of 1000,
// it runs in the second, at a counted 2000.
void CountedSleeper::sleep(std::chrono::milliseconds duration) {
  std::vector<std::function<void()>> due;
  {
    std::lock_guard lock(mutex_);
    elapsed_ += duration.count();
    pauses_.push_back(duration.count());
    for (auto it = moments_.begin(); it != moments_.end();) {
      if (it->at <= elapsed_) {
        due.push_back(std::move(it->action));
        // Erased when taken, so an action runs once.
        it = moments_.erase(it);
      } else {
        ++it;
      }
    }
  }
  std::this_thread::sleep_for(real_slice_);
  // Run without the lock, because an action may itself call at() or elapsed_ms() or wait a while
  // for the page.
  for (auto& action : due) action();
}

long long CountedSleeper::elapsed_ms() const {
  std::lock_guard lock(mutex_);
  return elapsed_;
}

std::vector<long long> CountedSleeper::pauses() const {
  std::lock_guard lock(mutex_);
  return pauses_;
}

void CountedSleeper::reset() {
  std::lock_guard lock(mutex_);
  elapsed_ = 0;
  pauses_.clear();
  moments_.clear();
}

std::function<std::chrono::steady_clock::time_point()> CountedSleeper::clock() {
  // The clock depends on counted time alone: two pauses of 250 ms move it by exactly 500 ms, and
  // reset() takes it back to this start. The returned function points at this sleeper, which must
  // outlive it.
  const auto start = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  return [this, start] { return start + std::chrono::milliseconds(elapsed_ms()); };
}

std::function<void(std::chrono::milliseconds)> CountedSleeper::sleeper() {
  return [this](std::chrono::milliseconds d) { sleep(d); };
}

}  // namespace korv::test
