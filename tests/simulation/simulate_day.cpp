// A day of unattended work: a private korvel with its worker generating against the fake chat
// site in headless chromium and publishing through the fake seller centre, the wall clock moved
// on through KORV_TEST_CLOCK_FILE whenever nothing is in progress, and a report of where every
// job and task ended.
//
//   simulate_day --quick --seed 7 --out /tmp/day
//
// Writes DIR/simulation-report.json, DIR/chat-journal.json and DIR/seller-journal.json; the data
// root is DIR/data-root. Exits 0 when nothing was lost, duplicated or left unsurfaced and the
// store's integrity check answers "ok", 1 otherwise, 2 when the day could not be set up.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "browser/browser.h"
#include "store/base/clock.h"
#include "store/db/database.h"
#include "store/profiles/managed_extension.h"
#include "support/child_run.h"
#include "support/console_install.h"
#include "support/fake_doubao_site.h"
#include "support/fake_seller_centre.h"
#include "support/files.h"
#include "support/http_client.h"
#include "support/loopback_port.h"
#include "support/pictures.h"

namespace korv::test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

// Upper bound of one move of the clock. Instants that next_due does not know of are therefore
// passed by at most about this much.
constexpr auto MAX_JUMP = std::chrono::minutes(15);
constexpr auto SETTLE_POLL = 2s;
// Looks in a row without any activity before the clock moves: at two seconds each, about four
// seconds of real time.
constexpr int IDLE_LOOKS = 2;
// With a queued job eight looks give about sixteen seconds, enough for the worker's five-second
// poll and for Chrome to start. Raise it together with worker_poll_seconds.
constexpr int QUEUED_IDLE_LOOKS = 8;
// The desktop clock's zone is eight hours east of UTC all year.
constexpr auto DESKTOP_OFFSET = std::chrono::hours(8);
// Six in the morning on the desktop is 22:00 UTC, which is 23:00 in Berlin in winter and midnight
// in summer, so the host is at or just before the change of its date.
constexpr auto DAY_START_ON_DESKTOP = std::chrono::hours(6);
// A zone away from the desktop's, so the host's midnight and the desktop's midnight fall at
// different instants and both get exercised.
constexpr const char* HOST_ZONE = "Europe/Berlin";

// Scale of a run. The limit is real time and covers the set-up as well; when it is reached the
// loop stops wherever the simulated day stands.
struct Size {
  int doubao_profiles;
  int jobs;
  std::chrono::minutes real_limit;
};
// Eight jobs over the four task groups make two per group, one for each market of the shop. The
// full size gives fifty per group, twenty-five per market.
constexpr Size QUICK{2, 8, std::chrono::minutes(15)};
constexpr Size FULL{4, 200, std::chrono::minutes(240)};

// The Chinese country and language names go into task groups, while the code goes into publish
// accounts and listing mappings.
struct Market {
  const char* code;
  const char* country;
  const char* language;
  const char* account_name;  // as the fake seller centre lists the market's publish account
  const char* account_key;
};
constexpr Market WESTERN_MARKETS[] = {{"US", "美国", "英语", "korvel_main", "korvel_main"},
                                      {"GB", "英国", "英语", "korvel_main", "korvel_main"}};
// Each of these markets has an account of its own. The same keys are given to the fake seller
// centre's account list and to the console, so the two must stay identical for an account to be
// found.
constexpr Market ASIA_MARKETS[] = {{"TH", "泰国", "泰语", "korvel_th_main", "7310000000000000001"},
                                   {"SG", "新加坡", "英语", "korvel_sg_main", "7320000000000000001"}};

// ---- the clock the driver moves ------------------------------------------------------------------

class SimulatedClock {
 public:
  // Nothing is written here; the clock file first appears with the first positive advance, which
  // therefore has to come before the console starts.
  explicit SimulatedClock(fs::path file) : file_(std::move(file)) {}

  std::chrono::seconds offset() const { return offset_; }
  // Real time plus the offset: the simulated clock also runs on at normal speed between jumps.
  TimePoint now() const { return std::chrono::system_clock::now() + offset_; }
  // Moves forward only; zero or a negative duration leaves both the offset and the file as they
  // are. The file holds the total offset from real time, not the latest step.
  void advance(std::chrono::seconds by) {
    if (by <= 0s) return;
    offset_ += by;
    // Written beside the real file and renamed over it, so a process reading the clock at that
    // moment gets the old offset or the new one, not half a number.
    const fs::path temporary = file_.string() + ".new";
    write_file(temporary, std::to_string(offset_.count()) + "\n");
    fs::rename(temporary, file_);
  }

 private:
  fs::path file_;
  std::chrono::seconds offset_{0};
};

// The next instant at or after `t` whose time of day in a zone `east` of UTC is `time_of_day`.
TimePoint next_time_of_day(TimePoint t, std::chrono::seconds east, std::chrono::seconds time_of_day) {
  // Works on the zone's own clock by adding the offset first. For 06:00 at eight hours east, 21:30
  // UTC becomes 05:30 and the answer is 22:00 UTC the same day; 22:30 UTC becomes 06:30, already
  // past, so the answer is 22:00 UTC a day later.
  const auto shifted = std::chrono::floor<std::chrono::seconds>(t) + east;
  const auto day = std::chrono::floor<std::chrono::days>(shifted);
  auto candidate = day + time_of_day;
  // An exact match is kept, so a caller that wants a strictly later instant adds a second to its
  // argument.
  if (candidate < shifted) candidate += std::chrono::days(1);
  return candidate - east;
}

