// The DevTools client against a scripted in-memory browser: replies and events reach the right
// caller and session, pending calls fail when the browser goes away, several threads share one
// connection, and locator actions retry their checks until they pass or time out.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "browser/connection.h"
#include "browser/context_core.h"
#include "browser/errors.h"
#include "browser/retry.h"
#include "support/child_run.h"

namespace korv::browser {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// A browser that answers what the test scripts. The responder runs on the sending thread and may
// push replies and events.
class ScriptedTransport : public Transport {
 public:
  using Responder = std::function<void(ScriptedTransport&, const json& message)>;
  explicit ScriptedTransport(Responder responder) : responder_(std::move(responder)) {}

  // Parsing comes first and throws on broken text, so a message that ends up in sent_ is known to
  // have arrived whole.
  void send(const std::string& message) override {
    json parsed = json::parse(message);
    {
      std::lock_guard<std::mutex> lock(m_);
      // The check and the recording share one lock, so nothing is recorded once close() has run.
      if (closed_) throw BrowserClosedError();
      sent_.push_back(parsed);
    }
    // The lock is released before this call because responders call push(), which takes m_ again,
    // and std::mutex can't be locked twice by one thread. Responders can therefore run on several
    // threads at once and must guard their own state.
    if (responder_) responder_(*this, parsed);
  }
  // Blocks until there is a message or the channel is closed. Messages queued before the close are
  // still handed out; nullopt comes once the queue is empty and tells the reader to stop.
  std::optional<std::string> receive() override {
    std::unique_lock<std::mutex> lock(m_);
    cv_.wait(lock, [&] { return !inbox_.empty() || closed_; });
    if (inbox_.empty()) return std::nullopt;
    std::string next = std::move(inbox_.front());
    inbox_.pop_front();
    return next;
  }
  // The flag changes under the lock, so a reader between its check and its wait can't miss the
  // wake-up.
  void close() override {
    std::lock_guard<std::mutex> lock(m_);
    closed_ = true;
    cv_.notify_all();
  }
  void push(const json& message) {
    std::lock_guard<std::mutex> lock(m_);
    inbox_.push_back(message.dump());
    cv_.notify_all();
  }
  // The id pairs the reply with its call, and the session is copied when the request has one.
  // Browser-level calls carry no session, and neither do their replies.
  void reply(const json& request, const json& result) {
    json message = {{"id", request["id"]}, {"result", result}};
    if (request.contains("sessionId")) message["sessionId"] = request["sessionId"];
    push(message);
  }
  // Returns a copy, since other threads may be adding to the list while the test looks at it.
  std::vector<json> sent() {
    std::lock_guard<std::mutex> lock(m_);
    return sent_;
  }

 private:
  Responder responder_;
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::string> inbox_;
  std::vector<json> sent_;
  bool closed_ = false;
};

// Calls take a point in time, not a duration. The default of five seconds makes a lost reply fail
// the test instead of hanging it.
Clock::time_point soon(std::chrono::milliseconds d = 5s) { return Clock::now() + d; }

TEST(ProtocolClient, RoutesRepliesAndEventsBySession) {
  std::mutex held_m;
  std::vector<json> held;
  // The connection takes ownership further down; the raw pointer is kept to inspect the transport
  // and is valid as long as the connection lives.
  auto* transport = new ScriptedTransport([&](ScriptedTransport& t, const json& message) {
    // Hold the first call; answer the second, then the first: replies go by id, not by order.
    std::lock_guard<std::mutex> lock(held_m);
    held.push_back(message);
    if (held.size() == 2) {
      // Queued ahead of both replies, the event is read before either call can return, which is
      // why the check at the end doesn't wait for it.
      t.push({{"method", "Page.loadEventFired"}, {"sessionId", "B"}, {"params", {{"n", 1}}}});
      // Each answer names the session of its own request, so a reply handed to the wrong caller
      // shows up as A holding "B" or the reverse.
      t.reply(held[1], {{"who", held[1]["sessionId"]}});
      t.reply(held[0], {{"who", held[0]["sessionId"]}});
    }
  });
  Connection connection{std::unique_ptr<Transport>(transport)};
  std::mutex events_m;
  std::vector<std::pair<std::string, std::string>> events;
  // Set before start(), so that no event can arrive while there is no handler.
  connection.set_event_handler([&](const std::string& session, const std::string& method, const json&) {
    std::lock_guard<std::mutex> lock(events_m);
    events.emplace_back(session, method);
  });
  connection.start();

  json first;
  std::thread a([&] { first = connection.call("A", "Runtime.evaluate", json::object(), soon()); });
  EXPECT_TRUE(korv::test::wait_until([&] { return !transport->sent().empty(); }));
  // This second message makes the responder release both answers. Until it goes out, thread a
  // stays blocked.
  json second = connection.call("B", "Runtime.evaluate", json::object(), soon());
  // The join comes before first is read, as that variable is written by the other thread.
  a.join();
  EXPECT_EQ(first["who"], "A");
  EXPECT_EQ(second["who"], "B");
  std::lock_guard<std::mutex> lock(events_m);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], std::make_pair(std::string("B"), std::string("Page.loadEventFired")));
}

