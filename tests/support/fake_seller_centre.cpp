/*
 * Imitates a shop's seller pages on four HTTPS host names and keeps the data behind them: uploads,
 * quality submissions, publications and the current shop. Requests enter through one dispatcher,
 * which tries the /__fake endpoints first and then the page paths. A page gets the settings and
 * the data when it loads, and reports its own actions back as events, which update the data and
 * write a journal. A test's control call either edits the data at once or queues a change that an
 * open page claims, carries out and marks done. One mutex guards this state, and the helpers that
 * read or change the model expect their caller to hold it.
 */
#include "support/fake_seller_centre.h"

#include <openssl/evp.h>
#include <signal.h>

#include <algorithm>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>

#include "platform/proc.h"
#include "store/base/clock.h"
#include "support/browser_env.h"
#include "support/fake_pages.h"
#include "support/fake_server.h"

namespace korv::test {

namespace {

using nlohmann::json;

std::filesystem::path fake_folder() {
  return std::filesystem::path(KORV_TEST_SOURCE_DIR) / "tests/support/fake_seller_centre";
}

// Two lower-case digits a byte, high half first: 0x3a gives '3' and then 'a'. Video ids are cut
// from this text, so a change of case would change them.
std::string hex_of(const unsigned char* bytes, unsigned length) {
  static const char* DIGITS = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < length; ++i) {
    out += DIGITS[bytes[i] >> 4];
    out += DIGITS[bytes[i] & 15];
  }
  return out;
}

std::string sha256_hex(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  // EVP_Digest sets this to 32 for SHA-256, which makes 64 hex digits.
  unsigned length = 0;
  EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
  return hex_of(digest, length);
}

// The store's clock, so a day simulation's moved clock stamps the journal too.
std::string utc_now_iso() {
  const auto now = system_clock()->now();
  // strftime has no milliseconds, so they are worked out apart: 1700000000123 ms since the epoch
  // leaves 123 and prints as ".123Z".
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  std::tm parts{};
  ::gmtime_r(&seconds, &parts);
  char buffer[40];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%S", &parts);
  char out[64];
  std::snprintf(out, sizeof out, "%s.%03lldZ", buffer, static_cast<long long>(ms));
  return out;
}

// These regions get the "asia" page at /content-hub; others get the "direct" one.
const std::set<std::string> ASIA_REGIONS = {"TH", "VN", "SG", "MY", "ID", "PH"};
// Used to pick the host for a region; a region in neither this set nor "US" goes to the global
// host.
const std::set<std::string> EU_REGIONS = {"AT", "BE", "CZ", "DE", "ES", "FR", "GB", "GR", "HU",
                                          "IT", "NL", "PL", "PT", "IE"};
// Of these, set_verdict is carried out by the server itself; the others are queued for an open
// page.
const std::set<std::string> CONTROL_ACTIONS = {"publish_by_hand", "submit_quality_by_hand", "bind_product_by_hand",
                                               "close_drawer", "set_verdict"};

// Every key a scenario may set, with the value of a page on which the flows pass.
json default_scenario() {
  // The keys also serve as the list of allowed ones: set_scenario() rejects a key missing here, so
  // a new setting needs a default even if that is null.
  return {
      {"delay_ms", 0},
      {"switcher", "ok"},
      {"switcher_label_ms", 1500},
      {"shops", {"Korvel Test Shop", "Korvel Second Shop"}},
      {"current_shop", nullptr},
      {"menu_item", "ok"},
      {"upload", "ok"},
      {"account",
       {{"current", {{"name", "korvel_main"}, {"label", "官方账号"}}},
        {"options", {{{"name", "korvel_main"}, {"label", "官方账号"}}, {{"name", "korvel_alt"}, {"label", "营销账号"}}}},
        {"click_not_applied", false}}},
      {"asia",
       {{"options",
         {{{"key", "7310000000000000001"}, {"name", "korvel_th_main"}, {"country", "TH"}},
          {{"key", "7310000000000000002"}, {"name", "korvel_th_alt"}, {"country", "TH"}}}},
        {"selected", nullptr},
        {"disabled", json::array()},
        {"on_values", false},
        {"listbox_never_opens", false}}},
      {"picker", "ok"},
      {"product_name", "Café & Crème ★"},
      {"aigc", "off"},
      {"quota", 3},
      {"check_quality", "ok"},
      {"publish", "confirms"},
      {"probe", nullptr},
      {"quality_rows", nullptr},
      {"stage_two", "same_page"},
      {"redirect", false},
  };
}

std::string host_without_port(std::string host) {
  const auto colon = host.rfind(':');
  // A host with a bracket is an IPv6 literal and stays whole, since its colons do not just mark a
  // port. "Shop.test:8443" becomes "shop.test", the form the comparisons and the request counts
  // rely on.
  if (colon != std::string::npos && host.find(']') == std::string::npos) host.resize(colon);
  // The lambda takes an unsigned char because tolower is undefined for negative values.
  std::transform(host.begin(), host.end(), host.begin(), [](unsigned char c) { return std::tolower(c); });
  return host;
}

// The region of a page whose URL names none. Hosts other than the US and EU ones fall through to
// TH.
std::string default_region_of(const std::string& host) {
  if (host == FAKE_SELLER_US_HOST) return "US";
  if (host == FAKE_SELLER_EU_HOST) return "GB";
  return "TH";
}

}  // namespace