// ---- processes -----------------------------------------------------------------------------------

// A process that ends while it is read answers a read error: it simply has no command line.
std::string command_line_of(const std::string& pid) {
  std::string text;
  // Close-on-exec keeps this descriptor out of the children the driver starts meanwhile.
  const int fd = ::open(("/proc/" + pid + "/cmdline").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buffer[4096];
  // Read until the end in pieces, since a Chrome command line with many switches can exceed one
  // buffer. An error ends the loop just as the end does and keeps what was read so far.
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  // Arguments are separated by NUL bytes in /proc. As blanks they let the searches below match a
  // switch with its leading space.
  for (char& c : text)
    if (c == '\0') c = ' ';
  return text;
}

struct Running {
  std::vector<pid_t> chrome;       // a Chrome on a profile folder of the data root
  std::vector<pid_t> publication;  // --tiktok-publish children
  std::vector<pid_t> recovery;     // recovery download children
  std::vector<pid_t> worker;
  // The worker is left out, because it can be up with nothing to do; counting it would hold the
  // clock still for as long as it lives.
  bool busy() const { return !chrome.empty() || !publication.empty() || !recovery.empty(); }
};

// Sorts the processes whose command line names the given folder. Passing a single profile folder
// instead of the data root narrows the answer to that profile's Chrome.
Running running_below(const fs::path& data_root) {
  Running out;
  DIR* proc = ::opendir("/proc");
  if (!proc) return out;
  const std::string root = data_root.string();
  while (const dirent* entry = ::readdir(proc)) {
    const std::string name = entry->d_name;
    // Only all-digit entries of /proc are processes.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string line = command_line_of(name);
    if (line.find(root) == std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    // Chrome's helper processes carry a --type= switch and the main browser process does not, so a
    // running browser counts once. The publication and recovery checks come only after this one.
    if (line.find("--user-data-dir=" + root) != std::string::npos && line.find("--type=") == std::string::npos)
      out.chrome.push_back(pid);
    else if (line.find(" --tiktok-publish") != std::string::npos)
      out.publication.push_back(pid);
    else if (line.find(" --doubao-recovery-download") != std::string::npos)
      out.recovery.push_back(pid);
    else if (line.find(" --worker") != std::string::npos)
      out.worker.push_back(pid);
  }
  ::closedir(proc);
  return out;
}

// ---- the console ---------------------------------------------------------------------------------

class Console {
 public:
  Console(const ConsoleInstall& install, Env env) : install_(install), env_(std::move(env)) {}

  // Starts the console on a free port and waits up to a minute for it to answer. On a timeout the
  // process's own output goes into the exception, as the caller has no other sight of why it
  // failed.
  void start() {
    port_ = free_loopback_port();
    process_ = std::make_unique<RunningConsole>(install_, std::vector<std::string>{"--no-browser", "--port", std::to_string(port_)},
                                                env_);
    if (!process_->wait_ready(port_, 60s)) throw std::runtime_error("the console did not answer: " + process_->output());
    client_ = std::make_unique<HttpClient>("127.0.0.1", port_);
    client_->set_timeout(30s);
  }

  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // One request to the console's API, returning the parsed answer. With expected at 0 any status
  // below 400 passes; otherwise the status must match exactly, so a 200 where 201 is expected
  // throws.
  json call(const std::string& method, const std::string& target, const json& body = nullptr, int expected = 0) {
    const HttpHeaders headers{{"Origin", origin()}};
    const std::string text = body.is_null() ? "" : body.dump();
    std::optional<HttpResult> answer;
    if (method == "GET") answer = client_->Get(target, headers);
    else if (method == "POST") answer = client_->Post(target, headers, text, "application/json");
    else if (method == "PUT") answer = client_->Put(target, headers, text, "application/json");
    // An unreachable console ends here, and so does a method other than GET, POST or PUT, since
    // none of the branches sends it.
    if (!answer) throw std::runtime_error(method + " " + target + ": no answer");
    if (expected ? answer->status != expected : answer->status >= 400)
      throw std::runtime_error(method + " " + target + ": " + std::to_string(answer->status) + " " + answer->body);
    // Recorded only after a success, so a failed set-up can name the last step that worked. The
    // answer is cut to 600 characters to keep that line readable.
    last_ = method + " " + target + " -> " + answer->body.substr(0, 600);
    return answer->body.empty() ? json() : json::parse(answer->body);
  }

  // Multipart counterpart of call, used for pictures. It does not update the last answer.
  json upload(const std::string& target, const MultipartItems& form) {
    const auto answer = client_->Post(target, HttpHeaders{{"Origin", origin()}}, form);
    if (!answer || answer->status >= 400)
      throw std::runtime_error("POST " + target + ": " + (answer ? answer->body : std::string("no answer")));
    return json::parse(answer->body);
  }

  // The exit route, then the process's own end.
  void stop() {
    // Without a process there is nothing to stop, so a second call does nothing.
    if (!process_) return;
    // The console may go away before its answer arrives, so an exception from this request is
    // expected and dropped; the wait below is what establishes that it ended.
    try {
      call("POST", "/api/application/exit");
    } catch (const std::exception&) {
    }
    process_->wait_exit(60s);
    process_.reset();
  }

  // The text belongs to the running process and is empty after stop, so read it before stopping.
  std::string output() const { return process_ ? process_->output() : std::string(); }
  const std::string& last_answer() const { return last_; }

 private:
  // Held by reference: the install has to outlive the console.
  const ConsoleInstall& install_;
  Env env_;
  int port_ = 0;
  std::unique_ptr<RunningConsole> process_;
  std::unique_ptr<HttpClient> client_;
  std::string last_;
};

// ---- the day -------------------------------------------------------------------------------------

struct Day {
  fs::path out;
  // Filled in by run_day as an absolute path, because running_below looks for this text in the
  // command lines of processes.
  fs::path data_root;
  std::uint64_t seed = 1;
  Size size = QUICK;
  std::mt19937_64 random;
  json faults = json::object();
  json operator_actions = json::array();
};

void write_json(const fs::path& file, const json& value) { write_file(file, value.dump(2) + "\n"); }

// The extension's folder as an installation leaves it. Chrome removes an extension folder it has
// no record of when it starts, which an installed one never is, so the driver puts it back
// whenever no Chrome runs on the profile.
void keep_extension_folder(const fs::path& folder, const fs::path& resources) {
  const auto spec = approved_extension(resources);
  // Chrome keeps an extension under its id and a folder named for the version with a numeric
  // suffix, here 1.0.0_0, which has to agree with the version in the manifest.
  const fs::path manifest = folder / "Default" / "Extensions" / spec.extension_id / "1.0.0_0" / "manifest.json";
  if (!fs::exists(manifest))
    write_file(manifest, R"({"manifest_version": 3, "name": "豆包视频去水印", "version": "1.0.0"})");
}

// A Doubao profile folder as a person leaves it after logging in and installing the extension.
void make_doubao_profile_folder(const fs::path& folder, const fs::path& resources, const fs::path& downloads) {
  // All files are in place before the folder is registered with the console.
  keep_extension_folder(folder, resources);
  write_file(folder / "Default" / "Preferences", json{{"download", {{"default_directory", downloads.string()}}}}.dump());
  write_file(folder / "Local State", "{}");
}

struct SetUp {
  std::vector<std::string> job_ids;
};

// Generation plans on the host clock: half the groups for the host's date at the start, the
// other half for the next host date, which the daily auto-queue takes after midnight.
SetUp set_up_day(Day& day, Console& console, const fs::path& resources, const std::vector<std::string>& dates) {
  SetUp result;
  // Settings: publishing, scheduled publication, the quality workflow for the US only, the daily
  // auto-queue at any minute after its time.
  json settings = console.call("GET", "/api/settings");
  // The settings just read are sent back whole, with a few values changed. These three flags only
  // tell whether a secret is set, so they are taken out first.
  for (const char* derived : {"lan_access_password_configured", "deepseek_api_key_configured", "doubao_api_key_configured"})
    settings.erase(derived);
  settings["publishing_enabled"] = true;
  settings["scheduled_publication_enabled"] = true;
  settings["auto_quality_queue_enabled"] = true;
  settings["western_quality_country_codes"] = json::array({"US"});
  settings["auto_queue_daily_enabled"] = true;
  settings["auto_queue_daily_time"] = "00:00";
  settings["auto_queue_daily_at_time_only"] = false;
  // As many active profiles as the run has, so each of them can generate at the same time.
  settings["max_active_profiles"] = day.size.doubao_profiles;
  settings["worker_poll_seconds"] = 5;
  settings["max_daily_publications_per_account"] = 5;
  settings["default_publish_mode"] = "scheduled_publish";
  console.call("PUT", "/api/settings", settings);

  // Doubao profiles from fixture folders.
  for (int i = 1; i <= day.size.doubao_profiles; ++i) {
    // The main loop rebuilds these same names to look after the extension folders, so the two
    // places must change together.
    const std::string name = "sim-doubao-" + std::to_string(i);
    const fs::path folder = day.data_root / "profiles" / name;
    make_doubao_profile_folder(folder, resources, day.data_root / "user-downloads");
    console.call("POST", "/api/profiles",
                 {{"name", name}, {"local_path", folder.string()}, {"daily_capacity", 100}, {"cooldown_seconds", 60},
                  {"priority", 100}},
                 201);
  }

  // Two seller-centre profiles: one with a western shop, one with an Asia-Pacific shop.
  struct ShopPlan {
    std::string id;
    std::vector<Market> markets;
  };
  // Both shops are collected before any product is made, because each product is mapped to the
  // markets of both, not only to those of the shop it is published in.
  std::vector<ShopPlan> shops;
  for (const bool western : {true, false}) {
    // A new seller-centre profile opens its login window; the person logs in and closes it.
    const json created = console.call("POST", "/api/enterprise-profiles",
                                      {{"name", western ? "sim-seller-west" : "sim-seller-asia"}}, 201);
    // A reference into the answer above, valid only as long as that object lives.
    const json& profile = created.at("profile");
    const std::string profile_id = profile.at("id");
    const fs::path folder = profile.at("resolved_local_path").get<std::string>();
    if (created.value("login_window_started", false)) {
      // The window has to appear before it can be closed and be gone before the login is
      // confirmed. Closing too early would miss a Chrome that is still starting and leave it on
      // the profile.
      wait_until([&] { return !running_below(folder).chrome.empty(); }, 30s);
      close_chrome_of_profile(folder);
      wait_until([&] { return running_below(folder).chrome.empty(); }, 30s);
    }
    // Covers the case where no login window ran or Chrome left no such file, so the folder still
    // looks used.
    if (!fs::exists(folder / "Local State")) write_file(folder / "Local State", "{}");
    console.call("POST", "/api/enterprise-profiles/" + profile_id + "/confirm-login");
    const json shop = console.call("POST", "/api/enterprise-profiles/" + profile_id + "/shops",
                                   {{"enterprise_profile_id", profile_id},
                                    {"name", western ? "Korvel Test Shop" : "Korvel Second Shop"},
                                    {"publish_url", ""},
                                    {"automation_key", "auto"},
                                    {"market_type", western ? "western" : "apac"}},
                                   201);
    ShopPlan plan{shop.at("id"), {}};
    // The market arrays have a fixed size known only to the compiler's type, so the choice between
    // them is made through two vectors of the same type.
    for (const Market& market : western ? std::vector<Market>(std::begin(WESTERN_MARKETS), std::end(WESTERN_MARKETS))
                                        : std::vector<Market>(std::begin(ASIA_MARKETS), std::end(ASIA_MARKETS))) {
      plan.markets.push_back(market);
      console.call("POST", "/api/enterprise-profiles/" + profile_id + "/shops/" + plan.id + "/publish-accounts",
                   {{"country_code", market.code},
                    {"account_name", market.account_name},
                    {"account_key", market.account_key},
                    {"status", "enabled"}});
    }
    shops.push_back(plan);
  }

  // Products with a picture each, mapped to every shop and market, and one task group per
  // product and shop with automatic publication.
  const int groups = static_cast<int>(shops.size()) * 2;
  // Eight jobs over four groups give 2 each, two hundred give 50. The lower bound of 1 keeps a
  // group from being empty if there are fewer jobs than groups.
  const int per_group = std::max(1, day.size.jobs / groups);
  int product_number = 0;
  for (const ShopPlan& shop : shops) {
    for (int p = 0; p < 2; ++p) {
      ++product_number;
      const json product = console.call(
          "POST", "/api/products",
          {{"name", "模拟商品 " + std::to_string(product_number)}, {"features", "保温 12 小时"}}, 201);
      const std::string product_id = product.at("id");
      console.upload("/api/products/" + product_id + "/images",
                     MultipartItems{{"image", testing::picture(320, 320), "product-" + std::to_string(product_number) + ".png",
                                     "image/png"}});
      // Counts through the markets of both shops and starts again for each product, so a product's
      // listings are numbered 1 to 4.
      int listing = 0;
      for (const ShopPlan& any : shops)
        for (const Market& market : any.markets) {
          char product_ref[32];
          // Three fixed digits, twelve for the product and four for the listing make nineteen
          // digits, which fit the buffer with their terminator. Product 1 with listing 1 gives
          // 1730000000000010001; no pair repeats, as both counters are part of the number.
          std::snprintf(product_ref, sizeof product_ref, "173%012d%04d", product_number, ++listing);
          console.call("POST", "/api/products/" + product_id + "/listing-mappings",
                       {{"shop_id", any.id}, {"country_code", market.code}, {"tiktok_product_id", product_ref}});
        }
      json languages = json::array();
      int left = per_group;
      for (std::size_t m = 0; m < shop.markets.size(); ++m) {
        // The last market takes whatever is left, so the counts add up to per_group even when it
        // does not divide: 2 becomes 1 and 1, while 5 would become 2 and 3.
        const int count = m + 1 == shop.markets.size() ? left : per_group / static_cast<int>(shop.markets.size());
        left -= count;
        // A market whose share is zero is left out. With one job per group the first market gets
        // nothing and the last gets the job.
        if (count > 0)
          languages.push_back({{"country", shop.markets[m].country},
                               {"language", shop.markets[m].language},
                               {"output_count", count}});
      }
      // The date is picked by product number modulo 2: products 1 and 3 take the second date, 2
      // and 4 the first. Each shop thus has one group for the starting date and one for the date
      // after it.
      const json group = console.call("POST", "/api/task-groups",
                                      {{"product_id", product_id},
                                       {"scheduled_date", dates[product_number % dates.size()]},
                                       {"global_prompt", "一条展示保温杯的短视频"},
                                       {"auto_publication_enabled", true},
                                       {"publication_shop_id", shop.id},
                                       {"western_publication_workflow", "western_quality"},
                                       {"language_tasks", languages}},
                                      201);
      for (const json& job : console.call("GET", "/api/task-groups/" + group.at("id").get<std::string>()).value("jobs", json::array())) {
        const std::string job_id = job.at("id");
        // The [sim:...] marker carries the job id through the prompt into the chat site's journal,
        // where report_of counts how often each job was sent. Dropping or rewording it would blind
        // the check for double submissions.
        console.call("PUT", "/api/generation-jobs/" + job_id + "/creative-brief",
                     {{"creative_brief", "保温杯在清晨的办公桌上 [sim:" + job_id + "]"}, {"final_prompt", ""}});
        result.job_ids.push_back(job_id);
      }
    }
  }
  return result;
}

// ---- observing the store -------------------------------------------------------------------------

struct StoreView {
  // Looks into the database file directly and not through the console, so it still works for the
  // report after the console has stopped.
  explicit StoreView(const fs::path& file) : database(file) {}
  std::vector<Row> query(const std::string& sql, const SqlParams& params = {}) const {
    // All rows are fetched inside the callback, so nothing read later depends on the connection it
    // was given.
    return database.connect([&](RetryingConnection& conn) { return conn.execute(sql, params).fetchall(); });
  }
  std::int64_t count(const std::string& sql, const SqlParams& params = {}) const { return query(sql, params).at(0)[0].as_int(); }
  LocalDatabase database;
};

// States in which a process should be at work on the job. The report is made after the processes
// have been stopped, so a job still in one of them counts as lost.
const char* const RUNNING_JOB_STATES = "('running', 'download_pending', 'recovery_downloading')";
const char* const RUNNING_TASK_STATES = "('preparing', 'filling')";
// Drafts count as open because the daily auto-queue may still take them after the host's midnight;
// otherwise the day could end before the second date's jobs had started.
const char* const OPEN_JOB_STATES = "('draft', 'queued', 'running', 'download_pending', 'recovery_downloading')";
const char* const OPEN_TASK_STATES = "('draft', 'preparing', 'filling')";

// While this holds the loop goes on moving the clock; once nothing is open the day ends early.
bool work_left(const StoreView& store) {
  return store.count(std::string("SELECT COUNT(*) FROM generation_jobs WHERE status IN ") + OPEN_JOB_STATES) > 0 ||
         store.count(std::string("SELECT COUNT(*) FROM publication_tasks WHERE status IN ") + OPEN_TASK_STATES) > 0;
}

// The earliest instant after `now` that the store is waiting for, as a local ISO text.
std::optional<TimePoint> next_due(const StoreView& store, TimePoint now) {
  std::optional<TimePoint> best;
  // Unreadable texts are skipped, and so are instants that have already passed. An overdue row
  // would otherwise be chosen as the earliest again and again and allow no progress.
  const auto consider = [&](const std::string& text) {
    const auto t = parse_iso(text);
    if (t && *t > now && (!best || *t < *best)) best = t;
  };
  // Each query gives one column of instants. The plan's text gets an explicit +08:00 because this
  // process runs in the host's zone, where a text without an offset would mean a different
  // instant.
  for (const char* sql : {"SELECT rest_until FROM worker_runtime WHERE rest_until IS NOT NULL",
                          "SELECT captcha_rest_until FROM profiles WHERE captcha_rest_until IS NOT NULL",
                          "SELECT quality_next_poll_at FROM publication_tasks WHERE quality_next_poll_at IS NOT NULL",
                          "SELECT quality_submission_due_at FROM publication_tasks WHERE quality_submission_due_at IS NOT NULL",
                          // Publication plans are on the desktop clock.
                          "SELECT scheduled_date || 'T' || scheduled_time || '+08:00' FROM publication_tasks "
                          "WHERE scheduled_date IS NOT NULL AND scheduled_time IS NOT NULL"}) {
    // Each query has its own try, so one that fails costs only its own instants.
    try {
      for (const Row& row : store.query(sql))
        if (const auto text = row[0].as_optional_text()) consider(*text);
    } catch (const std::exception&) {
      // A column this version does not have is no instant to wait for.
    }
  }
  return best;
}

// ---- the report ----------------------------------------------------------------------------------

json counts_by(const StoreView& store, const std::string& sql) {
  json out = json::object();
  // A NULL status is counted under "<null>" so that the counts still add up to the number of rows.
  for (const Row& row : store.query(sql)) out[row[0].as_optional_text().value_or("<null>")] = row[1].as_int();
  return out;
}

json report_of(Day& day, const StoreView& store, const json& chat_journal, const json& seller_journal,
               std::chrono::seconds real, std::chrono::seconds simulated) {
  // The lists that decide the outcome. One row can stand in more than one of them: a task that
  // needs attention without a message is both lost and unsurfaced.
  json lost = json::array(), duplicated = json::array(), unsurfaced = json::array();
  for (const Row& row : store.query(std::string("SELECT id, status FROM generation_jobs WHERE status IN ") + RUNNING_JOB_STATES))
    lost.push_back({{"kind", "job"}, {"id", row.text("id")}, {"reason", "left " + row.text("status") + " with no process"}});
  for (const Row& row :
       store.query(std::string("SELECT id, status FROM publication_tasks WHERE status IN ") + RUNNING_TASK_STATES))
    lost.push_back({{"kind", "task"}, {"id", row.text("id")}, {"reason", "left " + row.text("status") + " with no process"}});
  // A job that stopped in one of these states needs a person, and without a message nobody could
  // tell why, so it is treated as lost.
  for (const Row& row : store.query("SELECT id, status FROM generation_jobs WHERE status IN ('failed', 'attention', "
                                    "'recovery_required') AND TRIM(COALESCE(last_error, '')) = ''"))
    lost.push_back({{"kind", "job"}, {"id", row.text("id")}, {"reason", row.text("status") + " without its message"}});
  for (const Row& row : store.query("SELECT id, status FROM publication_tasks WHERE status IN ('failed', 'attention', "
                                    "'recovery_required') AND TRIM(COALESCE(last_error, '')) = ''")) {
    lost.push_back({{"kind", "task"}, {"id", row.text("id")}, {"reason", row.text("status") + " without its message"}});
    unsurfaced.push_back({{"kind", "task"}, {"id", row.text("id")}, {"reason", row.text("status") + " without last_error"}});
  }
  // Files in this folder are still on their way into the archive, so each one left at the end is a
  // download that was not taken up.
  const fs::path downloads = day.data_root / "data" / "app" / "downloads";
  // With an error code a missing or unreadable folder does not throw when it is opened, and a run
  // that downloaded nothing still gets its report.
  std::error_code error;
  if (fs::exists(downloads, error))
    for (const auto& entry : fs::recursive_directory_iterator(downloads, error))
      if (entry.is_regular_file())
        lost.push_back({{"kind", "file"}, {"id", entry.path().string()}, {"reason", "downloaded and never archived"}});
  // A lease that outlasts the console would keep its profile or the worker's place taken. Each
  // query is tried separately, so a failure in one leaves the findings of the other.
  for (const char* sql : {"SELECT 'worker', lease_owner_id FROM worker_runtime WHERE lease_owner_id <> ''",
                          "SELECT 'profile session', profile_id FROM profile_session_locks"}) {
    try {
      for (const Row& row : store.query(sql))
        lost.push_back({{"kind", "lease"}, {"id", row[1].as_optional_text().value_or("")}, {"reason", row[0].as_text() + " lease left at the end"}});
    } catch (const std::exception&) {
    }
  }

  // A marker sent twice with no operator reset or run-now between.
  std::map<std::string, int> sends;
  // The group takes everything up to the closing bracket, which is the job id written into the
  // brief by set_up_day.
  const std::regex marker(R"(\[sim:([^\]]+)\])");
  for (const json& entry : chat_journal) {
    if (entry.value("kind", "") != "submit") continue;
    std::smatch m;
    const std::string text = entry.value("text", "");
    if (!std::regex_search(text, m, marker)) continue;
    ++sends[m[1]];
  }
  std::map<std::string, int> resets;
  for (const json& action : day.operator_actions)
    if (action.value("kind", "") == "job") ++resets[action.value("id", "")];
  // One send is normal and each operator action on the job allows one more: two sends without an
  // action are reported, two sends with one action are not. Looking up a job without actions
  // yields zero.
  for (const auto& [job, times] : sends)
    if (times > 1 + resets[job]) duplicated.push_back({{"kind", "submission"}, {"id", job}, {"times", times}});

  // The key joins video, shop and host, so the same video in two shops counts as two publications
  // and only a repeat in the same place is a duplicate.
  std::map<std::string, int> publications;
  for (const json& entry : seller_journal)
    if (entry.value("action", "") == "published")
      ++publications[entry.value("video_id", "") + " " + entry.value("shop", "") + " " + entry.value("host", "")];
  for (const auto& [key, times] : publications)
    if (times > 1) duplicated.push_back({{"kind", "publication"}, {"id", key}, {"times", times}});
  // The same content stored twice under one job means a download was archived twice. Rows without
  // a hash are left out, since they would all look alike.
  for (const Row& row : store.query("SELECT generation_job_id, COUNT(*) FROM video_assets WHERE COALESCE(file_hash, '') <> '' "
                                    "GROUP BY generation_job_id, file_hash HAVING COUNT(*) > 1"))
    duplicated.push_back({{"kind", "asset"}, {"id", row[0].as_optional_text().value_or("")}, {"times", row[1].as_int()}});

  const std::string integrity =
      store.query("PRAGMA integrity_check").at(0)[0].as_optional_text().value_or("<null>");
  // Picked from the lost list for easier reading. Leftover leases already count against the run
  // there.
  json leases = json::array();
  for (const json& item : lost)
    if (item["kind"] == "lease") leases.push_back(item);
  // Searched for at the moment of the report. These process ids are for information and do not
  // affect the exit code.
  json chrome = json::array();
  for (const pid_t pid : running_below(day.data_root).chrome) chrome.push_back(pid);

  return {{"seed", day.seed},
          {"jobs", counts_by(store, "SELECT status, COUNT(*) FROM generation_jobs GROUP BY status")},
          {"tasks", counts_by(store, "SELECT status, COUNT(*) FROM publication_tasks GROUP BY status")},
          {"task_quality", counts_by(store, "SELECT quality_status, COUNT(*) FROM publication_tasks GROUP BY quality_status")},
          {"faults", day.faults},
          {"operator_actions", day.operator_actions},
          {"lost", lost},
          {"duplicated", duplicated},
          {"unsurfaced_waits", unsurfaced},
          {"integrity_check", integrity},
          {"leftover_leases", leases},
          {"leftover_chrome", chrome},
          {"real_seconds", real.count()},
          {"simulated_seconds", simulated.count()}};
}

// ---- the run -------------------------------------------------------------------------------------

int run_day(Day& day) {
  // The steady clock measures the run's real length and is not touched by the simulated offset.
  const auto real_start = std::chrono::steady_clock::now();
  fs::create_directories(day.out);
  // Made absolute because the console gets this path through a file and running_below matches it
  // as text.
  day.data_root = fs::absolute(day.out / "data-root");
  // Every day starts from nothing: what an earlier run left in DIR is its own output.
  for (const char* earlier : {"data-root", "clock", "seller-journal.jsonl", "simulation-report.json", "chat-journal.json",
                              "seller-journal.json"})
    fs::remove_all(day.out / earlier);
  fs::create_directories(day.data_root);
  ::setenv("TZ", HOST_ZONE, 1);
  ::tzset();

  FakeDoubaoSite chat;
  FakeSellerCentre seller(FakeSellerCentreOptions{.port = 0, .journal_file = day.out / "seller-journal.jsonl"});
  const auto chat_switches = chat.browser_switches();
  std::string chat_spki;
  // The console's browsers receive a single set of switches. The chat site's certificate hash is
  // therefore taken from its own switch and handed to the seller centre, which builds one list for
  // both sites.
  for (const std::string& item : chat_switches)
    if (item.rfind("--ignore-certificate-errors-spki-list=", 0) == 0) chat_spki = item.substr(item.find('=') + 1);
  const std::string chat_target = "127.0.0.1:" + std::to_string(chat.port());
  // The host rules send the chat site's two host names to its local port, next to the seller
  // centre's own rules.
  const json switches = seller.browser_switches(
      {std::string("MAP ") + FAKE_DOUBAO_HOST + " " + chat_target, std::string("MAP ") + FAKE_FRAME_HOST + " " + chat_target},
      {chat_spki});
  json asia_accounts = json::array();
  for (const Market& market : ASIA_MARKETS)
    asia_accounts.push_back({{"key", market.account_key}, {"name", market.account_name}, {"country", market.code}});
  seller.scenario({{"quota", 1000}, {"asia", {{"options", asia_accounts}}}});
  // Every send opens a conversation of its own with one new video row; the page remembers its
  // state after the send, so the next conversation is set a moment later.
  const auto generation_of = [](int number) {
    // Each number has its own row key and asks for unique content, so the downloads differ and a
    // repeated file hash under one job points to a real double.
    return json{{"delay_ms", 0}, {"cards", 1}, {"rows", {{{"key", "v" + std::to_string(number)}, {"download", "unique"}}}}};
  };
  chat.scenario({{"frames", false},
                 {"upload_ms", 200},
                 {"conversation", "push"},
                 {"panel", {{"rows", json::array()}}},
                 {"generation", generation_of(1)}});
  // Guards the counter and the list of threads, which the log callback below and the end of the
  // run both touch.
  std::mutex next_mutex;
  std::vector<std::jthread> next_conversations;
  int conversations = 1;
  chat.on_log([&](const json& entry) {
    if (entry.value("kind", "") != "submit") return;
    std::lock_guard lock(next_mutex);
    const int number = ++conversations;
    // The first submission uses conversation 1 from the scenario above; this prepares number 2,
    // with key v2 and conversation id 7300000000002, for the next. The thread uses the chat site
    // by reference, so it has to be joined before the site goes away.
    next_conversations.emplace_back([&chat, number, generation = generation_of(number)](std::stop_token stop) {
      // The wait of 1.5 seconds is cut into slices of 100 ms, so a stop request ends it quickly.
      // The scenario is still set afterwards.
      for (int i = 0; i < 15 && !stop.stop_requested(); ++i) std::this_thread::sleep_for(100ms);
      chat.remember({{"generation", generation}, {"conversation_id", std::to_string(7300000000000LL + number)}});
    });
  });

  ConsoleInstall install(false);
  // The fake sites bring their own selectors and flow description, which replace the installed
  // ones. Both must be in place before the console starts.
  fs::copy_file(FakeDoubaoSite::selectors_path(), install.resources / "config" / "selectors.yaml",
                fs::copy_options::overwrite_existing);
  fs::copy_file(FakeSellerCentre::flow_path(), install.resources / "config" / "tiktok_publish.yaml",
                fs::copy_options::overwrite_existing);
  // Points the installation at the run's data root under the output folder.
  write_file(install.data_root / "data-root.txt", day.data_root.string());

  SimulatedClock clock(day.out / "clock");
  // Looking from 60 seconds ahead makes the first advance positive even at exactly 06:00, so the
  // clock file is written before the console is given its path.
  const auto start = next_time_of_day(std::chrono::system_clock::now() + 60s, DESKTOP_OFFSET,
                                      std::chrono::duration_cast<std::chrono::seconds>(DAY_START_ON_DESKTOP));
  clock.advance(std::chrono::duration_cast<std::chrono::seconds>(start - std::chrono::system_clock::now()));
  const TimePoint simulated_start = clock.now();
  // The start is 06:00 and the next desktop midnight eighteen hours later, so the day ends at
  // 00:01 on the desktop. The extra second asks for a midnight strictly after the start.
  const TimePoint day_end =
      next_time_of_day(simulated_start + 1s, DESKTOP_OFFSET, 0s) + 1min;  // after the next desktop midnight
  // Dates on the host's calendar: that of the start and the one after. set_up_day shares the
  // groups between them.
  const std::vector<std::string> dates{format_local_date(simulated_start),
                                       format_local_date(simulated_start + std::chrono::hours(24))};

  // The console runs in the same zone as this process, reads the simulated clock from the file and
  // hands the merged switches to the browsers it starts.
  Env env{{"TZ", HOST_ZONE},
          {"KORV_TEST_CLOCK_FILE", (day.out / "clock").string()},
          {browser::kTestBrowserArgsVariable, switches.dump()}};
  Console console(install, env);
  console.start();
  try {
    // The daily auto-queue queues the day's drafts; the console's worker takes them.
    set_up_day(day, console, install.resources, dates);
  } catch (const std::exception& error) {
    // Printed before the stop, because the console's output can no longer be read after it.
    std::cerr << "set-up: " << error.what() << "\nafter " << console.last_answer() << "\n" << console.output() << std::endl;
    console.stop();
    return 2;
  }

  // Opened only after the set-up, when the console has created the database and filled it.
  StoreView store(day.data_root / "data" / "app" / "korvel.db");
  const auto real_limit = real_start + day.size.real_limit;
  int idle_rounds = 0;
  // Three ways out: the simulated day is over, the real-time limit is reached, or no work is left.
  while (clock.now() < day_end && std::chrono::steady_clock::now() < real_limit) {
    std::this_thread::sleep_for(SETTLE_POLL);
    for (int i = 1; i <= day.size.doubao_profiles; ++i) {
      const fs::path folder = day.data_root / "profiles" / ("sim-doubao-" + std::to_string(i));
      if (running_below(folder).chrome.empty()) keep_extension_folder(folder, install.resources);
    }
    // Looked up afresh each round. While a browser, a publication or a recovery download runs, the
    // clock only ticks in real time, so running work does not see a jump.
    const Running now_running = running_below(day.data_root);
    if (now_running.busy()) {
      // Idle looks have to follow one another; a single busy look starts the count again.
      idle_rounds = 0;
      continue;
    }
    if (!work_left(store)) break;
    // Idle for long enough that the worker and the scheduler have had their turn at this instant:
    // two looks, or with a queued job more than the worker's poll and its Chrome's start.
    const bool queued = store.count("SELECT COUNT(*) FROM generation_jobs WHERE status = 'queued'") > 0;
    // Moving too early could skip the moment at which the worker would have taken a job. With a
    // queued job the eighth idle look in a row moves the clock, without one the second.
    if (++idle_rounds < (queued ? QUEUED_IDLE_LOOKS : IDLE_LOOKS)) continue;
    idle_rounds = 0;
    const TimePoint now = clock.now();
    TimePoint target = now + MAX_JUMP;
    // Midnight and 00:05 on the host clock (this process runs in the host's zone too), midnight
    // on the desktop clock.
    const TimePoint host_midnight = parse_iso(format_local_date(now + std::chrono::hours(24))).value_or(target);
    // The first 00:05 candidate is today's and matters only in the five minutes after midnight;
    // the second belongs to the coming midnight. The filter keeps the earliest that is still ahead
    // and within the cap.
    for (const TimePoint candidate : {next_time_of_day(now + 1s, DESKTOP_OFFSET, 0s), host_midnight,
                                      host_midnight - std::chrono::hours(24) + std::chrono::minutes(5),
                                      host_midnight + std::chrono::minutes(5)})
      if (candidate > now && candidate < target) target = candidate;
    // A due instant from the store wins only when it comes before the target, so the cap of 15
    // minutes still holds.
    if (const auto due = next_due(store, now); due && *due < target) target = *due;
    // The cast drops fractions of a second, so one more second puts the clock past the target.
    // With 10:00 now and a check due at 10:10, the clock lands at about 10:10:01 and the check is
    // due.
    clock.advance(std::chrono::duration_cast<std::chrono::seconds>(target - now) + 1s);
  }

  // Once no publication child runs, the exit route.
  wait_until([&] { return running_below(day.data_root).publication.empty(); }, 5min);
  console.stop();
  // The worker and its browsers may outlast the console for a moment. The report counts what is
  // left, so they get up to a minute to finish.
  wait_until([&] { return running_below(day.data_root).worker.empty() && running_below(day.data_root).chrome.empty(); },
             60s);

  // Taken off first, so that no submission can add another thread while the list is being emptied.
  chat.on_log(nullptr);
  {
    std::lock_guard lock(next_mutex);
    // Destroying a jthread requests its stop and joins it. The threads do not take this mutex, so
    // joining them under the lock cannot block.
    next_conversations.clear();
  }
  json chat_journal = chat.log();
  json seller_journal = seller.journal();
  write_json(day.out / "chat-journal.json", chat_journal);
  write_json(day.out / "seller-journal.json", seller_journal);
  const auto real = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - real_start);
  // Simulated length from 06:00 on: the jumps plus the real time that passed between them.
  const auto simulated = std::chrono::duration_cast<std::chrono::seconds>(clock.now() - simulated_start);
  const json report = report_of(day, store, chat_journal, seller_journal, real, simulated);
  write_json(day.out / "simulation-report.json", report);
  std::cout << report.dump(2) << std::endl;
  // Leftover leases count through the lost list. Leftover Chrome processes and the totals by
  // status are in the report but do not change the result.
  const bool clean = report["lost"].empty() && report["duplicated"].empty() && report["unsurfaced_waits"].empty() &&
                     report["integrity_check"] == "ok";
  return clean ? 0 : 1;
}

}  // namespace
}  // namespace korv::test

int main(int argc, char** argv) {
  CLI::App app{"A simulated unattended day of korvel against the fake chat site and seller centre"};
  bool quick = false, full = false;
  std::uint64_t seed = 1;
  std::string out;
  app.add_flag("--quick", quick, "2 Doubao profiles, about 20 jobs, one fault of each kind");
  app.add_flag("--full", full, "4 Doubao profiles, at least 200 jobs and tasks");
  app.add_option("--seed", seed, "Seed of the faults and the plan");
  app.add_option("--out", out, "Folder of the report, the journals and the data root")->required();
  // The macro returns from main itself on a parsing error or a request for help.
  CLI11_PARSE(app, argc, argv);
  if (quick && full) {
    std::cerr << "--quick and --full exclude each other" << std::endl;
    return 2;
  }
  korv::test::Day day;
  day.out = std::filesystem::absolute(out);
  day.seed = seed;
  // Without either flag the quick size is used.
  day.size = full ? korv::test::FULL : korv::test::QUICK;
  day.random.seed(seed);
  try {
    return korv::test::run_day(day);
  } catch (const std::exception& error) {
    std::cerr << "simulate_day: " << error.what() << std::endl;
    return 2;
  }
}