TEST(ProtocolClient, PendingCallsFailWhenTheBrowserGoesAway) {
  auto* transport = new ScriptedTransport(nullptr);  // never answers
  Connection connection{std::unique_ptr<Transport>(transport)};
  std::atomic<bool> close_seen{false};
  connection.set_close_handler([&] { close_seen = true; });
  connection.start();

  // Sized up front, so each thread writes to a slot of its own and the vector never moves under
  // them.
  std::vector<std::string> failures(3);
  std::vector<std::thread> callers;
  for (int i = 0; i < 3; ++i) {
    callers.emplace_back([&, i] {
      try {
        // Covers one browser-level call and the sessions S1 and S2. The 30 second deadline keeps a
        // timeout from being what ends them; an exception other than the one caught here would
        // escape the thread and end the program.
        connection.call(i == 0 ? "" : "S" + std::to_string(i), "Page.navigate", json::object(), soon(30s));
      } catch (const BrowserClosedError& e) {
        failures[i] = e.what();
      }
    });
  }
  // All three messages must be out before the close, or a late caller would be refused by send()
  // and would not be tested as a pending call.
  EXPECT_TRUE(korv::test::wait_until([&] { return transport->sent().size() >= 3; }));
  transport->close();  // the browser's end of the channel
  for (auto& c : callers) c.join();
  for (const auto& text : failures) EXPECT_NE(text.find(kClosedText), std::string::npos) << text;
  // Pending calls are failed before the close handler runs on the reading thread, so the
  // callers may return first.
  EXPECT_TRUE(korv::test::wait_until([&] { return close_seen.load(); }));
  // A call made after the close must fail too, though there is no reader left to answer it.
  EXPECT_THROW(connection.call("", "Browser.getVersion", json::object(), soon()), BrowserClosedError);
}

TEST(ProtocolClient, EndedSessionFailsOnlyItsOwnCalls) {
  auto* transport = new ScriptedTransport([](ScriptedTransport& t, const json& message) {
    // Calls on the session "gone" get no answer, so they can end just by the session ending or by
    // their deadline.
    if (message.value("sessionId", "") == "keep") t.reply(message, {{"ok", true}});
  });
  Connection connection{std::unique_ptr<Transport>(transport)};
  connection.start();
  std::string failure;
  std::thread gone([&] {
    try {
      connection.call("gone", "Runtime.evaluate", json::object(), soon(30s));
    } catch (const BrowserClosedError& e) {
      failure = e.what();
    }
  });
  EXPECT_TRUE(korv::test::wait_until([&] { return !transport->sent().empty(); }));
  connection.end_session("gone");
  gone.join();
  EXPECT_NE(failure.find(kClosedText), std::string::npos);
  // The connection itself stays usable; ending one session must not disturb another.
  EXPECT_EQ(connection.call("keep", "Runtime.evaluate", json::object(), soon())["ok"], true);
  // The ended session is remembered. Had the call been let through, it would have run into its
  // five second deadline with a different error.
  EXPECT_THROW(connection.call("gone", "Runtime.evaluate", json::object(), soon()), BrowserClosedError);
}

TEST(ProtocolClient, TwoThreadsShareOneConnection) {
  auto* transport = new ScriptedTransport([](ScriptedTransport& t, const json& message) {
    t.reply(message, {{"echo", message["params"]["n"]}});
  });
  Connection connection{std::unique_ptr<Transport>(transport)};
  connection.start();
  std::atomic<int> mismatches{0};
  // The bases keep the two ranges apart, 0 to 299 and 100000 to 100299, so a reply that reached
  // the wrong thread can't match by chance.
  auto worker = [&](int base) {
    for (int i = 0; i < 300; ++i) {
      json r = connection.call("S", "Echo", {{"n", base + i}}, soon());
      if (r["echo"] != base + i) ++mismatches;
    }
  };
  std::thread one(worker, 0), two(worker, 100000);
  one.join();
  two.join();
  EXPECT_EQ(mismatches, 0);
  // Each message went out whole: every one of them parsed.
  EXPECT_EQ(transport->sent().size(), 600u);
}