struct FakeSellerCentre::Impl {
  explicit Impl(FakeSellerCentreOptions given)
      : options(std::move(given)),
        server({.tls = true,
                .host_names = {FAKE_SELLER_US_HOST, FAKE_SELLER_EU_HOST, FAKE_SELLER_GLOBAL_HOST, FAKE_SELLER_FRAME_HOST},
                .port = options.port}) {}

  // Has to stay above the server: members are built in declaration order, and the server takes its
  // port from here, as the constructor's argument has been moved from by then.
  FakeSellerCentreOptions options;
  FakeServer server;
  std::string page_template = read_page_file(fake_folder() / "page.html");
  std::string frame_template = read_page_file(fake_folder() / "frame.html");
  // Only the path is kept. The script is read again on each request, whereas the two templates are
  // read once.
  std::string script_path = (fake_folder() / "page.js").string();

  // A change goes through two steps: claimed, so that only one of several open pages carries it
  // out, and done, which brings the result back to the waiting control().
  struct Pending {
    long long id;
    json change;
    bool claimed = false;
    bool done = false;
    json result;
  };

  mutable std::mutex mutex;
  // control() waits on this. Before the timeout, its wait ends only when its entry is done or a
  // reset has emptied the queue; other notifications just make it check again.
  std::condition_variable changed;
  json settings = default_scenario();
  json uploads = json::array();
  json submissions = json::array();  // {video_id, product_id, product_name, account, region, quality, publish}
  // Video ids in the order they were published; publishing one twice lists it twice.
  json publications = json::array();
  std::string current_shop;
  json journal = json::array();
  json events = json::array();
  // Keyed by lower-case host without the port.
  std::map<std::string, int> requests;
  std::deque<Pending> pending;
  // Kept across resets, so a late claim or done for a dropped change cannot hit a newer one.
  long long next_id = 1;
  int loads = 0;

  // --- model (callers hold the lock) ---

  void reset_locked() {
    settings = default_scenario();
    uploads = json::array();
    submissions = json::array();
    publications = json::array();
    journal = json::array();
    events = json::array();
    requests.clear();
    // A control() waiting for one of these entries then finds it gone and throws.
    pending.clear();
    // The default scenario names two shops, so the first one exists. The constructor relies on
    // this call to set the current shop.
    current_shop = settings["shops"][0].get<std::string>();
    changed.notify_all();
  }

