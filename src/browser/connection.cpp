#include "browser/connection.h"

#include <nlohmann/json.hpp>

#include "browser/errors.h"
#include "browser/interrupt.h"

namespace korv::browser {

namespace {

bool is_hex4(const std::string& text, std::size_t at, unsigned& value) {
  if (at + 4 > text.size()) return false;
  value = 0;
  for (std::size_t i = at; i < at + 4; ++i) {
    char c = text[i];
    value <<= 4;
    if (c >= '0' && c <= '9') value |= static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'f') value |= static_cast<unsigned>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') value |= static_cast<unsigned>(c - 'A' + 10);
    else return false;
  }
  return true;
}

// Page text may hold a lone UTF-16 surrogate, which Chrome writes as a \uD8xx escape that a
// strict parser refuses; the reply would be lost and its caller left waiting. Such escapes become
// U+FFFD.
std::string replace_lone_surrogates(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size()) {
      unsigned unit = 0;
      if (text[i + 1] == 'u' && is_hex4(text, i + 2, unit) && unit >= 0xD800 && unit <= 0xDFFF) {
        unsigned low = 0;
        bool paired = unit <= 0xDBFF && i + 11 < text.size() && text.compare(i + 6, 2, "\\u") == 0 &&
                      is_hex4(text, i + 8, low) && low >= 0xDC00 && low <= 0xDFFF;
        if (paired) {
          out.append(text, i, 12);
          i += 11;
        } else {
          out += "\\ufffd";
          i += 5;
        }
        continue;
      }
      out += text[i];
      out += text[i + 1];
      ++i;
      continue;
    }
    out += text[i];
  }
  return out;
}

}  // namespace

struct ConnectionCore::Pending {
  std::string session;
  std::string method;
  ReplyHandler handler;  // async form
  // blocking form
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  bool gone = false;
  Json result;
  std::string error;
};

ConnectionCore::ConnectionCore(std::unique_ptr<Transport> transport) : transport_(std::move(transport)) {}

void ConnectionCore::set_event_handler(EventHandler handler) { on_event_ = std::move(handler); }
void ConnectionCore::set_close_handler(std::function<void()> handler) { on_close_ = std::move(handler); }

Connection::Connection(std::unique_ptr<Transport> transport)
    : core_(std::make_shared<ConnectionCore>(std::move(transport))) {}

Connection::~Connection() {
  core_->close();
  if (!reader_.joinable()) return;
  if (on_reader_thread()) {
    // Dropped from one of its own handlers: the reader holds the core and ends after it.
    reader_.detach();
  } else {
    reader_.join();
  }
}

void Connection::start() { reader_ = std::thread([core = core_] { core->read_loop(); }); }

Json Connection::call(const std::string& session, const std::string& method, const Json& params,
                      Clock::time_point deadline) {
  return core_->call(session, method, params, deadline);
}

std::vector<Json> Connection::call_all(const std::string& session, const std::vector<std::pair<std::string, Json>>& calls,
                                       Clock::time_point deadline) {
  return core_->call_all(session, calls, deadline);
}

void Connection::send_async(const std::string& session, const std::string& method, const Json& params,
                            ReplyHandler handler) {
  core_->send_async(session, method, params, std::move(handler));
}

void Connection::join_reader() {
  if (reader_.joinable() && !on_reader_thread()) reader_.join();
}

long long ConnectionCore::send_message(const std::string& session, const std::string& method,
                                   const Json& params, std::shared_ptr<Pending> pending) {
  long long id;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) throw BrowserClosedError(method);
    auto ended = ended_sessions_.find(session);
    if (ended != ended_sessions_.end()) {
      if (ended->second.empty()) throw BrowserClosedError(method);
      throw BrowserError(method + ": " + ended->second);
    }
    id = next_id_++;
    pending_[id] = pending;
  }
  Json message = {{"id", id}, {"method", method}, {"params", params.is_null() ? Json::object() : params}};
  if (!session.empty()) message["sessionId"] = session;
  std::string text = message.dump(-1, ' ', false, Json::error_handler_t::replace);
  try {
    std::lock_guard<std::mutex> lock(send_mutex_);
    transport_->send(text);
  } catch (...) {
    std::lock_guard<std::mutex> lock(mutex_);
    pending_.erase(id);
    throw BrowserClosedError(method);
  }
  return id;
}

Json ConnectionCore::call(const std::string& session, const std::string& method, const Json& params,
                      Clock::time_point deadline) {
  return std::move(call_all(session, {{method, params}}, deadline).front());
}