TEST(ProtocolClient, ErrorsAndDeadlines) {
  auto* transport = new ScriptedTransport([](ScriptedTransport& t, const json& message) {
    std::string method = message["method"];
    // A default json is null, which here means "no answer": a method matching neither name leaves
    // it so and nothing is pushed.
    json error;
    if (method == "Bad") error = {{"code", -32000}, {"message", "No node with given id found"}};
    if (method == "Gone") error = {{"code", -32001}, {"message", "Session with given id not found."}};
    if (!error.is_null()) t.push({{"id", message["id"]}, {"error", error}});
    // "Slow" is never answered.
  });
  Connection connection{std::unique_ptr<Transport>(transport)};
  connection.start();
  // The closed-browser error is caught ahead of the general one, which would otherwise take it too
  // and hide the difference.
  try {
    connection.call("S", "Bad", json::object(), soon());
    FAIL();
  } catch (const BrowserClosedError&) {
    FAIL() << "a protocol error is not a closed browser";
  } catch (const BrowserError& e) {
    EXPECT_NE(std::string(e.what()).find("No node with given id found"), std::string::npos);
  }
  // An unknown session is reported like a closed browser, unlike the unknown node above, which
  // stays an ordinary protocol error.
  EXPECT_THROW(connection.call("S", "Gone", json::object(), soon()), BrowserClosedError);
  EXPECT_THROW(connection.call("S", "Slow", json::object(), soon(50ms)), AutomationTimeoutError);
}

TEST(RetrySchedule, QuickFirstThenSteady) {
  // Pairs of attempt number and the wait before it in milliseconds. The first try is immediate,
  // and from attempt 4 on the wait stays at 500. Summed up, the waits before attempt 4 come to 0 +
  // 20 + 100 + 100 + 500 = 720 ms.
  const std::pair<std::size_t, int> table[] = {{0, 0}, {1, 20}, {2, 100}, {3, 100}, {4, 500}, {9, 500}};
  for (auto [attempt, ms] : table) {
    EXPECT_EQ(RetrySchedule::delay_before(attempt).count(), ms) << "attempt " << attempt;
  }
}

// A one-page browser whose element answers the pointer checks from a script of states.
struct FakePage {
  // Guards the answers and counters below, because respond() runs on whichever thread sends, while
  // a test may read them from another.
  std::mutex m;
  // Needs at least one entry, as the last index is computed as size - 1. With four entries, the
  // fifth check (prepares = 4) takes min(4, 3) = 3 and repeats the last one.
  std::vector<json> prepare_answers;  // consumed one per check; the last one repeats
  std::string blocker;                // hit test answer
  int prepares = 0;
  int clicks = 0;

  // Answers by method name. Whatever is not handled specially falls through to an empty result, so
  // that no set-up call is left waiting for its deadline.
  void respond(ScriptedTransport& t, const json& message) {
    std::string method = message["method"];
    const json& params = message["params"];
    // Just the browser-level request announces the page. The same method sent on a session gets
    // the empty answer, otherwise every such request would attach the page again.
    if (method == "Target.setAutoAttach" && !message.contains("sessionId")) {
      t.reply(message, json::object());
      t.push({{"method", "Target.attachedToTarget"},
              {"params",
               {{"sessionId", "P"},
                {"targetInfo", {{"targetId", "T"}, {"type", "page"}, {"url", "about:blank"}}},
                {"waitingForDebugger", true}}}});
      return;
    }
    // The frame id "F" returned here must match the frameId in the execution context event below,
    // which ties the context to this frame.
    if (method == "Page.getFrameTree") {
      t.reply(message, {{"frameTree", {{"frame", {{"id", "F"}, {"loaderId", "L"}, {"url", "http://x/"}}}}}});
      return;
    }
    if (method == "Runtime.enable") {
      // Pushed before the reply, so the default context has been read by the time the
      // Runtime.enable call returns.
      t.push({{"method", "Runtime.executionContextCreated"},
              {"sessionId", "P"},
              {"params", {{"context", {{"id", 7}, {"auxData", {{"frameId", "F"}, {"isDefault", true}}}}}}}});
      t.reply(message, json::object());
      return;
    }
    if (method == "Runtime.callFunctionOn") {
      std::string source = params["functionDeclaration"];
      std::lock_guard<std::mutex> lock(m);
      // Page functions are told apart by a piece of their source text. Changing these pieces in
      // the page scripts means changing them here, or the call drops into the "undefined" branch
      // and the test scripts no longer apply.
      if (source.find("korvResolve(parts)[0]") != std::string::npos) {
        t.reply(message, {{"result", {{"type", "object"}, {"objectId", "E1"}}}});
      } else if (source.find("checkEnabled") != std::string::npos) {
        json answer = prepare_answers[std::min<std::size_t>(prepares, prepare_answers.size() - 1)];
        ++prepares;
        t.reply(message, {{"result", {{"type", "object"}, {"value", answer}}}});
      } else if (source.find("elementFromPoint") != std::string::npos) {
        // The hit test runs once the element has passed its checks. A text that names a cover
        // stops the click and ends up in the timeout message.
        t.reply(message, {{"result", {{"type", "string"}, {"value", blocker}}}});
      } else {
        t.reply(message, {{"result", {{"type", "undefined"}}}});
      }
      return;
    }
    if (method == "Input.dispatchMouseEvent") {
      std::lock_guard<std::mutex> lock(m);
      // One click can send several mouse events, so counting presses alone gives one per click.
      if (params["type"] == "mousePressed") ++clicks;
    }
    t.reply(message, json::object());
  }
};