  void add_journal(json entry) {
    // The defaults give each entry the same base fields, so a reader need not test for them. Shop
    // and time come from the server and replace whatever the page sent.
    if (!entry.contains("session")) entry["session"] = 0;
    if (!entry.contains("host")) entry["host"] = "";
    if (!entry.contains("path")) entry["path"] = "";
    entry["shop"] = current_shop;
    entry["time"] = utc_now_iso();
    journal.push_back(entry);
    if (!options.journal_file.empty()) {
      // Opened and closed for each entry, so a line is handed to the system before the call
      // returns and another process can follow the file. Each line is one JSON object.
      std::ofstream out(options.journal_file, std::ios::app | std::ios::binary);
      // Invalid UTF-8 is replaced, as dump() would otherwise throw on it.
      out << entry.dump(-1, ' ', false, json::error_handler_t::replace) << '\n';
    }
  }

  // Gives the first match or null. The pointer goes into the array, so use it under the same lock
  // and before another submission is added, which may move the elements.
  json* submission_of(const std::string& video_id) {
    for (auto& s : submissions) {
      if (s.value("video_id", "") == video_id) return &s;
    }
    return nullptr;
  }

  void mark_published(const json& base, const std::string& video_id) {
    // A publish without a known video leaves no trace here.
    if (video_id.empty()) return;
    publications.push_back(video_id);
    // The id is listed as published even when no quality submission exists for it; only the row's
    // status needs one.
    if (auto* s = submission_of(video_id)) (*s)["publish"] = "已发布";
    json entry = {{"action", "published"}, {"video_id", video_id}};
    // The session, host and path of the causing action are carried over, so the two journal
    // entries can be matched.
    for (const char* key : {"session", "host", "path"}) {
      if (base.contains(key)) entry[key] = base[key];
    }
    add_journal(entry);
  }

  json rows_for(const std::string& region) const {
    json rows = json::array();
    for (const auto& s : submissions) {
      if (s.value("region", "") != region) continue;
      // Lookups on a const value do not create missing keys, so these four must exist. Both places
      // that add a submission write them.
      rows.push_back({{"video_id", s["video_id"]},
                      {"product_id", s["product_id"]},
                      {"quality", s["quality"]},
                      {"publish", s["publish"]}});
    }
    return rows;
  }

  json model_locked(const std::string& region) const {
    return {{"current_shop", current_shop},
            {"uploads", uploads},
            {"submissions", submissions},
            {"publications", publications},
            {"rows", rows_for(region)}};
  }

  // A record the page sends for one of its own actions; answers what the page needs back.
  json page_event(json entry, const std::string& host) {
    std::lock_guard lock(mutex);
    entry["host"] = host;
    const std::string kind = entry.value("kind", "journal");
    entry.erase("kind");
    // Other kinds of record go to the event list only and leave the model and journal alone.
    if (kind != "journal") {
      entry["time"] = utc_now_iso();
      events.push_back(entry);
      return {{"ok", true}};
    }
    const std::string action = entry.value("action", "");
    const std::string region = entry.value("region", "");
    // The region serves the model below and is left out of the journal entry, as are the hash and
    // the publish flag further down.
    entry.erase("region");
    json answer = {{"ok", true}};
    if (action == "shop_switch") {
      // Changed before the journal entry is written, so the entry for a switch carries the new
      // shop, with the old one in "from".
      current_shop = entry.value("to", "");
      entry["from"] = entry.value("from", "");
    } else if (action == "file_set") {
      const std::string sha = entry.value("sha256", "");
      // The id follows from the file's content alone, so uploading the same bytes again gives the
      // same id, and a test can work it out beforehand.
      const std::string video_id = video_id_for_sha256(sha);
      entry["video_id"] = video_id;
      uploads.push_back({{"name", entry.value("name", "")},
                         {"size", entry.value("size", 0)},
                         {"sha256", sha},
                         {"video_id", video_id},
                         {"region", region},
                         {"host", host}});
      entry.erase("sha256");
      // The page cannot know the id until the server has derived it, so it goes back in the
      // answer.
      answer["video_id"] = video_id;
    }
    const bool publishes = entry.value("publishes", false);
    entry.erase("publishes");
    if (action == "quality_check_click" || action == "operator_submit_quality_by_hand") {
      const std::string video_id = entry.value("video_id", "");
      // A second check of the same video keeps the first row, along with a verdict it may already
      // have.
      if (!video_id.empty() && !submission_of(video_id)) {
        submissions.push_back({{"video_id", video_id},
                               {"product_id", entry.value("product_id", "")},
                               {"product_name", entry.value("product_name", "")},
                               {"account", entry.value("account", "")},
                               {"region", region},
                               {"quality", "质检中"},
                               {"publish", "未发布"}});
      }
    }
    // Written before mark_published(), so the journal shows the click first and the resulting
    // "published" entry after it.
    add_journal(entry);
    if (publishes) mark_published(entry, entry.value("video_id", ""));
    answer["published"] = publishes;
    changed.notify_all();
    return answer;
  }

