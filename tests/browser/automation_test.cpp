// End to end against headless chromium: one browser for the whole group of cases, pages served
// by a local HTTP server on 127.0.0.1, and a second host name mapped onto it for a cross-site
// frame.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "support/fake_server.h"
#include "browser/browser.h"
#include "support/browser_env.h"
#include "support/child_run.h"

namespace korv::browser {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

const char* kFrameHost = "frames.korv.test";

// The title is "t" on each page built here. Tests rely on it: a title that is still "t" means no
// click handler has changed it yet.
std::string page_html(const std::string& body) {
  return "<!doctype html><html><head><meta charset=utf-8><title>t</title></head><body>" + body +
         "</body></html>";
}

// The page's first frame that passes `wanted`, once its document has loaded: a frame is listed
// as soon as it navigates, before its document is parsed.
std::optional<Frame> loaded_frame(const Page& page, const std::function<bool(const Frame&)>& wanted) {
  // Stays empty when no wanted frame finishes loading in time, so callers assert on the result
  // before using it.
  std::optional<Frame> found;
  // The return value is not needed, since `found` already carries the outcome.
  korv::test::wait_until([&] {
    // The frames are listed anew on each round, because the wanted one may not be there on the
    // first.
    for (const Frame& frame : page.frames()) {
      if (!wanted(frame)) continue;
      try {
        // "loading" and "interactive" leave `found` empty, and the search goes on with the next
        // frame.
        if (frame.evaluate("() => document.readyState") == "complete") found = frame;
      } catch (const BrowserError&) {
        // Its document is being replaced: asked again on the next round.
      }
      if (found) return true;
    }
    return false;
  });
  return found;
}

// Shares one server and one browser between its tests; each test opens its own page and closes it
// at the end. Whatever is set on the context itself, such as an init script, stays in force for
// the tests that follow.
class Automation : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The process id keeps test runs that go on at the same time out of each other's profile.
    root_ = fs::temp_directory_path() / ("korv-automation-" + std::to_string(::getpid()));
    // Clears what an earlier process with the same id may have left, so the browser starts with a
    // new profile.
    ASSERT_TRUE(korv::test::remove_profile_folder(root_)) << root_;
    fs::create_directories(root_);
    // Sets port_, which url() needs before a test can open a page.
    serve();
    // The mapping has to be in place before the launch below, as the browser resolves the frame's
    // host name through it.
    korv::test::set_test_browser_env(std::string("MAP ") + kFrameHost + " 127.0.0.1");
    LaunchOptions options;
    options.user_data_dir = root_ / "profile";
    // The download test expects finished files in this folder.
    options.downloads_path = root_ / "profile" / "downloads";
    // The static pointer takes over ownership here, and TearDownTestSuite deletes it.
    context_ = Context::launch(options).release();
  }

  // The order matters: the browser goes first, while its server is still there, and the folder
  // last, because a running browser keeps its profile in it. A context that was never launched is
  // null, and deleting null does nothing.
  static void TearDownTestSuite() {
    delete context_;
    context_ = nullptr;
    delete server_;
    server_ = nullptr;
    EXPECT_TRUE(korv::test::remove_profile_folder(root_)) << root_;
  }

  static void serve() {
    server_ = new korv::test::FakeServer();
    auto& s = *server_;
    // The double space in "Beta  two" is deliberate: it shows the difference between raw and
    // rendered text. Only #a records its keys, so `keys` tells which element had the focus when a
    // key went down.
    s.on("GET", "/form", [](const korv::test::FakeRequest&) {
      return korv::test::FakeResponse::text(page_html(R"HTML(
        <input id=a><input id=b><textarea id=notes></textarea>
        <div id=editor contenteditable=true>old</div>
        <button id=go onclick="document.title='clicked'">Go</button>
        <button id=off disabled>Off</button>
        <input type=checkbox id=cb checked>
        <span id=attr data-k="v">attr</span>
        <div id=hidden style="display:none">hidden</div>
        <div id=hov onmouseover="this.dataset.over='yes'">hover me</div>
        <ul id=list><li class=item>Alpha one</li><li class=item>Beta  two</li><li class=item>Gamma three</li></ul>
        <ol><li class=item>Delta four</li></ol>
        <script>
          window.keys = [];
          document.getElementById('a').addEventListener('keydown', e => keys.push('a:' + e.key));
        </script>)HTML"), 200, "text/html");
    });
    // The button spans 20 to 140 across and 20 to 60 down, wholly under the 300 by 200 cover. The
    // span fills the cover, so the topmost element at the button's centre (80, 40) is the span and
    // not the cover itself.
    s.on("GET", "/overlay", [](const korv::test::FakeRequest&) {
      return korv::test::FakeResponse::text(page_html(R"HTML(
        <button id=target style="position:absolute;left:20px;top:20px;width:120px;height:40px"
                onclick="document.title='target'">Target</button>
        <div id=cover class=layer style="position:fixed;left:0;top:0;width:300px;height:200px;background:rgba(0,0,0,.2)">
          <span id=inside style="display:block;width:300px;height:200px"></span></div>)HTML"), 200, "text/html");
    });
    // A hover card drawn over the button in the frame after the pointer arrives on it.
    s.on("GET", "/hover-card", [](const korv::test::FakeRequest&) {
      // The card appears one animation frame after the first mouseover. Its own mousedown handler
      // sets the title to "card", so a press that comes too late can be told from one that reached
      // the button.
      return korv::test::FakeResponse::text(page_html(R"HTML(
        <button id=target style="position:absolute;left:20px;top:20px;width:120px;height:40px"
                onclick="document.title='target'">Target</button>
        <div id=card style="display:none;position:absolute;left:0;top:0;width:300px;height:200px;background:#eee"
             onmousedown="document.title='card'"></div>
        <script>
          document.getElementById('target').addEventListener('mouseover', () => requestAnimationFrame(() => {
            document.getElementById('card').style.display = 'block';
          }), {once: true});
        </script>)HTML"), 200, "text/html");
    });
    // The page reports what it received as name:size pairs joined by commas, so a test can check
    // both the names and the contents' length.
    s.on("GET", "/upload", [](const korv::test::FakeRequest&) {
      return korv::test::FakeResponse::text(page_html(R"HTML(
        <input type=file id=f multiple style="display:none"
               onchange="document.getElementById('out').textContent = Array.from(this.files).map(f => f.name + ':' + f.size).join(',')">
        <div id=out></div>)HTML"), 200, "text/html");
    });
    s.on("GET", "/download", [](const korv::test::FakeRequest&) {
      return korv::test::FakeResponse::text(page_html(R"HTML(<a id=dl href="/file.bin">get</a>)HTML"), 200, "text/html");
    });
    // The attachment header makes the browser save the answer instead of showing it, and its file
    // name takes the place of the "file.bin" in the address.
    s.on("GET", "/file.bin", [](const korv::test::FakeRequest&) {
      return korv::test::FakeResponse::text(std::string(100000, 'k'), 200, "application/octet-stream")
          .with_header("Content-Disposition", "attachment; filename=\"report.bin\"");
    });
    // The port is taken here: the server's threads must not read the suite's static.
    s.on("GET", "/framed", [port = s.port()](const korv::test::FakeRequest&) {
      // Same server and port as the outer page, but under the other host name, which is what makes
      // the frame cross-site.
      std::string src = std::string("http://") + kFrameHost + ":" + std::to_string(port) + "/inner";
      return korv::test::FakeResponse::text(page_html("<h1>outer</h1><iframe id=inner style='margin:40px;width:400px;height:200px' src='" +
                                src + "'></iframe>"), 200, "text/html");
    });
    // The button's margin and the iframe's own margin in /framed put the button at a different
    // place in the window than in the frame. A click has to add the frame's offset to land on it.
    s.on("GET", "/inner", [](const korv::test::FakeRequest&) {
      return korv::test::FakeResponse::text(page_html(R"HTML(<p id=msg>Hello from the inner frame</p>
        <button id=ib style="margin-top:60px" onclick="document.getElementById('msg').textContent='inner clicked'">in</button>)HTML"), 200, "text/html");
    });
    // alert and confirm both block the script, so the title changes only after both dialogs have
    // been answered: "yes" if the confirm was accepted, "no" if it was dismissed.
    s.on("GET", "/dialog", [](const korv::test::FakeRequest&) {
      return korv::test::FakeResponse::text(page_html(R"HTML(<button id=ask onclick="alert('hi there'); document.title = confirm('sure?') ? 'yes' : 'no'">ask</button>)HTML"), 200, "text/html");
    });
    port_ = s.port();
  }

  static std::string url(const std::string& path) {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

  // Returns once the navigation is done; the caller closes the page.
  Page fresh_page(const std::string& path) {
    Page page = context_->new_page();
    page.navigate(url(path));
    return page;
  }

  static fs::path root_;
  // A pointer, so that the server starts and stops with the suite and not with the program's
  // static objects. The same holds for context_.
  static korv::test::FakeServer* server_;
  static int port_;
  static Context* context_;
};

fs::path Automation::root_;
korv::test::FakeServer* Automation::server_ = nullptr;
int Automation::port_ = 0;
Context* Automation::context_ = nullptr;

TEST_F(Automation, LaunchGivesAFirstPageAndNewPagesCloseWithAnEvent) {
  ASSERT_FALSE(context_->pages().empty());
  EXPECT_GT(context_->pid(), 0);
  // Compared as a difference, since the browser already has its first page and the total is not
  // fixed.
  std::size_t before = context_->pages().size();
  Page page = context_->new_page();
  EXPECT_EQ(context_->pages().size(), before + 1);
  std::atomic<bool> closed{false};
  // Registered before close(), or the event could pass unseen. The flag is atomic because the
  // callback may run on another thread.
  page.on_close([&] { closed = true; });
  page.close();
  EXPECT_TRUE(page.is_closed());
  EXPECT_EQ(context_->pages().size(), before);
  // The event may arrive after close() has returned, so it is waited for and not checked at once.
  EXPECT_TRUE(korv::test::wait_until([&] { return closed.load(); }));
  try {
    page.evaluate("() => 1");
    // Reached only if evaluate() returns; without it a call that wrongly succeeds would pass
    // unnoticed.
    FAIL() << "a closed page answered";
  } catch (const BrowserClosedError& e) {
    EXPECT_NE(std::string(e.what()).find(kClosedText), std::string::npos);
  }
}

TEST_F(Automation, CrashedPageIsReportedAndItsCallsFail) {
  Page page = context_->new_page();
  std::atomic<bool> crashed{false};
  page.on_crash([&] { crashed = true; });
  // This address makes chromium crash the page's renderer on purpose, so the navigation cannot
  // finish and has to end in an error.
  EXPECT_THROW(page.navigate("chrome://crash", 10s), BrowserError);
  EXPECT_TRUE(korv::test::wait_until([&] { return crashed.load(); }));
  EXPECT_TRUE(page.is_crashed());
  try {
    page.evaluate("() => 1");
    FAIL() << "a crashed page answered";
  } catch (const BrowserError& e) {
    EXPECT_NE(std::string(e.what()).find("Target crashed"), std::string::npos) << e.what();
  }
  // Closing has to work for a crashed page too.
  page.close();
}

TEST_F(Automation, NavigationEvaluationAndPageCaptures) {
  Page page = fresh_page("/form");
  EXPECT_EQ(page.url(), url("/form"));
  // Values are arguments, never script text: quotes and a closing script tag arrive unchanged.
  std::string tricky = "it's \"quoted\" </script> ${x} \\ 中文";
  // The array holds the arguments, one entry for each parameter, so a single string still needs an
  // array around it.
  EXPECT_EQ(page.evaluate("(s) => s", json::array({tricky})), tricky);
  // The first argument arrives as the object {x: 2} and the second as 3, hence 2 + 3 = 5.
  EXPECT_EQ(page.evaluate("(a, b) => a.x + b", json::array({{{"x", 2}}, 3})), 5);
  // The function returns a promise; evaluate() waits for it and gives its value.
  EXPECT_EQ(page.evaluate("async () => { await new Promise(r => setTimeout(r, 10)); return [1, 'two']; }"),
            json::array({1, "two"}));
  EXPECT_THROW(page.evaluate("() => { throw new Error('boom'); }"), BrowserError);
  // A lone surrogate in page text still gives an answer (with U+FFFD in its place).
  EXPECT_EQ(page.evaluate("() => 'a' + String.fromCharCode(0xD800) + 'b'"), "a\xEF\xBF\xBD" "b");
  EXPECT_NE(page.content().find("<!DOCTYPE html>"), std::string::npos);
  EXPECT_NE(page.text().find("Alpha one"), std::string::npos);
  // A reload makes a new window object, so the marker's absence afterwards proves that the
  // document was really replaced.
  page.evaluate("() => { window.marker = 1; }");
  page.reload();
  EXPECT_TRUE(page.evaluate("() => window.marker === undefined").get<bool>());
  std::string png = page.screenshot_png();
  // A PNG file starts with an 8-byte signature whose second to fourth bytes are the letters "PNG".
  ASSERT_GT(png.size(), 8u);
  EXPECT_EQ(png.substr(1, 3), "PNG");
  page.bring_to_front();
  page.close();
}

TEST_F(Automation, LocatorsFindCountAndReadElements) {
  Page page = fresh_page("/form");
  // One selector with the number of elements it must match and the raw text of the first. In the
  // fourth case the first part matches the three items of the ul, which all contain an "a", and
  // "ol li" adds the fourth. In the fifth the text filter applies to the list, so all three of its
  // items count.
  struct Case {
    std::string selector;
    int count;
    std::string first_text;
  } cases[] = {
      {".item", 4, "Alpha one"},
      {"li:has-text('beta two')", 1, "Beta  two"},  // case and white space do not matter
      {"li:has-text(\"GAMMA\")", 1, "Gamma three"},
      {"ul li:has-text('a'), ol li", 4, "Alpha one"},
      {"#list:has-text('beta') > li.item", 3, "Alpha one"},
      {"li:has-text('nothing like this')", 0, ""},
  };
  for (const auto& c : cases) {
    Locator locator = page.locator(c.selector);
    EXPECT_EQ(locator.count(), c.count) << c.selector;
    // With no match there is no first element to read.
    if (c.count > 0) {
      EXPECT_EQ(locator.first().text_content(), c.first_text) << c.selector;
    }
  }
  Locator items = page.locator(".item");
  EXPECT_EQ(items.last().inner_text(), "Delta four");
  // inner_text() gives the text as rendered, where the two spaces collapse into one;
  // text_content() above keeps both.
  EXPECT_EQ(items.nth(1).inner_text(), "Beta two");
  // A negative index counts from the end: -2 of four items is the third.
  EXPECT_EQ(items.nth(-2).inner_text(), "Gamma three");
  // The second selector searches only inside the first one's element, so the same item is found
  // under #list and not under the ol.
  EXPECT_EQ(page.locator("#list").locator("li:has-text('gamma')").count(), 1);
  EXPECT_EQ(page.locator("ol").locator("li:has-text('gamma')").count(), 0);
  EXPECT_EQ(items.all().size(), 4u);
  // The markup is the browser's own serialisation, so the attribute has quotes although the page's
  // source has none.
  EXPECT_EQ(page.locator("#list").inner_html().substr(0, 16), "<li class=\"item\"");

  EXPECT_TRUE(page.locator("#go").is_visible());
  EXPECT_FALSE(page.locator("#hidden").is_visible());
  // A missing element reads as not visible at once; it is neither waited for nor an error.
  EXPECT_FALSE(page.locator("#missing").is_visible());
  EXPECT_FALSE(page.locator("#off").is_enabled());
  EXPECT_TRUE(page.locator("#off").is_disabled());
  EXPECT_TRUE(page.locator("#go").is_enabled());
  EXPECT_TRUE(page.locator("#cb").is_checked());
  EXPECT_EQ(page.locator("#attr").get_attribute("data-k"), std::optional<std::string>("v"));
  EXPECT_EQ(page.locator("#attr").get_attribute("data-none"), std::nullopt);
  // A span has no input value, which is an error of its own kind and not a missing element.
  EXPECT_THROW(page.locator("#attr").input_value(2s), BrowserError);
  // Reading text waits for the element to appear, so the short limit keeps the test quick.
  EXPECT_THROW(page.locator("#missing").inner_text(300ms), AutomationTimeoutError);
  EXPECT_THROW(page.locator("li:has-text('x'").count(), BrowserError);  // malformed
  // The function gets the list of matched elements first, then the entries of the array.
  EXPECT_EQ(page.locator(".item").evaluate_all("(els, sep) => els.map(e => e.textContent).join(sep)",
                                               json::array({"|"})),
            "Alpha one|Beta  two|Gamma three|Delta four");
  EXPECT_EQ(page.locator("#attr").evaluate("(el, k) => el.dataset[k]", json::array({"k"})), "v");
  page.close();
}

TEST_F(Automation, ClickFillPressAndHover) {
  Page page = fresh_page("/form");
  page.locator("#go").click();
  EXPECT_EQ(page.evaluate("() => document.title"), "clicked");

  page.locator("#a").fill("first value");
  EXPECT_EQ(page.locator("#a").input_value(), "first value");
  // The second fill shows that the earlier text is replaced and not added to.
  page.locator("#a").fill("replaced");
  EXPECT_EQ(page.locator("#a").input_value(), "replaced");
  // Inserted as one edit: a line break never acts as an Enter press.
  page.locator("#notes").fill("line one\nline two");
  EXPECT_EQ(page.locator("#notes").input_value(), "line one\nline two");
  page.locator("#editor").fill("新的正文");
  EXPECT_EQ(page.locator("#editor").inner_text(), "新的正文");
  // A checkbox takes no text.
  EXPECT_THROW(page.locator("#cb").fill("x", 2s), BrowserError);

  // Enter comes before Tab because Tab moves the focus on to #b.
  page.locator("#a").press("Enter");
  page.locator("#a").press("Tab");
  EXPECT_EQ(page.evaluate("() => document.activeElement.id"), "b");
  // Exactly two entries: the fills of #a above sent no keydown of their own.
  EXPECT_EQ(page.evaluate("() => keys"), json::array({"a:Enter", "a:Tab"}));

  page.locator("#hov").hover();
  EXPECT_EQ(page.locator("#hov").get_attribute("data-over"), std::optional<std::string>("yes"));

  try {
    // The click keeps waiting for the button to become enabled, so it ends in a timeout whose text
    // must give the reason.
    page.locator("#off").click(500ms);
    FAIL() << "clicked a disabled button";
  } catch (const AutomationTimeoutError& e) {
    EXPECT_NE(std::string(e.what()).find("not enabled"), std::string::npos) << e.what();
  }
  page.close();
}

TEST_F(Automation, CoveredTargetIsRefusedNamingTheCover) {
  Page page = fresh_page("/overlay");
  try {
    page.locator("#target").click(3s);
    FAIL() << "the click went through the cover";
  } catch (const AutomationTimeoutError& e) {
    std::string text = e.what();
    EXPECT_NE(text.find("intercepts pointer events"), std::string::npos) << text;
    // The message must name the cover as well as the span inside it, which is the element actually
    // hit.
    EXPECT_NE(text.find("<div id=\"cover\""), std::string::npos) << text;
    EXPECT_NE(text.find("<span id=\"inside\""), std::string::npos) << text;
  }
  EXPECT_EQ(page.evaluate("() => document.title"), "t");
  // In-page clicks need no pointer; once the cover is gone the real click goes through.
  page.locator("#target").dom_click();
  EXPECT_EQ(page.evaluate("() => document.title"), "target");
  // The title goes back to "t", so that "target" below can only come from the real click and not
  // from the in-page one.
  page.evaluate("() => { document.title = 't'; document.getElementById('cover').style.display = 'none'; }");
  page.locator("#target").click();
  EXPECT_EQ(page.evaluate("() => document.title"), "target");
  page.close();
}

TEST_F(Automation, AClickPressesBeforeThePageAnswersThePointersArrival) {
  // The press follows the move before the next frame, so it lands on the element that was
  // checked, not on what the page draws once the pointer is over it.
  Page page = fresh_page("/hover-card");
  page.locator("#target").click();
  EXPECT_EQ(page.evaluate("() => document.title"), "target");
  // Proves that the card did appear; without this the test would also pass if the page never
  // reacted to the pointer.
  EXPECT_TRUE(korv::test::wait_until([&] { return page.locator("#card").is_visible(); }));
  page.close();
}

TEST_F(Automation, FilesGoToAHiddenFileInput) {
  Page page = fresh_page("/upload");
  fs::path one = root_ / "one.png", two = root_ / "two.txt";
  // The temporary stream closes at the end of the statement, so the bytes are on disk before the
  // file is handed over. These 5 bytes and the 3 below are the sizes expected from the page.
  std::ofstream(one) << "12345";
  std::ofstream(two) << "abc";
  page.locator("#f").set_input_files({one, two});
  EXPECT_EQ(page.locator("#out").inner_text(), "one.png:5,two.txt:3");
  // A div is no file input, and on the next line a path that does not exist is refused.
  EXPECT_THROW(page.locator("#out").set_input_files({one}, 2s), BrowserError);
  EXPECT_THROW(page.locator("#f").set_input_files({root_ / "missing.png"}), BrowserError);
  page.close();
}

TEST_F(Automation, DownloadIsSavedIntoTheDownloadsFolder) {
  Page page = fresh_page("/download");
  std::mutex m;
  std::vector<std::string> seen;
  // Registered before the click so that the event is not missed. The callback may run on another
  // thread, hence the mutex around `seen`.
  page.on_download([&](const Download& d) {
    std::lock_guard<std::mutex> lock(m);
    seen.push_back(d.suggested_filename());
  });
  page.locator("#dl").click();
  std::optional<Download> download = context_->wait_for_download(20s);
  ASSERT_TRUE(download);
  EXPECT_EQ(download->suggested_filename(), "report.bin");
  ASSERT_TRUE(download->page());
  EXPECT_TRUE(*download->page() == page);
  EXPECT_EQ(download->wait_for_finish(), DownloadState::completed);
  // The system's temporary folder may be a symbolic link, so the expected path is resolved before
  // the comparison.
  EXPECT_EQ(download->path().parent_path(), fs::canonical(root_ / "profile" / "downloads"));
  // Nothing here creates the "saved" folder, so save_as() has to do it.
  fs::path target = root_ / "profile" / "downloads" / "saved" / "report.bin";
  download->save_as(target);
  EXPECT_EQ(fs::file_size(target), 100000u);
  // After save_as() the download reports its new place.
  EXPECT_EQ(download->path(), target);
  // The lock is taken inside the predicate and released between rounds, so the callback can get in
  // to add its entry.
  korv::test::wait_until([&] {
    std::lock_guard<std::mutex> lock(m);
    return !seen.empty();
  });
  std::lock_guard<std::mutex> lock(m);
  // Compares the whole list, so a second event for the same download would fail too.
  EXPECT_EQ(seen, std::vector<std::string>{"report.bin"});
  page.close();
}

TEST_F(Automation, CrossSiteFrameTextAndClick) {
  Page page = fresh_page("/framed");
  // rfind with position 0 matches only at the start of the address, so the host name elsewhere in
  // it would not count.
  std::optional<Frame> inner = loaded_frame(
      page, [](const Frame& frame) { return frame.url().rfind(std::string("http://") + kFrameHost, 0) == 0; });
  ASSERT_TRUE(inner) << "the cross-site frame never showed up";
  EXPECT_TRUE(page.frames().front().is_main());
  EXPECT_FALSE(inner->is_main());
  EXPECT_EQ(inner->locator("#msg").inner_text(), "Hello from the inner frame");
  EXPECT_NE(inner->text().find("Hello from the inner frame"), std::string::npos);
  // The frame lives in another process; its cross-origin document is not the outer one's.
  EXPECT_EQ(page.locator("#msg").count(), 0);
  inner->locator("#ib").click();
  EXPECT_EQ(inner->locator("#msg").inner_text(), "inner clicked");
  page.close();
}

TEST_F(Automation, InitScriptsConsoleAndDialogs) {
  // Runs in each new document, frames included. A document has its own window, so the counter
  // reads 1 in each; 2 would mean that the script ran twice there.
  context_->add_init_script(
      "window.__korvInit = (window.__korvInit || 0) + 1; console.log('[init] ' + location.pathname);");
  // Opened after the script was added, with the console callback set before the first navigation,
  // so that no line is lost.
  Page page = context_->new_page();
  std::mutex m;
  std::vector<std::string> lines;
  page.on_console([&](const ConsoleMessage& message) {
    std::lock_guard<std::mutex> lock(m);
    lines.push_back(message.text);
  });
  page.navigate(url("/framed"));
  EXPECT_EQ(page.evaluate("() => window.__korvInit"), 1);
  std::optional<Frame> inner = loaded_frame(
      page, [](const Frame& frame) { return !frame.is_main() && frame.url().find("/inner") != std::string::npos; });
  ASSERT_TRUE(inner);
  EXPECT_EQ(inner->evaluate("() => window.__korvInit"), 1);

  page.navigate(url("/dialog"));
  page.locator("#ask").click();
  // The title leaves "t" only once both dialogs have been answered.
  korv::test::wait_until([&] { return page.evaluate("() => document.title") != "t"; });
  EXPECT_EQ(page.evaluate("() => document.title"), "no");  // the confirm was dismissed
  auto dialogs = page.dialogs();
  ASSERT_EQ(dialogs.size(), 2u);
  EXPECT_EQ(dialogs[0].type, "alert");
  EXPECT_EQ(dialogs[0].message, "hi there");
  EXPECT_EQ(dialogs[1].type, "confirm");

  // The page keeps its messages across navigations: the line from /framed is still there after the
  // move to /dialog.
  auto messages = page.console_messages();
  bool found = false;
  for (const auto& message : messages) found = found || message.text == "[init] /framed";
  EXPECT_TRUE(found);
  std::lock_guard<std::mutex> lock(m);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "[init] /dialog"), lines.end());
  page.close();
}

TEST_F(Automation, ThreadsShareOnePage) {
  Page page = fresh_page("/form");
  std::atomic<int> wrong{0};
  // The two threads use the ranges 0 to 39 and 1000 to 1039. Their doubled answers, 0 to 78 and
  // 2000 to 2078, never coincide, so a reply handed to the wrong thread is counted as wrong.
  auto work = [&](int base) {
    for (int i = 0; i < 40; ++i) {
      if (page.evaluate("(n) => n * 2", json::array({base + i})) != (base + i) * 2) ++wrong;
      if (page.locator(".item").count() != 4) ++wrong;
    }
  };
  std::thread one(work, 0), two(work, 1000);
  // Both threads must end before the page is closed, and before `wrong` is read for the final
  // result.
  one.join();
  two.join();
  EXPECT_EQ(wrong, 0);
  page.close();
}

}  // namespace
}  // namespace korv::browser
