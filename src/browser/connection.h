#pragma once
// One DevTools connection: a reader thread routes replies to their waiting callers and events to
// one handler; any thread may call. Sessions are flattened (every message carries its session id,
// the browser's own session being the empty id).
#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "browser/transport.h"

namespace korv::browser {

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// The state the reader thread works on; it keeps it alive itself, so that the connection may be
// dropped from one of its own handlers.
class ConnectionCore {
 public:
  // Runs on the reader thread; must not wait for replies (it would wait for itself).
  using EventHandler =
      std::function<void(const std::string& session, const std::string& method, const Json& params)>;
  using ReplyHandler = std::function<void(const Json* result, const std::string* error)>;

  explicit ConnectionCore(std::unique_ptr<Transport> transport);

  void set_event_handler(EventHandler handler);
  void set_close_handler(std::function<void()> handler);
  void read_loop();

  // Sends and blocks until the reply or the deadline. A protocol error throws BrowserError, a
  // gone target or connection BrowserClosedError, the deadline AutomationTimeoutError.
  Json call(const std::string& session, const std::string& method, const Json& params,
            Clock::time_point deadline);
  // Sends every call back to back, without waiting for a reply in between, then waits for all
  // their replies (in order); the first failure throws as `call` does.
  std::vector<Json> call_all(const std::string& session, const std::vector<std::pair<std::string, Json>>& calls,
                             Clock::time_point deadline);
  // Sends without waiting; the handler (when given) runs on the reader thread with the result or
  // the error text. Safe on the reader thread.
  void send_async(const std::string& session, const std::string& method, const Json& params,
                  ReplyHandler handler = nullptr);

  // The target behind a session went away: its waiting calls fail as closed, later ones at once;
  // with a reason (a crashed page) they fail as BrowserError with that reason instead.
  void end_session(const std::string& session, const std::string& reason = "");
  void close();
  bool closed() const;

 private:
  struct Pending;
  long long send_message(const std::string& session, const std::string& method, const Json& params,
                         std::shared_ptr<Pending> pending);
  static void settle_pending(Pending& p, const Json* result, const std::string* error, bool gone);
  void fail_all();

  std::unique_ptr<Transport> transport_;
  EventHandler on_event_;
  std::function<void()> on_close_;

  mutable std::mutex mutex_;
  std::mutex send_mutex_;
  long long next_id_ = 1;
  std::map<long long, std::shared_ptr<Pending>> pending_;
  std::map<std::string, std::string> ended_sessions_;  // session -> reason ("" = closed)
  bool closed_ = false;
};

class Connection {
 public:
  using EventHandler = ConnectionCore::EventHandler;
  using ReplyHandler = ConnectionCore::ReplyHandler;

  explicit Connection(std::unique_ptr<Transport> transport);
  // Closes; joins the reader unless called on it (then the reader ends on its own).
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Handlers are set before start(); they run on the reader thread and must not wait for replies.
  void set_event_handler(EventHandler handler) { core_->set_event_handler(std::move(handler)); }
  void set_close_handler(std::function<void()> handler) { core_->set_close_handler(std::move(handler)); }
  void start();

  Json call(const std::string& session, const std::string& method, const Json& params, Clock::time_point deadline);
  std::vector<Json> call_all(const std::string& session, const std::vector<std::pair<std::string, Json>>& calls,
                             Clock::time_point deadline);
  void send_async(const std::string& session, const std::string& method, const Json& params,
                  ReplyHandler handler = nullptr);
  void end_session(const std::string& session, const std::string& reason = "") { core_->end_session(session, reason); }
  void close() { core_->close(); }
  bool closed() const { return core_->closed(); }
  // Waits for the reader to end once the connection is closed; nothing when called on the reader.
  void join_reader();
  bool on_reader_thread() const { return reader_.get_id() == std::this_thread::get_id(); }

 private:
  std::shared_ptr<ConnectionCore> core_;
  std::thread reader_;
};

}  // namespace korv::browser