  void set_scenario(const json& given) {
    if (!given.is_object()) throw std::invalid_argument("scenario must be a JSON object");
    // Starts from the defaults, not from the settings in force, so a key left out goes back to its
    // default. Uploads, submissions and the journal are kept; only a reset clears those.
    json next = default_scenario();
    for (const auto& [key, value] : given.items()) {
      // Thrown before the lock is taken and anything is stored, so a misspelt key leaves the
      // running scenario as it was.
      if (!next.contains(key)) throw std::invalid_argument("unknown scenario key: " + key);
      if ((key == "account" || key == "asia") && value.is_object()) {
        // A partial object is enough: {"account": {"click_not_applied": true}} keeps the default
        // current account and options. Arrays are replaced whole, and a null removes the member.
        next[key].merge_patch(value);
      } else {
        next[key] = value;
      }
    }
    std::lock_guard lock(mutex);
    settings = next;
    loads = 0;
    // An explicit shop wins, then the first of a newly given list; with neither, the shop chosen
    // earlier stays.
    if (given.contains("current_shop") && given["current_shop"].is_string()) {
      current_shop = given["current_shop"].get<std::string>();
    } else if (given.contains("shops") && next["shops"].is_array() && !next["shops"].empty()) {
      current_shop = next["shops"][0].get<std::string>();
    }
  }

  json control(const json& change, std::chrono::milliseconds timeout) {
    // Bad input throws invalid_argument and a page that does not respond runtime_error. The HTTP
    // endpoint turns these into 400 and 504.
    if (!change.is_object() || !change.contains("action") || !change["action"].is_string())
      throw std::invalid_argument("control needs {\"action\": ...}");
    const std::string action = change["action"].get<std::string>();
    if (!CONTROL_ACTIONS.count(action)) throw std::invalid_argument("unknown control action: " + action);
    std::unique_lock lock(mutex);
    // A verdict changes only the server's data, so it needs no open page and returns at once.
    // Pages see it in the next state they fetch.
    if (action == "set_verdict") {
      const std::string video_id = change.value("video_id", "");
      json* s = submission_of(video_id);
      if (!s) throw std::invalid_argument("no quality submission for video id " + video_id);
      if (change.contains("quality")) (*s)["quality"] = change["quality"];
      if (change.contains("publish")) (*s)["publish"] = change["publish"];
      json entry = change;
      entry.erase("action");
      // The journal gets its own name for this, which tells an operator's verdict from actions the
      // page reports.
      entry["action"] = "operator_set_verdict";
      add_journal(entry);
      changed.notify_all();
      return {{"ok", true}, {"submission", *s}};
    }
    const long long id = next_id++;
    pending.push_back({id, change, false, false, json::object()});
    // The mutex is released during the wait, so pages can poll, claim and report done.
    const bool done = changed.wait_for(lock, timeout, [&] {
      for (const auto& p : pending) {
        if (p.id == id) return p.done;
      }
      return true;  // a reset dropped it
    });
    // The wait also ends well when a reset removed the entry, so the done flag alone is not
    // enough: the entry has to be found as well. Its result is copied before the entry is erased.
    json result;
    bool found = false;
    for (const auto& p : pending) {
      if (p.id == id) {
        result = p.result;
        found = true;
      }
    }
    std::erase_if(pending, [&](const Pending& p) { return p.id == id; });
    if (!done || !found) throw std::runtime_error("no fake seller page applied the control " + change.dump());
    return result;
  }