std::vector<Json> ConnectionCore::call_all(const std::string& session, const std::vector<std::pair<std::string, Json>>& calls,
                                           Clock::time_point deadline) {
  std::vector<std::pair<long long, std::shared_ptr<Pending>>> sent;
  // Replies of calls already sent are dropped once no one waits for them any more.
  const auto forget_unsettled = [&] {
    std::lock_guard<std::mutex> guard(mutex_);
    for (const auto& [id, pending] : sent) pending_.erase(id);
  };
  for (const auto& [method, params] : calls) {
    auto pending = std::make_shared<Pending>();
    pending->session = session;
    pending->method = method;
    try {
      sent.emplace_back(send_message(session, method, params, pending), pending);
    } catch (...) {
      forget_unsettled();
      throw;
    }
  }
  std::vector<Json> results;
  for (const auto& [id, pending] : sent) {
    std::unique_lock<std::mutex> lock(pending->m);
    bool settled = false;
    try {
      settled = interrupt::wait_until(pending->cv, lock, deadline, [&] { return pending->done; });
    } catch (...) {
      lock.unlock();
      forget_unsettled();
      throw;
    }
    if (!settled) {
      lock.unlock();
      forget_unsettled();
      throw AutomationTimeoutError("Timeout exceeded while waiting for " + pending->method);
    }
    if (pending->gone || !pending->error.empty()) {
      lock.unlock();
      forget_unsettled();
      if (pending->gone) throw BrowserClosedError(pending->method);
      throw BrowserError(pending->method + ": " + pending->error);
    }
    results.push_back(std::move(pending->result));
  }
  return results;
}

void ConnectionCore::send_async(const std::string& session, const std::string& method,
                            const Json& params, ReplyHandler handler) {
  auto pending = std::make_shared<Pending>();
  pending->session = session;
  pending->method = method;
  pending->handler = handler ? std::move(handler) : [](const Json*, const std::string*) {};
  send_message(session, method, params, pending);
}

void ConnectionCore::read_loop() {
  while (true) {
    std::optional<std::string> text = transport_->receive();
    if (!text) break;
    Json message = Json::parse(*text, nullptr, false);
    if (message.is_discarded()) message = Json::parse(replace_lone_surrogates(*text), nullptr, false);
    if (message.is_discarded() || !message.is_object()) continue;
    std::string session = message.value("sessionId", "");
    if (message.contains("id")) {
      std::shared_ptr<Pending> pending;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = pending_.find(message["id"].get<long long>());
        if (it == pending_.end()) continue;  // its caller gave up at its deadline
        pending = it->second;
        pending_.erase(it);
      }
      if (message.contains("error")) {
        std::string error = message["error"].value("message", "protocol error");
        // A command sent to a session whose target just went away.
        bool gone = error.find("Session with given id not found") != std::string::npos ||
                    error.find("Target closed") != std::string::npos;
        settle_pending(*pending, nullptr, &error, gone);
      } else {
        Json result = message.value("result", Json::object());
        settle_pending(*pending, &result, nullptr, false);
      }
      continue;
    }
    if (on_event_ && message.contains("method") && !closed()) {
      try {
        on_event_(session, message["method"].get<std::string>(),
                  message.value("params", Json::object()));
      } catch (...) {
        // A faulty event must not stop replies from reaching their callers.
      }
    }
  }
  fail_all();
  if (on_close_) on_close_();
}

// Settling is written once for both forms: the async handler gets the result or an error text.
void ConnectionCore::settle_pending(Pending& p, const Json* result, const std::string* error,
                           bool gone) {
  if (p.handler) {
    static const std::string closed_text = kClosedText;
    if (gone) {
      p.handler(nullptr, &closed_text);
    } else {
      p.handler(result, error);
    }
    return;
  }
  std::lock_guard<std::mutex> lock(p.m);
  if (result) p.result = *result;
  if (error) p.error = *error;
  p.gone = gone;
  p.done = true;
  p.cv.notify_all();
}

void ConnectionCore::end_session(const std::string& session, const std::string& reason) {
  std::vector<std::shared_ptr<Pending>> failed;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A crash reason stays until the target is gone altogether.
    if (reason.empty() || !ended_sessions_.count(session)) ended_sessions_[session] = reason;
    for (auto it = pending_.begin(); it != pending_.end();) {
      if (it->second->session == session) {
        failed.push_back(it->second);
        it = pending_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& p : failed) {
    if (reason.empty()) {
      settle_pending(*p, nullptr, nullptr, true);
    } else {
      settle_pending(*p, nullptr, &reason, false);
    }
  }
}

void ConnectionCore::fail_all() {
  std::map<long long, std::shared_ptr<Pending>> failed;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    failed.swap(pending_);
  }
  for (auto& [id, p] : failed) settle_pending(*p, nullptr, nullptr, true);
}

void ConnectionCore::close() {
  transport_->close();
  fail_all();
}

bool ConnectionCore::closed() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return closed_;
}

}  // namespace korv::browser