std::shared_ptr<detail::ContextCore> scripted_context(FakePage& page) {
  auto core = std::make_shared<detail::ContextCore>();
  core->options.accept_downloads = false;
  // The transport holds a reference to the page, so the FakePage must outlive the returned core.
  // The tests get this by declaring it first.
  core->connection = std::make_unique<Connection>(std::make_unique<ScriptedTransport>(
      [&page](ScriptedTransport& t, const json& message) { page.respond(t, message); }));
  // Runs the whole attach exchange against respond(); when it returns, the announced page is in
  // page_order, where the tests pick it up.
  core->start(soon());
  return core;
}

TEST(LocatorRetries, ClickWaitsUntilTheChecksPass) {
  FakePage fake;
  json not_visible = {{"ok", false}, {"reason", "element is not visible"}};
  json not_stable = {{"ok", false}, {"reason", "element is not stable"}};
  // Two "not visible", one "not stable", then a pass: four checks, and the mouse must stay still
  // until the fourth.
  fake.prepare_answers = {not_visible, not_visible, not_stable, {{"ok", true}, {"x", 10}, {"y", 20}}};
  auto core = scripted_context(fake);
  ASSERT_EQ(core->page_order.size(), 1u);
  Page page = detail::ContextCore::make_page(core->page_order[0]);
  page.locator("#go").click(10s);
  EXPECT_EQ(fake.prepares, 4);
  EXPECT_EQ(fake.clicks, 1);
}

TEST(LocatorRetries, CoveredTargetTimesOutNamingTheCover) {
  FakePage fake;
  // The element passes its checks every time, as the single entry repeats; it is the hit test that
  // refuses each round.
  fake.prepare_answers = {{{"ok", true}, {"x", 10}, {"y", 20}}};
  fake.blocker = "<div id=\"cover\"> intercepts pointer events";
  auto core = scripted_context(fake);
  Page page = detail::ContextCore::make_page(core->page_order[0]);
  try {
    page.locator("#go").click(400ms);
    FAIL() << "the click went through a cover";
  } catch (const AutomationTimeoutError& e) {
    std::string text = e.what();
    EXPECT_NE(text.find("<div id=\"cover\"> intercepts pointer events"), std::string::npos) << text;
  }
  // The bound is loose because the number of rounds that fit into 400 ms depends on timing.
  EXPECT_GE(fake.prepares, 2);  // retried, never clicked
  EXPECT_EQ(fake.clicks, 0);
}

TEST(LocatorRetries, BrowserGoneEndsTheWaitAtOnce) {
  FakePage fake;
  fake.prepare_answers = {{{"ok", false}, {"reason", "element is not visible"}}};
  auto core = scripted_context(fake);
  Page page = detail::ContextCore::make_page(core->page_order[0]);
  std::thread closer([&] {
    // Two checks prove that the click is already in its retry loop, so the close interrupts a
    // running wait and not the first attempt.
    EXPECT_TRUE(korv::test::wait_until([&] {
      std::lock_guard<std::mutex> lock(fake.m);
      return fake.prepares >= 2;
    }));
    core->connection->close();
  });
  // The check never passes, so the click can end in two ways: the closed connection or the 30
  // second deadline, which would raise a different error.
  EXPECT_THROW(page.locator("#go").click(30s), BrowserClosedError);
  closer.join();
  // The failed call returns as soon as the connection drops; the page learns of it from the
  // connection's own close handling, which may finish a moment later.
  EXPECT_TRUE(korv::test::wait_until([&] { return page.is_closed(); }));
}

}  // namespace
}  // namespace korv::browser