  json state_locked(const std::string& region) const {
    json items = json::array();
    for (const auto& p : pending) {
      // A claimed change is no longer offered, although it stays queued until its control() call
      // ends.
      if (!p.claimed) items.push_back({{"id", p.id}, {"change", p.change}});
    }
    return {{"pending", items}, {"model", model_locked(region)}};
  }

  // --- pages ---

  FakeResponse page(const std::string& kind, const FakeRequest& request, const std::string& host) {
    // The URL's region comes before the one implied by the host, so one host can serve several
    // regions.
    const std::string region = request.query_param("shop_region").value_or(default_region_of(host));
    std::string text = page_template;
    json boot;
    std::chrono::milliseconds delay{0};
    {
      // Settings, model and load number are copied under one lock and so match each other.
      std::lock_guard lock(mutex);
      boot = {{"kind", kind},
              {"load", ++loads},
              {"host", host},
              {"region", region},
              {"scenario", settings},
              {"model", model_locked(region)},
              {"frame_origin", std::string("https://") + FAKE_SELLER_FRAME_HOST}};
      // Only read here and applied through the response, so a slow page does not hold the lock. A
      // value that is no integer means no delay.
      if (settings["delay_ms"].is_number_integer()) delay = std::chrono::milliseconds(settings["delay_ms"].get<int>());
    }
    if (request.query_param("video_id")) boot["video_id"] = *request.query_param("video_id");
    replace_all(text, "__BOOT__", script_json(boot));
    FakeResponse response = FakeResponse::html(text).with_header("Cache-Control", "no-store");
    response.delay = delay;
    return response;
  }

  FakeResponse dispatch(const FakeRequest& request) {
    // A request without a Host header gets an empty name, which counts as its own entry and falls
    // back to region TH.
    const std::string host = host_without_port(request.header("Host").value_or(""));
    {
      std::lock_guard lock(mutex);
      ++requests[host];
    }
    // The pages poll five times a second, for hours in a day simulation: the counts above are
    // the record kept, not every request.
    server.clear_requests();
    const std::string& path = request.path;
    const std::string& method = request.method;
    try {
      if (path == "/__fake/scenario" && method == "POST") {
        // Only a rejected scenario is caught here; a body that is not valid JSON goes on to the
        // handler at the end.
        try {
          set_scenario(request.json());
        } catch (const std::invalid_argument& error) {
          return FakeResponse::json({{"detail", error.what()}}, 400);
        }
        return FakeResponse::json({{"ok", true}});
      }
      if (path == "/__fake/control" && method == "POST") {
        try {
          // Holds this request open for up to 15 seconds, during which the page's claim and done
          // requests have to be answered.
          return FakeResponse::json(control(request.json(), std::chrono::seconds(15)));
        } catch (const std::invalid_argument& error) {
          return FakeResponse::json({{"detail", error.what()}}, 400);
        } catch (const std::runtime_error& error) {
          return FakeResponse::json({{"detail", error.what()}}, 504);
        }
      }
      if (path == "/__fake/state" && method == "GET") {
        std::lock_guard lock(mutex);
        return FakeResponse::json(state_locked(request.query_param("region").value_or(default_region_of(host))))
            .with_header("Cache-Control", "no-store");
      }
      if (path == "/__fake/log" && method == "GET") {
        std::lock_guard lock(mutex);
        return FakeResponse::json(log_locked()).with_header("Cache-Control", "no-store");
      }
      if (path == "/__fake/reset" && method == "POST") {
        std::lock_guard lock(mutex);
        reset_locked();
        return FakeResponse::json({{"ok", true}});
      }
      if (path == "/__fake/event" && method == "POST") return FakeResponse::json(page_event(request.json(), host));
      if (path == "/__fake/claim" && method == "POST") {
        const long long id = request.json().value("id", 0LL);
        // Test and mark happen under one lock, so when two pages ask for the same id, one gets
        // true and the other false.
        std::lock_guard lock(mutex);
        for (auto& p : pending) {
          if (p.id == id && !p.claimed) {
            p.claimed = true;
            return FakeResponse::json({{"claimed", true}});
          }
        }
        return FakeResponse::json({{"claimed", false}});
      }
      if (path == "/__fake/done" && method == "POST") {
        const json body = request.json();
        const long long id = body.value("id", 0LL);
        std::lock_guard lock(mutex);
        // A change whose control() has already given up is no longer in the queue; the report is
        // then ignored and still answered with ok.
        for (auto& p : pending) {
          if (p.id == id) {
            p.done = true;
            p.result = body.value("result", json::object());
          }
        }
        changed.notify_all();
        return FakeResponse::json({{"ok", true}});
      }
      if (path == "/__fake/page.js" && method == "GET") {
        return FakeResponse::text(read_page_file(script_path), 200, "text/javascript; charset=utf-8")
            .with_header("Cache-Control", "no-store");
      }
      if (path == "/__fake/frame" && method == "GET") {
        std::string text = frame_template;
        json boot;
        {
          std::lock_guard lock(mutex);
          // The frame needs the quota only, so it gets that instead of the whole scenario.
          boot = {{"quota", settings["quota"]}, {"host", host}};
        }
        replace_all(text, "__BOOT__", script_json(boot));
        return FakeResponse::html(text).with_header("Cache-Control", "no-store");
      }
      // Placed after the /__fake endpoints: the frame host answers those and has no seller pages.
      if (host == FAKE_SELLER_FRAME_HOST) return FakeResponse::text("not found", 404);
      if (method != "GET") return FakeResponse::text("not found", 404);
      if (path == "/content-hub") {
        const std::string region = request.query_param("shop_region").value_or(default_region_of(host));
        if (ASIA_REGIONS.count(region)) {
          bool redirect = false;
          {
            std::lock_guard lock(mutex);
            // Checks the type first, since get<bool>() throws on a value that is no boolean.
            redirect = settings["redirect"].is_boolean() && settings["redirect"].get<bool>();
          }
          if (redirect) {
            FakeResponse moved = FakeResponse::text("moved", 302);
            // The address has no host, so the browser stays on the one it asked.
            return moved.with_header("Location", "/homepage?shop_region=" + region);
          }
          return page("asia", request, host);
        }
        return page("direct", request, host);
      }
      if (path == "/content-hub/post") return page("final", request, host);
      if (path == "/content-management") return page("quality", request, host);
      if (path == "/homepage") return page("home", request, host);
      if (path == "/probe") return page("probe", request, host);
      return FakeResponse::text("not found", 404);
    } catch (const json::exception& error) {
      // Covers a malformed body as well as a field of the wrong type in the endpoints above, such
      // as a text where the id should be a number.
      return FakeResponse::json({{"detail", std::string("bad JSON: ") + error.what()}}, 400);
    }
  }

  json log_locked() const {
    json counts = json::object();
    for (const auto& [host, count] : requests) counts[host] = count;
    return {{"journal", journal}, {"events", events}, {"requests", counts}};
  }
};

FakeSellerCentre::FakeSellerCentre(FakeSellerCentreOptions options)
    : impl_(std::make_unique<Impl>(std::move(options))) {
  {
    std::lock_guard lock(impl_->mutex);
    // Done before the route is added, so the first request already finds a current shop.
    impl_->reset_locked();
  }
  // One route takes all methods and paths, which leaves the choice and its order to dispatch().
  impl_->server.on("*", "/*", [impl = impl_.get()](const FakeRequest& request) { return impl->dispatch(request); });
}

FakeSellerCentre::~FakeSellerCentre() = default;

int FakeSellerCentre::port() const { return impl_->server.port(); }

std::vector<std::string> FakeSellerCentre::hosts() {
  // The same four names the certificate is made for. The mapping rules are built from this list,
  // so a host added to one has to be added to the other.
  return {FAKE_SELLER_US_HOST, FAKE_SELLER_EU_HOST, FAKE_SELLER_GLOBAL_HOST, FAKE_SELLER_FRAME_HOST};
}

std::filesystem::path FakeSellerCentre::certificate_file() const { return impl_->server.certificate_file(); }

std::string FakeSellerCentre::spki_sha256() const { return impl_->server.spki_sha256(); }

std::string FakeSellerCentre::host_rules() const {
  const std::string target = "127.0.0.1:" + std::to_string(port());
  std::string rules;
  for (const auto& host : hosts()) {
    if (!rules.empty()) rules += ", ";
    rules += "MAP " + host + " " + target;
  }
  return rules;
}

// The extra rules and keys let a browser reach another fake site too. They are joined into one
// value per switch, because Chrome keeps only the last of a repeated switch.
std::vector<std::string> FakeSellerCentre::browser_switches(const std::vector<std::string>& other_rules,
                                                            const std::vector<std::string>& other_spki) const {
  std::string rules = host_rules();
  for (const auto& rule : other_rules) rules += ", " + rule;
  auto switches = test_browser_switches(rules);
  std::string keys = spki_sha256();
  for (const auto& key : other_spki) keys += "," + key;
  switches.push_back("--ignore-certificate-errors-spki-list=" + keys);
  return switches;
}

// Has to run before the browser starts; child processes inherit the variable.
void FakeSellerCentre::set_browser_env() const {
  json list = browser_switches();
  ::setenv(browser::kTestBrowserArgsVariable, list.dump().c_str(), 1);
}

std::filesystem::path FakeSellerCentre::flow_path() { return fake_folder() / "flow.yaml"; }

std::string FakeSellerCentre::host_for_region(const std::string& region) {
  if (region == "US") return FAKE_SELLER_US_HOST;
  if (EU_REGIONS.count(region)) return FAKE_SELLER_EU_HOST;
  // Unknown regions end up here as well. DE gives the EU host, VN this one.
  return FAKE_SELLER_GLOBAL_HOST;
}

std::string FakeSellerCentre::direct_url(const std::string& region) {
  return "https://" + host_for_region(region) + "/content-hub?shop_region=" + region;
}

std::string FakeSellerCentre::quality_url(const std::string& region) {
  return "https://" + host_for_region(region) + "/content-management?from=tab&shop_region=" + region +
         "&tab=quality-check";
}

// The address has the same form as a direct one; the server picks the page from the region in the
// query.
std::string FakeSellerCentre::asia_url(const std::string& region) { return direct_url(region); }

std::string FakeSellerCentre::probe_url() { return std::string("https://") + FAKE_SELLER_US_HOST + "/probe"; }

std::string FakeSellerCentre::endpoint_url(const std::string& target) const { return impl_->server.url(target); }

void FakeSellerCentre::scenario(const nlohmann::json& settings) { impl_->set_scenario(settings); }

nlohmann::json FakeSellerCentre::control(const nlohmann::json& action, std::chrono::milliseconds timeout) {
  // Callers in the test see one exception type for a refused action as well as for a page that did
  // not respond; the HTTP endpoint keeps the two apart.
  try {
    return impl_->control(action, timeout);
  } catch (const std::invalid_argument& error) {
    throw std::runtime_error(error.what());
  }
}

nlohmann::json FakeSellerCentre::state(const std::string& region) const {
  std::lock_guard lock(impl_->mutex);
  return impl_->state_locked(region);
}

nlohmann::json FakeSellerCentre::log() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->log_locked();
}

nlohmann::json FakeSellerCentre::journal() const {
  // Returns a copy made under the lock, so the caller can go through it while pages keep
  // reporting.
  std::lock_guard lock(impl_->mutex);
  return impl_->journal;
}

std::vector<nlohmann::json> FakeSellerCentre::journal_of(const std::string& action) const {
  std::vector<nlohmann::json> out;
  for (const auto& entry : journal()) {
    if (entry.value("action", "") == action) out.push_back(entry);
  }
  return out;
}

std::map<std::string, int> FakeSellerCentre::requests_per_host() const {
  // The counts include the pages' polling and the /__fake endpoints, not page loads alone.
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

void FakeSellerCentre::add_submission(const nlohmann::json& submission) {
  std::lock_guard lock(impl_->mutex);
  // Sets up a row as if a page had sent it, without a journal entry. A repeated video id is not
  // checked for, and a later verdict goes to the first row that has it.
  impl_->submissions.push_back({{"video_id", submission.value("video_id", "")},
                                {"product_id", submission.value("product_id", "")},
                                {"product_name", submission.value("product_name", "")},
                                {"account", submission.value("account", "")},
                                {"region", submission.value("region", "US")},
                                {"quality", submission.value("quality", "质检中")},
                                {"publish", submission.value("publish", "未发布")}});
  impl_->changed.notify_all();
}

void FakeSellerCentre::reset() {
  std::lock_guard lock(impl_->mutex);
  impl_->reset_locked();
}

std::string FakeSellerCentre::video_id_for_file(const std::filesystem::path& file) {
  // Hashes the file's bytes the way an upload is identified, so a test knows the id before a page
  // has seen the file.
  return video_id_for_sha256(sha256_hex(read_page_file(file)));
}

std::string FakeSellerCentre::video_id_for_sha256(const std::string& sha256_hex_text) {
  // Gives 20 characters. A hash starting ba7816bf8f01cfea414140de becomes v1ba7816bf8f01cfea41.
  return "v1" + sha256_hex_text.substr(0, 18);
}

std::vector<pid_t> close_chrome_of_profile(const std::filesystem::path& profile_folder) {
  // Compared with a whole argument, so /tmp/p1 does not match a Chrome running on /tmp/p10. The
  // folder has to be written just as it was on Chrome's command line.
  const std::string wanted = "--user-data-dir=" + profile_folder.string();
  std::vector<pid_t> signalled;
  for (const auto& process : platform::list_processes()) {
    const auto line = platform::read_proc_cmdline(process.pid);
    // A process can end between the listing and this read.
    if (!line) continue;
    bool has_profile = false;
    bool is_helper = false;
    std::size_t start = 0;
    while (start < line->size()) {
      // Arguments in /proc are separated by zero bytes: in "chrome", zero, "--user-data-dir=/p",
      // zero, the first ends at 6 and the next starts at 7. A last argument without its zero runs
      // to the end.
      std::size_t end = line->find('\0', start);
      if (end == std::string::npos) end = line->size();
      const std::string_view argument(line->data() + start, end - start);
      if (argument == wanted) has_profile = true;
      // Chrome's helper processes carry a --type switch and the main process does not. Only the
      // main one is signalled, as it shuts its helpers down itself.
      if (argument.starts_with("--type=")) is_helper = true;
      start = end + 1;
    }
    // Lists just the processes the signal reached. It does not wait for them to exit, so a caller
    // that needs the profile free has to wait itself.
    if (has_profile && !is_helper && ::kill(process.pid, SIGTERM) == 0) signalled.push_back(process.pid);
  }
  return signalled;
}

}  // namespace korv::test
