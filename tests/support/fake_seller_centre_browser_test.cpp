// The fake seller centre itself: its certificate, its refusals, the journal its pages keep, the
// cross-site frame, the operator's actions and the program of its own.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "browser/browser.h"
#include "platform/proc.h"
#include "publication/executor/flow_file.h"
#include "platform/process.h"
#include "support/browser_env.h"
#include "support/child_run.h"
#include "support/fake_seller_centre.h"
#include "support/files.h"
#include "support/http_client.h"
#include "support/temp_dir.h"

namespace korv::test {
namespace {

using nlohmann::json;

// The suite shares one fake server and one browser, because starting them per test would be slow,
// so tests stay apart through SetUp, which empties the server, and TearDown, which closes the
// pages. A test that changes browser-wide state, or ends the browser, needs a browser of its own.
class FakeSellerCentreTest : public ::testing::Test {
 protected:
  // The order matters: the server picks its port first, set_browser_env then publishes the host
  // mappings and key pin built from that port, and the browser that starts last takes them up. A
  // browser started earlier would not reach the fake under the seller host names.
  static void SetUpTestSuite() {
    seller_ = new FakeSellerCentre();
    seller_->set_browser_env();
    browser_ = new TestBrowser("korv-seller-profile");
    // This pointer is borrowed from browser_, which owns the context; it must not be deleted, nor
    // used once browser_ is gone.
    context_ = &browser_->context();
  }

  // Teardown runs backwards: the borrowed pointer is cleared, the browser ends while its server
  // still answers, and the server goes last.
  static void TearDownTestSuite() {
    context_ = nullptr;
    delete browser_;
    delete seller_;
  }

  // Defaults, an empty model and an empty journal before each test are what let the tests compare
  // the whole action list and use exact entry counts.
  void SetUp() override { seller_->reset(); }

  // A page left open would go on polling the server and could take a control action sent by the
  // next test. A test that expects control to fail for want of an open page depends on this as
  // well. Closing can fail for a page that has already gone, so BrowserError is swallowed and the
  // loop goes on to the remaining pages.
  void TearDown() override {
    for (auto& page : context_->pages()) {
      try {
        page.close();
      } catch (const browser::BrowserError&) {
      }
    }
  }

  // Navigation alone is not enough: the page's script sets data-fake-ready on the body, and the
  // helper waits for that before handing the page over. The check is an EXPECT because ASSERT
  // cannot be used in a function that returns a value, so a page that never gets ready is still
  // returned and the test continues with a recorded failure.
  browser::Page open(const std::string& url) {
    auto page = context_->new_page();
    page.navigate(url);
    EXPECT_TRUE(wait_until([&] { return page.locator("body[data-fake-ready='true']").count() == 1; }));
    return page;
  }

  // A small "video" whose id the fake derives from its bytes.
  std::filesystem::path video_file(const std::string& name, const std::string& bytes) {
    // The id depends on the bytes and not on the name, so two files in one test need different
    // bytes if they are to count as different videos.
    const auto path = files_ / name;
    write_file(path, bytes);
    return path;
  }

  // Looks once, without waiting for the text to appear: it goes through the matches, skips the
  // hidden ones and searches the rendered text for a substring. Where the page changes later,
  // callers wrap it in wait_until. A hidden element that holds the text gives false, which is what
  // separates a closed dialog from an open one.
  static bool has_text(const browser::Page& page, const std::string& selector, const std::string& text) {
    for (const auto& match : page.locator(selector).all()) {
      if (match.is_visible() && match.inner_text(std::chrono::seconds(2)).find(text) != std::string::npos) return true;
    }
    return false;
  }

  // Checks the fields that entries share whatever their action. Each check prints the whole entry
  // on failure, since the loop that calls this gives no other hint about which entry was wrong.
  static void expect_common_fields(const json& entry, const std::string& host, const std::string& path,
                                   const std::string& shop) {
    EXPECT_EQ(entry.value("host", ""), host) << entry.dump();
    EXPECT_EQ(entry.value("path", ""), path) << entry.dump();
    EXPECT_EQ(entry.value("shop", ""), shop) << entry.dump();
    EXPECT_TRUE(entry.contains("session")) << entry.dump();
    // The time is compared by length, not by value: a UTC time with milliseconds takes 10
    // characters of date, the T, 12 of clock and the Z, 24 in total. A missing field reads as an
    // empty string and fails with length 0.
    EXPECT_EQ(entry.value("time", "").size(), std::string("2026-01-01T00:00:00.000Z").size()) << entry.dump();
  }

  // Counts the page renderers in the process tree below the browser, judged by the command line;
  // extension processes carry the renderer type too and are left out. A process whose command line
  // can't be read, for instance because it has just ended, is skipped. The result is a snapshot,
  // so callers compare two counts or poll.
  static int renderer_count() {
    int count = 0;
    for (pid_t pid : platform::process_tree(context_->pid())) {
      const auto line = platform::read_proc_cmdline(pid);
      if (line && line->find("--type=renderer") != std::string::npos &&
          line->find("--extension-process") == std::string::npos)
        ++count;
    }
    return count;
  }

  // Keeps the journal's order. Tests compare the whole vector, so an extra, missing or misplaced
  // action fails and not just an absent one.
  std::vector<std::string> actions() const {
    std::vector<std::string> out;
    for (const auto& entry : seller_->journal()) out.push_back(entry.value("action", ""));
    return out;
  }

  // Uploads `file` in the open drawer and waits for the cover address that carries its id.
  static void upload(const browser::Page& page, const std::filesystem::path& file) {
    // The selector starts at the drawer, so the drawer must be open before this is called. The
    // file goes straight to the input element, without a native file dialog.
    page.locator("[data-tid='m4b_drawer'] [data-tid='m4b_upload'] input[type='file']").set_input_files({file});
    // The expected id is computed from the same file, so a cover address left from an earlier
    // upload of other bytes doesn't end the wait. A failed ASSERT leaves just this helper: the
    // calling test runs on and is marked as failed.
    const std::string wanted = "VideoID=" + FakeSellerCentre::video_id_for_file(file);
    ASSERT_TRUE(wait_until([&] {
      auto value = page.locator("#custom_cover_url_input").get_attribute("value", std::chrono::seconds(1));
      return value && value->find(wanted) != std::string::npos;
    }));
  }

  // Adds to pick_product the wait for the bound product to appear in the drawer. Scenarios in
  // which confirming binds nothing must call pick_product itself, or this wait would run out and
  // fail them.
  static void bind_product(const browser::Page& page, const std::string& product_id) {
    pick_product(page, product_id);
    ASSERT_TRUE(wait_until([&] { return page.locator("#link-product-item").count() == 1; }));
  }

  // The picker by hand: search by id, take the row, confirm.
  static void pick_product(const browser::Page& page, const std::string& product_id) {
    // Returns right after the confirm click and checks nothing, so callers can test either
    // outcome: product bound, or picker still open.
    page.locator("[data-tid='m4b_drawer'] button[data-tid='add-product-button']").click();
    page.locator(".content-arco-modal [role='combobox']").click();
    // The search mode is chosen before the number is typed, because the Enter press below runs the
    // search with whatever mode is set at that moment.
    page.locator("[role='option']:has-text('商品 ID')").click();
    page.locator(".content-arco-modal input[placeholder='搜索商品']").fill(product_id);
    page.locator(".content-arco-modal input[placeholder='搜索商品']").press("Enter");
    // has-text matches substrings, and the "ID: " in front pins the start of the number: a row
    // reading "ID: 917293847561029384751" holds the digits of PRODUCT_ID but doesn't match,
    // because a 9 follows the blank.
    page.locator(".content-arco-modal tbody tr:has-text('ID: " + product_id + "')").first().click();
    page.locator("button[data-tid='picker-confirm']").click();
  }

  // These are static because gtest builds a new fixture object for each test, while the server and
  // browser must outlive them. SetUpTestSuite creates both with new and TearDownTestSuite deletes
  // them.
  static inline FakeSellerCentre* seller_ = nullptr;
  static inline TestBrowser* browser_ = nullptr;
  static inline browser::Context* context_ = nullptr;
  // Not static, unlike the pointers above: each test gets a fresh folder, so file names can repeat
  // from test to test.
  TempDir files_{"korv-seller-files"};
};

// Nineteen digits, kept as a string from end to end. As a JavaScript number it lies beyond 2^53
// and would be rounded, so the id compared in the journal would no longer be this one.
const std::string PRODUCT_ID = "1729384756102938475";

TEST_F(FakeSellerCentreTest, CertificateNamesEveryHostAndRefusalsNameTheirCause) {
  // The names are read with the openssl program and not through the fake's own code, so the check
  // rests on the certificate file as another reader sees it.
  const auto names = run_program({"openssl", "x509", "-noout", "-ext", "subjectAltName", "-in",
                                  seller_->certificate_file().string()});
  ASSERT_EQ(names.exit_code, 0) << names.output;
  for (const char* host : {"seller-us.tiktok.com", "seller-eu.tiktok.com", "seller.tiktokglobalshop.com",
                           "widgets.seller-frame.test"}) {
    EXPECT_NE(names.output.find(std::string("DNS:") + host), std::string::npos) << names.output;
  }

  HttpClient client(seller_->endpoint_url(""));
  client.set_ca_file(seller_->certificate_file());
  // quota is a known key and weather is not: the answer must name the unknown one, and a single
  // unknown key is enough to refuse the whole request.
  auto unknown = client.Post("/__fake/scenario", R"({"quota": 1, "weather": "rain"})", "application/json");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->status, 400);
  EXPECT_EQ(json::parse(unknown->body).value("detail", ""), "unknown scenario key: weather");
  auto action = client.Post("/__fake/control", R"({"action": "dance"})", "application/json");
  ASSERT_TRUE(action);
  EXPECT_EQ(action->status, 400);
  EXPECT_EQ(json::parse(action->body).value("detail", ""), "unknown control action: dance");
  // The same refusal through the C++ interface arrives as an exception instead of a 400. The
  // control call after it uses a 600 ms timeout because it is expected to run out, and the default
  // would hold the test for 15 seconds.
  EXPECT_THROW(seller_->scenario({{"weather", "rain"}}), std::invalid_argument);

  // Nobody has a page open: an operator action cannot be applied.
  EXPECT_THROW(seller_->control({{"action", "close_drawer"}}, std::chrono::milliseconds(600)), std::runtime_error);
}

TEST_F(FakeSellerCentreTest, DirectEditorJournalsEveryIrreversibleAction) {
  // The page starts in a shop other than the wanted one, so the switch below is a real change and
  // the journal has a different from and to.
  seller_->scenario({{"current_shop", "Korvel Second Shop"}});
  auto page = open(FakeSellerCentre::direct_url("US"));
  const std::string path = "/content-hub?shop_region=US";
  const auto file = video_file("clip.mp4", "fake video bytes for the direct editor");
  const std::string video_id = FakeSellerCentre::video_id_for_file(file);

  // The switcher has to be opened first, since the shop entries are clicked inside its popover.
  // The entry is picked by its shop name and not by position.
  page.locator("[data-uid='unified-nav-bar:profile'][role='button']").click();
  page.locator("[data-uid='unified-nav-bar:profile-popover'] [data-uid='shoppanel:div:95688']:has-text('Korvel Test Shop')")
      .click();
  EXPECT_TRUE(has_text(page, "[data-uid='unified-nav-bar:profile']", "Korvel Test Shop"));
  page.locator("button[data-tid='create-video-dropdown']").click();
  page.locator("[role='menuitem'][data-tid='upload-to-tiktok']").click();
  upload(page, file);
  bind_product(page, PRODUCT_ID);
  // Binding the product has filled in this name. The accents, the ampersand and the star show that
  // text comes through as UTF-8 and without HTML escapes; the same string is checked again in the
  // journal.
  EXPECT_EQ(page.locator("#product_name_input").input_value(), "Café & Crème ★");
  page.locator("#is_aigc_content_input").click();
  page.locator("[data-tid='m4b_drawer'] button[data-tid='publish-button']").click();
  EXPECT_TRUE(wait_until([&] { return has_text(page, "[role='dialog']", "你的视频发布成功"); }));

  // Binding a product and turning the AI switch leave no entry of their own: the journal lists
  // five actions for the whole run. The click and the publication are separate entries, because a
  // scenario can accept the click and yet publish nothing.
  EXPECT_EQ(actions(), (std::vector<std::string>{"shop_switch", "menu_item_click", "file_set", "final_publish_click",
                                                 "published"}));
  const auto switched = seller_->journal_of("shop_switch").at(0);
  EXPECT_EQ(switched.value("from", ""), "Korvel Second Shop");
  EXPECT_EQ(switched.value("to", ""), "Korvel Test Shop");
  const auto file_set = seller_->journal_of("file_set").at(0);
  EXPECT_EQ(file_set.value("name", ""), "clip.mp4");
  // The size is that of the content written above: "fake video bytes for the direct editor" is 38
  // characters of plain ASCII, so 38 bytes. Changing that text means changing this number.
  EXPECT_EQ(file_set.value("size", 0), 38);
  EXPECT_EQ(file_set.value("video_id", ""), video_id);
  const auto click = seller_->journal_of("final_publish_click").at(0);
  EXPECT_EQ(click.value("video_id", ""), video_id);
  EXPECT_EQ(click.value("product_name", ""), "Café & Crème ★");
  // The account is what this editor displays. The quality drawer shows "korvel_main / Korvel Test
  // Shop" for the same login, so the two expectations must not be merged.
  EXPECT_EQ(click.value("account", ""), "korvel_main / 官方账号");
  EXPECT_EQ(click.value("product_id", ""), PRODUCT_ID);
  EXPECT_EQ(seller_->journal_of("published").at(0).value("video_id", ""), video_id);
  for (const auto& entry : seller_->journal()) {
    expect_common_fields(entry, "seller-us.tiktok.com", path,
                         entry.value("action", "") == "shop_switch" ? "Korvel Test Shop" : "Korvel Test Shop");
  }
  // Journal and model are checked apart: the journal says what was done, the model what later page
  // loads will be built from.
  EXPECT_EQ(seller_->state()["model"]["publications"], json::array({video_id}));
}

TEST_F(FakeSellerCentreTest, QualityTabShowsTheAllowanceInACrossSiteFrameAndListsSubmissions) {
  // With "frame" the allowance of 2 is shown inside the cross-site frame and not in the drawer's
  // own text.
  seller_->scenario({{"quota", {{"frame", 2}}}});
  auto page = open(FakeSellerCentre::quality_url("US"));
  EXPECT_TRUE(has_text(page, "[data-tid='m4b_tabs_pane'] [data-tid='m4b_table'] tbody tr", "提交进行质检的视频将显示在此处"));
  page.locator("button[data-tid='quality-upload-entry']").click();

  // The frame turns up some time after the drawer opens, and its text later still, so the lookup
  // and the text check are repeated together until both succeed. The optional keeps the frame
  // found by an earlier round.
  std::optional<browser::Frame> widget;
  ASSERT_TRUE(wait_until([&] {
    for (const auto& frame : page.frames()) {
      if (frame.url().starts_with("https://widgets.seller-frame.test/")) widget = frame;
    }
    return widget && widget->text().find("今日剩余 2 次质检") != std::string::npos;
  }));
  // This is the point of the frame setting: code that reads just the main document finds no
  // allowance at all, so it has to visit the frames.
  EXPECT_EQ(page.main_frame().text().find("次质检"), std::string::npos);
  // Site isolation: the frame's document lives in a renderer of its own.
  // Site isolation: the frame's document lives in a renderer process of its own, which goes
  // with the frame.
  const int with_frame = renderer_count();
  // Removing the frame must end exactly one renderer. If the frame had shared the page's process,
  // the count would stay the same. A difference is used because the number of other renderers in
  // the browser is not known here, and the wait allows for the process taking a moment to exit.
  page.evaluate("() => { document.getElementById('quota-frame').remove(); return true; }");
  EXPECT_TRUE(wait_until([&] { return renderer_count() == with_frame - 1; })) << with_frame;

  const auto file = video_file("quality.mp4", "fake video bytes for the quality drawer");
  const std::string video_id = FakeSellerCentre::video_id_for_file(file);
  upload(page, file);
  bind_product(page, PRODUCT_ID);
  // The drawer's body scrolls on its own: a control below its fold is under the footer until
  // scrolled into view, as the executor's clicks do first.
  page.locator("button[data-tid='check-quality-button']").scroll_into_view();
  page.locator("button[data-tid='check-quality-button']").click();
  EXPECT_TRUE(wait_until([&] { return has_text(page, "[role='dialog']", "我们正在检查你的视频质量"); }));
  const auto click = seller_->journal_of("quality_check_click").at(0);
  EXPECT_EQ(click.value("video_id", ""), video_id);
  EXPECT_EQ(click.value("product_id", ""), PRODUCT_ID);
  // The quality drawer names the shop next to the login, where the direct editor names the account
  // kind.
  EXPECT_EQ(click.value("account", ""), "korvel_main / Korvel Test Shop");

  // The list of a later page load shows the submission; a verdict reaches an open list live.
  page.reload();
  // The columns used on this row below are the third for the quality verdict, the fourth for the
  // publish state and the fifth for the details button.
  const std::string row = "[data-tid='m4b_tabs_pane'] [data-tid='m4b_table'] tbody tr";
  ASSERT_TRUE(wait_until([&] { return has_text(page, row, "质检中"); }));
  // The row carries the video id in two places, the container id and the cover address. They agree
  // here, but a scenario can give the row a container id of its own, so each is checked
  // separately.
  EXPECT_NE(page.locator(row).first().inner_html().find("short_video_" + video_id + "_"), std::string::npos);
  EXPECT_NE(page.locator(row).first().inner_html().find("VideoID=" + video_id), std::string::npos);
  // The server itself answers set_verdict, since the verdict belongs to its model. The open page
  // learns of it at its next poll, hence the wait that follows and no reload.
  seller_->control({{"action", "set_verdict"}, {"video_id", video_id}, {"quality", "没有问题"}});
  ASSERT_TRUE(wait_until([&] { return has_text(page, row + " td:nth-child(3)", "没有问题"); }));

  // Second stage: the details drawer is opened from the row, and its footer button leads to the
  // publish drawer, which already belongs to the checked video. No file is uploaded and no product
  // is bound again.
  page.locator(row + " td:nth-child(5) button:has-text('查看详情')").click();
  page.locator(".content-arco-drawer-footer button:has-text('在 TikTok 上发布')").click();
  // The AI switch starts off in this stage although the video has already passed through the
  // quality drawer, so it has to be turned on before publishing.
  EXPECT_EQ(page.locator("#is_aigc_content_input").get_attribute("aria-checked"), "false");
  page.locator("#is_aigc_content_input").click();
  page.locator("[data-tid='m4b_drawer'] button[data-tid='publish-button']").click();
  EXPECT_TRUE(wait_until([&] { return has_text(page, "[role='dialog']", "你的视频发布成功"); }));
  // One file_set for both stages shows that the second one reuses the uploaded video. The
  // operator's verdict sits in the same journal, in its place in time, marked by its prefix.
  EXPECT_EQ(actions(), (std::vector<std::string>{"file_set", "quality_check_click", "operator_set_verdict",
                                                 "detail_click", "final_publish_click", "published"}));
  // Nobody picked a product in the second stage, so this id can only have been carried over from
  // the quality submission.
  EXPECT_EQ(seller_->journal_of("final_publish_click").at(0).value("product_id", ""), PRODUCT_ID);
  // The row changes some time after the publication, when the list is drawn again from the model,
  // so the check polls.
  ASSERT_TRUE(wait_until([&] { return has_text(page, row + " td:nth-child(4)", "已发布"); }));
}

TEST_F(FakeSellerCentreTest, OperatorActionsArePlayedOnTheOpenPage) {
  // The layer covers the check button, which a mouse click could not reach. The operator's
  // submission still goes through, and that is what this test needs to see.
  seller_->scenario({{"check_quality", "layer"}});
  auto page = open(FakeSellerCentre::quality_url("GB"));
  // Nothing uploaded yet: the operator picks a file first, then submits past the layer.
  const auto answer = seller_->control({{"action", "submit_quality_by_hand"}, {"english", true}});
  // control returns after the action has been applied, and its answer carries the id of the file
  // chosen for the operator, which the test could not know beforehand.
  const std::string video_id = answer.value("video_id", "");
  EXPECT_EQ(video_id.size(), 20u);
  EXPECT_TRUE(wait_until([&] { return has_text(page, "[role='dialog']", "Your video has been posted!"); }));
  // There is no quality_check_click here: what the operator does by hand is journalled under an
  // operator_ name. Code under test can therefore be held to its own clicks even when a person
  // acts on the same page.
  EXPECT_EQ(actions(), (std::vector<std::string>{"file_set", "operator_submit_quality_by_hand"}));
  const auto submitted = seller_->journal_of("operator_submit_quality_by_hand").at(0);
  EXPECT_EQ(submitted.value("video_id", ""), video_id);
  EXPECT_EQ(submitted.value("english", false), true);
  // GB is served from the European host, so this also checks that the address followed the region.
  EXPECT_EQ(submitted.value("host", ""), "seller-eu.tiktok.com");
  EXPECT_EQ(seller_->state()["model"]["submissions"].at(0).value("region", ""), "GB");

  seller_->control({{"action", "bind_product_by_hand"}, {"product_id", PRODUCT_ID}});
  EXPECT_TRUE(has_text(page, "[data-tid='m4b_drawer']", PRODUCT_ID));
  seller_->control({{"action", "close_drawer"}});
  // No wait is needed, because control has already waited for the page to apply the action.
  EXPECT_EQ(page.locator("[data-tid='m4b_drawer']").count(), 0);

  // The quality page is still open beside this one, with its drawer closed. The account expected
  // below is the direct editor's, so it also tells that the publication came from this page.
  auto editor = open(FakeSellerCentre::direct_url("US"));
  editor.locator("button[data-tid='create-video-dropdown']").click();
  editor.locator("[role='menuitem'][data-tid='upload-to-tiktok']").click();
  upload(editor, video_file("hand.mp4", "published by the operator"));
  const auto published = seller_->control({{"action", "publish_by_hand"}});
  EXPECT_EQ(published.value("published", false), true);
  EXPECT_EQ(seller_->journal_of("operator_publish_by_hand").at(0).value("account", ""), "korvel_main / 官方账号");
  EXPECT_EQ(seller_->journal_of("published").size(), 1u);
  // The publication counts once, but as the operator's: a zero here is how a test can prove that
  // the program itself did not press the final button.
  EXPECT_EQ(seller_->journal_of("final_publish_click").size(), 0u);
}

TEST_F(FakeSellerCentreTest, AsiaEditorListboxAndRedirect) {
  // One of the accounts in the listbox is disabled. Its id ends in 1 and it is the first option,
  // so a choice that simply takes the first entry would land on one that can't be used.
  seller_->scenario({{"asia", {{"disabled", {"7310000000000000001"}}}}});
  auto page = open(FakeSellerCentre::asia_url("TH"));
  EXPECT_TRUE(has_text(page, "[data-tid='page-title']", "带货视频"));
  page.locator("button[data-tid='create-video-dropdown']").click();
  page.locator("[role='menuitem'][data-tid='upload-to-tiktok']").click();
  auto trigger = page.locator("[data-tid='asia-account-select']");
  trigger.click();
  EXPECT_EQ(trigger.get_attribute("aria-expanded"), "true");
  // The listbox is found through the id that the trigger names in aria-controls and not by its
  // place inside the trigger. An empty id would give an invalid selector, so the test stops before
  // using it.
  const auto popup = trigger.get_attribute("aria-controls").value_or("");
  ASSERT_FALSE(popup.empty());
  auto listbox = page.locator("[role='listbox']#" + popup);
  EXPECT_TRUE(listbox.is_visible());
  EXPECT_EQ(listbox.locator("li[data-tid='m4b_select_optgroup'] img").get_attribute("alt"), "TH");
  EXPECT_EQ(listbox.locator("li[role='option']").first().get_attribute("aria-disabled"), "true");
  // nth counts from 0, so nth(1) is the second option, the first enabled one; its value ends in 2,
  // as the tag in the trigger must show afterwards.
  listbox.locator("li[role='option']").nth(1).click();
  EXPECT_EQ(trigger.locator(".pulse-input-tag-item").get_attribute("data-value"), "7310000000000000002");

  // A scenario applies to page loads that come after it, so a new page is opened. This call also
  // drops the disabled account set above, since keys left out return to their defaults.
  seller_->scenario({{"redirect", true}});
  auto moved = open(FakeSellerCentre::asia_url("TH"));
  EXPECT_EQ(moved.url(), "https://seller.tiktokglobalshop.com/homepage?shop_region=TH");
}

// The first visible match of a step's selectors (any match for an upload, the last one first).
std::optional<browser::Locator> step_control(const browser::Page& page, const std::vector<std::string>& selectors,
                                             bool any = false) {
  // The order of the selectors is a ranking: a visible match of the first one wins even if a later
  // selector matches too. Hidden matches are passed over, so a stale copy of a control doesn't
  // hide the live one.
  for (const auto& selector : selectors) {
    auto matches = page.locator(selector).all();
    // File inputs are usually hidden, so visibility is not asked for uploads. The last match is
    // taken; with inputs A and B in document order this returns B.
    if (any && !matches.empty()) return matches.back();
    for (const auto& match : matches) {
      if (match.is_visible()) return match;
    }
  }
  // It looks once and does not wait, so a step's control must already be on the page when this is
  // called.
  return std::nullopt;
}

// The flow file shipped with the product finds every control of its steps on these pages, done
// by hand in the order its steps name them (its final publish step is still to be calibrated).
TEST_F(FakeSellerCentreTest, ShippedFlowFileFindsItsControlsOnThesePages) {
  // This is the flow file of the product, not the one kept beside the fake pages, so a selector
  // changed on either side without the other shows up here.
  const auto flow_file = test_resource_root() / "config" / "tiktok_publish.yaml";
  struct Case {
    // An empty quality_text marks a flow without a quality check; it also decides the number of
    // quality clicks expected at the end of the case.
    std::string key, url, quality_text;
  };
  for (const Case& c : {Case{"default", FakeSellerCentre::direct_url("US"), ""},
                        Case{"asia_direct", FakeSellerCentre::asia_url("TH"), ""},
                        Case{"western_quality_check_v1", FakeSellerCentre::quality_url("US"), "今日剩余 3 次质检"}}) {
    SCOPED_TRACE(c.key);
    // Each case starts from an empty journal, as the counts after the steps are exact and would
    // otherwise add up over the three flows.
    seller_->reset();
    auto page = open(c.url);
    if (!c.quality_text.empty()) {
      EXPECT_NE(page.text().find(c.quality_text), std::string::npos);
    }
    const auto plan = publication::load_flow_plan(flow_file, c.key);
    for (const auto& raw : plan["steps"]) {
      const publication::FlowStep step(raw);
      SCOPED_TRACE(step.type());
      if (step.type() == "upload") {
        // The step's own selectors are used and not the upload helper, because finding the input
        // through the flow file is what is being tested.
        auto input = step_control(page, step.selectors(), true);
        ASSERT_TRUE(input);
        const auto file = video_file(c.key + ".mp4", "shipped flow bytes " + c.key);
        input->set_input_files({file});
        const std::string wanted = "VideoID=" + FakeSellerCentre::video_id_for_file(file);
        ASSERT_TRUE(wait_until([&] {
          auto value = page.locator("#custom_cover_url_input").get_attribute("value", std::chrono::seconds(1));
          return value && value->find(wanted) != std::string::npos;
        }));
      } else if (step.type() == "fill") {
        auto field = step_control(page, step.selectors());
        ASSERT_TRUE(field);
        field->fill("A title");
      } else if (step.type() == "select_publish_account") {
        // Best effort in the executor: the quality drawer shows its account without a chooser.
        auto trigger = step_control(page, step.selectors("trigger_selectors"));
        // The result must be exactly this: a chooser in the default flow and none in the quality
        // flow. A quality drawer that gained a chooser would fail here too.
        EXPECT_EQ(trigger.has_value(), c.key == "default");
        if (trigger) {
          trigger->click();
          page.locator("[role='option']:has-text('korvel_alt')").click();
          EXPECT_TRUE(has_text(page, "[data-tid='m4b_collapse_item']", "korvel_alt"));
        }
      } else if (step.type() == "select_asia_publish_account") {
        auto trigger = step_control(page, step.selectors("trigger_selectors"));
        ASSERT_TRUE(trigger);
        trigger->click();
        page.locator("[role='listbox'] " + step.text("option_selector", "li[role='option']")).first().click();
        // One tag in the trigger means the click took effect; just opening the list adds none.
        EXPECT_EQ(trigger->locator(".pulse-input-tag-item").count(), 1);
      } else if (step.type() == "select_product_by_id") {
        auto trigger = step_control(page, step.selectors("trigger_selectors"));
        ASSERT_TRUE(trigger);
        trigger->click();
        ASSERT_TRUE(step_control(page, step.selectors("modal_selectors")));
        page.locator(".content-arco-modal [role='combobox']").click();
        page.locator("[role='option']:has-text('商品 ID')").click();
        page.locator(".content-arco-modal input[placeholder='搜索商品']").fill(PRODUCT_ID);
        page.locator(".content-arco-modal input[placeholder='搜索商品']").press("Enter");
        page.locator(".content-arco-modal tbody tr:has-text('ID: " + PRODUCT_ID + "')").first().click();
        // The confirm selectors are optional in a step. When the file gives none, the test falls
        // back to the picker's own button.
        auto confirm = step_control(page, step.selectors("confirm_selectors").empty()
                                              ? std::vector<std::string>{"button[data-tid='picker-confirm']"}
                                              : step.selectors("confirm_selectors"));
        ASSERT_TRUE(confirm);
        confirm->click();
        ASSERT_TRUE(wait_until([&] { return page.locator("#link-product-item").count() == 1; }));
      } else if (step.type() == "ensure_checked") {
        // A single click is enough because the switch starts off on these pages. On one that is
        // already on, the same click would turn it off and the check below would fail.
        auto toggle = step_control(page, step.selectors());
        ASSERT_TRUE(toggle);
        toggle->click();
        EXPECT_EQ(toggle->get_attribute("aria-checked"), "true");
      } else if (step.type() == "submit_quality_check") {
        auto button = step_control(page, step.selectors());
        ASSERT_TRUE(button);
        EXPECT_TRUE(button->is_enabled());
        EXPECT_TRUE(has_text(page, "[data-tid='m4b_drawer']", "今日剩余 3 次质检"));
        // The button can sit under the drawer's footer, where a click at its centre would hit the
        // footer instead.
        button->scroll_into_view();
        button->click();
        EXPECT_TRUE(wait_until([&] { return has_text(page, "[role='dialog']", "我们正在检查你的视频质量"); }));
      } else if (step.type() == "handoff") {
        // At a handoff the control just has to be there. Nothing is clicked, which is why no
        // final_publish_click is expected below.
        EXPECT_TRUE(step_control(page, step.selectors()));
      } else {
        // A step type added to the product's file fails here until this test learns to play it,
        // instead of being skipped in silence. ADD_FAILURE doesn't return, so the remaining steps
        // are still tried.
        ADD_FAILURE() << "a step type this test does not play: " << step.type();
      }
    }
    EXPECT_EQ(seller_->journal_of("file_set").size(), 1u);
    EXPECT_EQ(seller_->journal_of("final_publish_click").size(), 0u);
    EXPECT_EQ(seller_->journal_of("quality_check_click").size(), c.quality_text.empty() ? 0u : 1u);
    page.close();
  }
}

// What each scenario key makes the pages show, one case per setting that differs from the
// passing page.
TEST_F(FakeSellerCentreTest, ScenarioKeysChangeWhatThePagesShow) {
  // Returns the id, or failing that the class, of whatever element lies on top at the centre of
  // the selected one. A button at left 100, top 200, 80 wide and 40 high is probed at (140, 220).
  // The coordinates are those of the viewport: a point outside it gives an empty string, so a
  // control below the fold must be scrolled into view first.
  const auto top_at_centre = [](const browser::Page& page, const std::string& selector) {
    return page.evaluate(
        "(s) => { const r = document.querySelector(s).getBoundingClientRect();"
        " const top = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);"
        " return top ? (top.id || top.className) : ''; }",
        json::array({selector}));
  };
  const std::string editor = FakeSellerCentre::direct_url("US");
  const std::string quality = FakeSellerCentre::quality_url("US");
  const std::string drawer_upload = "[data-tid='m4b_drawer'] [data-tid='m4b_upload'] input[type='file']";
  const std::string row = "[data-tid='m4b_tabs_pane'] [data-tid='m4b_table'] tbody tr";
  auto open_editor_drawer = [](const browser::Page& page) {
    page.locator("button[data-tid='create-video-dropdown']").click();
    page.locator("[role='menuitem'][data-tid='upload-to-tiktok']").click();
  };
  auto open_quality_drawer = [](const browser::Page& page) {
    page.locator("button[data-tid='quality-upload-entry']").click();
  };
  // Each case is a scenario, the address to open and the check to run on the loaded page. The
  // checks capture the helpers above by reference, which holds because the table is run in this
  // same function.
  struct Case {
    std::string name;
    json scenario;
    std::string url;
    std::function<void(const browser::Page&)> check;
  };
  const std::vector<Case> cases = {
      {"switcher label first", {{"switcher", "label_first"}}, editor,
       [&](const browser::Page& page) {
         EXPECT_TRUE(has_text(page, "[data-uid='unified-nav-bar:profile']", "Seller Center 账号服务"));
         // The label comes first and the shop name replaces or joins it later, so code that reads
         // the switcher too early sees no shop.
         EXPECT_TRUE(wait_until([&] { return has_text(page, "[data-uid='unified-nav-bar:profile']", "Korvel Test Shop"); }));
       }},
      {"switcher missing", {{"switcher", "missing"}}, editor,
       [&](const browser::Page& page) { EXPECT_EQ(page.locator("[data-uid='unified-nav-bar:profile']").count(), 0); }},
      {"switcher after reload", {{"switcher", "after_reload"}}, editor,
       [&](const browser::Page& page) {
         EXPECT_EQ(page.locator("[data-uid='unified-nav-bar:profile']").count(), 0);
         // Missing on the first load and there after one reload: the check needs both halves to
         // tell this from the switcher that is missing for good.
         page.reload();
         EXPECT_TRUE(wait_until([&] { return page.locator("[data-uid='unified-nav-bar:profile']").count() == 1; }));
       }},
      {"menu item disabled until re-opened", {{"menu_item", {{"disabled_reopens", 1}}}}, editor,
       [&](const browser::Page& page) {
         auto opener = page.locator("button[data-tid='create-video-dropdown']");
         auto item = page.locator("[role='menuitem'][data-tid='upload-to-tiktok']");
         opener.click();
         EXPECT_EQ(item.get_attribute("aria-disabled"), "true");
         // dom_click delivers the click to the element itself, so the disabled item does receive
         // it and the check shows that it ignores it.
         item.dom_click();
         EXPECT_EQ(page.locator("[data-tid='m4b_drawer']").count(), 0);
         // The menu is open at this point: this click closes it and the next opens it again. That
         // is the one re-opening which disabled_reopens 1 asks for, and the item is enabled
         // afterwards.
         opener.click();
         opener.click();
         EXPECT_EQ(opener.get_attribute("aria-expanded"), "true");
         EXPECT_EQ(item.get_attribute("aria-disabled"), "false");
       }},
      {"menu item missing", {{"menu_item", "missing"}}, editor,
       [&](const browser::Page& page) {
         page.locator("button[data-tid='create-video-dropdown']").click();
         EXPECT_EQ(page.locator("[role='menuitem'][data-tid='upload-to-tiktok']").count(), 0);
       }},
      {"menu item without upload screen", {{"menu_item", "no_upload_screen"}}, editor,
       [&](const browser::Page& page) {
         open_editor_drawer(page);
         EXPECT_EQ(page.locator("[data-tid='m4b_drawer']").count(), 0);
         // The click is journalled although no drawer follows, so a missing drawer can be told
         // from a missed click.
         EXPECT_EQ(seller_->journal_of("menu_item_click").size(), 1u);
       }},
      {"upload never ends", {{"upload", "never"}}, editor,
       [&](const browser::Page& page) {
         open_editor_drawer(page);
         page.locator(drawer_upload).set_input_files({video_file("never.mp4", "never")});
         EXPECT_TRUE(wait_until([&] { return has_text(page, "#upload-status", "上传中 45%"); }));
         // The product button stays disabled while the upload runs, so an upload that stands at
         // 45% also blocks the steps after it.
         EXPECT_FALSE(page.locator("button[data-tid='add-product-button']").is_enabled(std::chrono::seconds(1)));
       }},
      {"drawer closed during the upload", {{"upload", "drawer_closed"}}, editor,
       [&](const browser::Page& page) {
         open_editor_drawer(page);
         page.locator(drawer_upload).set_input_files({video_file("closed.mp4", "closed")});
         EXPECT_TRUE(wait_until([&] { return page.locator("[data-tid='m4b_drawer']").count() == 0; }));
       }},
      {"picker rows hold the id only inside longer numbers", {{"picker", "longer_numbers"}}, editor,
       [&](const browser::Page& page) {
         open_editor_drawer(page);
         upload(page, video_file("longer.mp4", "longer"));
         page.locator("button[data-tid='add-product-button']").click();
         page.locator(".content-arco-modal input[placeholder='搜索商品']").fill(PRODUCT_ID);
         page.locator(".content-arco-modal input[placeholder='搜索商品']").press("Enter");
         EXPECT_EQ(page.locator(".content-arco-modal tbody tr").count(), 2);
         // The radio value holds the exact id, so this count is zero although both rows are
         // offered for the search. The next check shows why: PRODUCT_ID between a 9 and a 1 reads
         // 917293847561029384751.
         EXPECT_EQ(page.locator(".content-arco-modal input[type='radio'][value='" + PRODUCT_ID + "']").count(), 0);
         EXPECT_TRUE(has_text(page, ".content-arco-modal tbody tr", "9" + PRODUCT_ID + "1"));
       }},
      {"picker with two exact rows", {{"picker", "two_exact"}}, editor,
       [&](const browser::Page& page) {
         open_editor_drawer(page);
         upload(page, video_file("two.mp4", "two"));
         page.locator("button[data-tid='add-product-button']").click();
         page.locator(".content-arco-modal input[placeholder='搜索商品']").fill(PRODUCT_ID);
         page.locator(".content-arco-modal input[placeholder='搜索商品']").press("Enter");
         // Two rows with the very same id leave no unique choice, which is what code under test
         // has to notice before it picks one.
         EXPECT_EQ(page.locator(".content-arco-modal input[type='radio'][value='" + PRODUCT_ID + "']").count(), 2);
       }},
      {"picker stays open after confirm", {{"picker", "confirm_stays_open"}}, editor,
       [&](const browser::Page& page) {
         open_editor_drawer(page);
         upload(page, video_file("stays.mp4", "stays"));
         // pick_product and not bind_product: the picker stays open and no product is bound, so
         // waiting for the bound item would fail.
         pick_product(page, PRODUCT_ID);
         EXPECT_TRUE(page.locator(".content-arco-modal").is_visible());
         EXPECT_EQ(page.locator("#link-product-item").count(), 0);
       }},
      {"permission phrase after confirm", {{"picker", "permission_after_confirm"}}, editor,
       [&](const browser::Page& page) {
         open_editor_drawer(page);
         upload(page, video_file("denied.mp4", "denied"));
         pick_product(page, PRODUCT_ID);
         EXPECT_EQ(page.locator("#link-product-item").count(), 0);
         EXPECT_TRUE(has_text(page, ".content-arco-modal", "当前账号暂无权限添加商品"));
       }},
      {"product name re-rendered on input", {{"product_name", {{"value", "Tom &amp; Jerry"}, {"rerender", true}}}}, editor,
       [&](const browser::Page& page) {
         open_editor_drawer(page);
         upload(page, video_file("rerender.mp4", "rerender"));
         bind_product(page, PRODUCT_ID);
         // The field holds the entity as literal text, five characters for the ampersand, because
         // an input's value is not parsed as HTML.
         EXPECT_EQ(page.locator("#product_name_input").input_value(), "Tom &amp; Jerry");
         // The mark on the old element is what reveals the re-render: the page puts a new input in
         // its place, which lacks data-old. The event must bubble, as a real one does, to reach
         // handlers placed on parent elements.
         page.evaluate("() => { const input = document.getElementById('product_name_input'); input.dataset.old = '1';"
                       " input.value = 'Tom Jerry'; input.dispatchEvent(new Event('input', {bubbles: true})); return true; }");
         EXPECT_TRUE(wait_until([&] { return page.locator("#product_name_input[data-old]").count() == 0; }));
         EXPECT_EQ(page.locator("#product_name_input").input_value(), "Tom Jerry");
       }},
      {"AI switch already on", {{"aigc", "already_on"}}, editor,
       [&](const browser::Page& page) {
         open_editor_drawer(page);
         EXPECT_EQ(page.locator("#is_aigc_content_input").get_attribute("aria-checked"), "true");
       }},
      {"AI switch never enabled", {{"aigc", "never_enabled"}}, editor,
       [&](const browser::Page& page) {
         open_editor_drawer(page);
         upload(page, video_file("aigc.mp4", "aigc"));
         // The enabled product button proves that the upload is over, so the switch below is
         // disabled by the scenario and not because the file is still on its way.
         EXPECT_TRUE(page.locator("button[data-tid='add-product-button']").is_enabled());
         EXPECT_FALSE(page.locator("#is_aigc_content_input").is_enabled(std::chrono::seconds(1)));
       }},
      {"allowance written with blanks", {{"quota", {{"blanks", 3}}}}, quality,
       [&](const browser::Page& page) {
         open_quality_drawer(page);
         // text_content returns the blanks as they stand in the document, while rendered text
         // would normally collapse them. The doubled blanks are the ones a reader of the allowance
         // has to cope with.
         EXPECT_NE(page.locator("[data-tid='m4b_drawer'] .quota-line").text_content().find("今日 剩余  3  次质检"),
                   std::string::npos);
       }},
      {"no allowance line", {{"quota", nullptr}}, quality,
       [&](const browser::Page& page) {
         open_quality_drawer(page);
         // Null asks for no allowance line at all, which is different from an allowance of 0.
         EXPECT_EQ(page.text().find("次质检"), std::string::npos);
       }},
      {"small widget over the check button", {{"check_quality", "widget"}}, quality,
       [&](const browser::Page& page) {
         open_quality_drawer(page);
         upload(page, video_file("widget.mp4", "widget"));
         page.locator("button[data-tid='check-quality-button']").scroll_into_view();
         EXPECT_TRUE(wait_until([&] {
           // The widget is told by its class name, since the probe falls back to that when an
           // element has no id.
           return top_at_centre(page, "button[data-tid='check-quality-button']") == json("assistant-widget");
         }));
         EXPECT_NE(page.locator(".assistant-widget").get_attribute("style").value_or("").find("position:fixed"),
                   std::string::npos);
       }},
      {"full-screen layer over the check button", {{"check_quality", "layer"}}, quality,
       [&](const browser::Page& page) {
         open_quality_drawer(page);
         upload(page, video_file("layer.mp4", "layer"));
         EXPECT_EQ(top_at_centre(page, "button[data-tid='check-quality-button']"), json("guide-layer"));
       }},
      {"receipt at opacity 0, late", {{"check_quality", {{"mode", "opacity0"}, {"receipt_delay_ms", 300}}}}, quality,
       [&](const browser::Page& page) {
         open_quality_drawer(page);
         upload(page, video_file("opacity.mp4", "opacity"));
         page.locator("button[data-tid='check-quality-button']").scroll_into_view();
         page.locator("button[data-tid='check-quality-button']").click();
         // Presence is counted instead of visibility: the receipt comes 300 ms late and at opacity
         // 0, so it is in the document without a user being able to see it.
         EXPECT_TRUE(wait_until([&] { return page.locator(".fake-receipt").count() == 1; }));
         EXPECT_EQ(page.locator(".fake-receipt").get_attribute("style"), "opacity:0");
       }},
      {"check button disabled once submitted", {{"check_quality", {{"mode", "ok"}, {"disabled_on_submit", true}}}},
       quality,
       [&](const browser::Page& page) {
         open_quality_drawer(page);
         upload(page, video_file("disabled.mp4", "disabled"));
         browser::Locator button = page.locator("button[data-tid='check-quality-button']");
         // The button must be seen enabled first, otherwise the disabled state after the
         // submission would prove nothing.
         EXPECT_TRUE(wait_until([&] { return button.is_enabled(); }));
         seller_->control({{"action", "submit_quality_by_hand"}});
         EXPECT_FALSE(button.is_enabled());
         EXPECT_EQ(page.locator(".fake-receipt").count(), 1);
       }},
      {"no receipt", {{"check_quality", "no_receipt"}}, quality,
       [&](const browser::Page& page) {
         open_quality_drawer(page);
         upload(page, video_file("silent.mp4", "silent"));
         page.locator("button[data-tid='check-quality-button']").scroll_into_view();
         page.locator("button[data-tid='check-quality-button']").click();
         // The submission is on record but the page says nothing: the click must not be repeated
         // just because no dialog came.
         EXPECT_EQ(seller_->journal_of("quality_check_click").size(), 1u);
         EXPECT_EQ(page.locator("[role='dialog']").count(), 0);
       }},
      {"publish never confirms", {{"publish", "never"}}, editor,
       [&](const browser::Page& page) {
         open_editor_drawer(page);
         upload(page, video_file("never-published.mp4", "never published"));
         page.locator("[data-tid='m4b_drawer'] button[data-tid='publish-button']").click();
         EXPECT_EQ(seller_->journal_of("final_publish_click").size(), 1u);
         EXPECT_EQ(seller_->journal_of("published").size(), 0u);
         EXPECT_EQ(page.locator("[role='dialog']").count(), 0);
       }},
      {"publish in English", {{"publish", "english"}}, editor,
       [&](const browser::Page& page) {
         open_editor_drawer(page);
         upload(page, video_file("english.mp4", "english"));
         page.locator("[data-tid='m4b_drawer'] button[data-tid='publish-button']").click();
         EXPECT_TRUE(has_text(page, "[role='dialog']", "Your video has been posted!"));
       }},
      {"attention text in the body", {{"publish", "attention_text"}}, editor,
       [&](const browser::Page& page) { EXPECT_NE(page.text().find("账号登录状态已失效，请重新登录"), std::string::npos); }},
      {"quality rows given, one with a container id of its own",
       {{"quality_rows",
         {{{"video_id", "v1rowvideo0000000001"}, {"container_id", "v1container000000001"}, {"product_id", PRODUCT_ID},
           {"quality", "有问题"}, {"publish", "已发布"}}}}},
       quality,
       [&](const browser::Page& page) {
         // Container id and video id differ in this row: the container reads
         // short_video_v1container000000001_ while the cover address keeps
         // VideoID=v1rowvideo0000000001. Code that matches a row by just one of them has to know
         // which one it holds.
         const auto html = page.locator(row).first().inner_html();
         EXPECT_NE(html.find("short_video_v1container000000001_"), std::string::npos);
         EXPECT_NE(html.find("VideoID=v1rowvideo0000000001"), std::string::npos);
         EXPECT_NE(html.find("ID: " + PRODUCT_ID), std::string::npos);
         EXPECT_TRUE(has_text(page, row + " td:nth-child(3)", "有问题"));
         EXPECT_TRUE(has_text(page, row + " td:nth-child(4)", "已发布"));
       }},
      {"quality rows in two renders",
       {{"quality_rows",
         {{"interval_ms", 400},
          {"renders", {json::array({{{"video_id", "v1first00000000000001"}}}),
                       json::array({{{"video_id", "v1first00000000000001"}}, {{"video_id", "v1second0000000000001"}}})}}}}},
       quality,
       [&](const browser::Page& page) {
         // The list starts with one row and gets its second in a later render, 400 ms on, so a
         // reader that stops at the first render misses a video.
         EXPECT_TRUE(wait_until([&] { return page.locator(row).count() == 2; }));
       }},
      {"stage two in a new tab with another account and product", {{"stage_two", "new_tab"}}, quality,
       [&](const browser::Page& page) {
         // The table's scenario opened the page without rows. This one adds them and must repeat
         // stage_two, because a key left out goes back to its default; the reload then makes the
         // page take it up.
         seller_->scenario({{"stage_two", "new_tab"}, {"quality_rows", {{{"video_id", "v1tabvideo0000000001"},
                                                                        {"product_id", PRODUCT_ID}, {"quality", "没有问题"}}}}});
         page.reload();
         // The number of pages is taken before the click so that the wait below can recognise the
         // new tab; the newest page is then read from the end of the list.
         const auto before = context_->pages().size();
         page.locator(row + " td:nth-child(5) button:has-text('查看详情')").click();
         page.locator("button[data-tid='detail-publish-button']").click();
         ASSERT_TRUE(wait_until([&] { return context_->pages().size() == before + 1; }));
         auto tab = context_->pages().back();
         ASSERT_TRUE(wait_until([&] { return tab.locator("button[data-tid='publish-button']").count() == 1; }));
         EXPECT_NE(tab.url().find("/content-hub/post?"), std::string::npos);
         EXPECT_TRUE(has_text(tab, "#link-product-item", PRODUCT_ID));
       }},
      {"stage two with another account", {{"stage_two", "other_account"}}, quality,
       [&](const browser::Page& page) {
         seller_->scenario({{"stage_two", "other_account"}, {"quality_rows", {{{"video_id", "v1accvideo0000000001"},
                                                                              {"product_id", PRODUCT_ID}}}}});
         page.reload();
         page.locator(row + " td:nth-child(5) button:has-text('查看详情')").click();
         page.locator("button[data-tid='detail-publish-button']").click();
         // The second stage opens under an account other than korvel_main, so a program has to
         // read the account again here instead of relying on the first stage.
         EXPECT_TRUE(has_text(page, "[data-tid='m4b_collapse_item']", "korvel_other"));
       }},
      {"stage two with another product", {{"stage_two", "other_product"}}, quality,
       [&](const browser::Page& page) {
         seller_->scenario({{"stage_two", "other_product"}, {"quality_rows", {{{"video_id", "v1provideo0000000001"},
                                                                              {"product_id", PRODUCT_ID}}}}});
         page.reload();
         page.locator(row + " td:nth-child(5) button:has-text('查看详情')").click();
         page.locator("button[data-tid='detail-publish-button']").click();
         EXPECT_TRUE(has_text(page, "#link-product-item", "1999999999999999999"));
       }},
      {"stage two without a publish signal", {{"stage_two", "no_signal"}}, quality,
       [&](const browser::Page& page) {
         seller_->scenario({{"stage_two", "no_signal"}, {"quality_rows", {{{"video_id", "v1sigvideo0000000001"},
                                                                          {"product_id", PRODUCT_ID}}}}});
         page.reload();
         page.locator(row + " td:nth-child(5) button:has-text('查看详情')").click();
         page.locator("button[data-tid='detail-publish-button']").click();
         page.locator("[data-tid='m4b_drawer'] button[data-tid='publish-button']").click();
         // The click is journalled with its video while nothing is published, so the outcome stays
         // open from the page's point of view.
         EXPECT_EQ(seller_->journal_of("final_publish_click").at(0).value("video_id", ""), "v1sigvideo0000000001");
         EXPECT_EQ(seller_->journal_of("published").size(), 0u);
       }},
      {"account choice not applied", {{"account", {{"click_not_applied", true}}}}, editor,
       [&](const browser::Page& page) {
         open_editor_drawer(page);
         page.locator("[data-tid='publish-account-trigger']").click();
         page.locator("[role='option']:has-text('korvel_alt')").click();
         // The option was clicked, yet the trigger still shows the old account. The result has to
         // be read back from the trigger and can't be inferred from the click.
         EXPECT_EQ(page.locator("[data-tid='publish-account-trigger'] span.truncate").inner_text(), "korvel_main");
       }},
      {"Asia options without values", {{"asia", {{"on_values", true}}}}, FakeSellerCentre::asia_url("TH"),
       [&](const browser::Page& page) {
         open_editor_drawer(page);
         page.locator("[data-tid='asia-account-select']").click();
         auto option = page.locator("[role='listbox'] li[role='option']").first();
         EXPECT_FALSE(option.get_attribute("data-value"));
         // "on" is what HTML gives a checkbox or radio button without a value attribute, so these
         // options can't be told apart by value.
         EXPECT_EQ(option.locator("input").input_value(), "on");
       }},
      {"Asia listbox never opens", {{"asia", {{"listbox_never_opens", true}}}}, FakeSellerCentre::asia_url("TH"),
       [&](const browser::Page& page) {
         open_editor_drawer(page);
         page.locator("[data-tid='asia-account-select']").click();
         EXPECT_EQ(page.locator("[data-tid='asia-account-select']").get_attribute("aria-expanded"), "false");
         EXPECT_EQ(page.locator("[role='listbox']").count(), 0);
       }},
      {"probe page", {{"probe", {{"rows", 50}}}}, FakeSellerCentre::probe_url(),
       [&](const browser::Page& page) {
         // The three copies share a class but the first is hidden and the last is visible, so
         // taking the first match without asking for visibility gets the wrong one.
         EXPECT_EQ(page.locator(".probe-repeat").count(), 3);
         EXPECT_FALSE(page.locator(".probe-repeat").first().is_visible());
         EXPECT_TRUE(page.locator(".probe-repeat").last().is_visible());
         EXPECT_EQ(page.locator("#probe-rows tr").count(), 50);
         EXPECT_EQ(page.locator("[data-tid='m4b_upload'] input[type='file']").count(), 2);
         EXPECT_EQ(top_at_centre(page, "#probe-covered"), json("probe-overlay"));
         // A click sent to the element passes beneath the overlay that the probe above found on
         // top. Probe clicks are recorded under events and not in the journal, which is kept for
         // seller actions.
         page.locator("#probe-covered").dom_click();
         EXPECT_EQ(seller_->log()["events"].at(0).value("target", ""), "probe-covered");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Reset, scenario, open is a fixed order: reset restores the defaults and would wipe a
    // scenario set before it, and a page takes its settings when it loads.
    seller_->reset();
    seller_->scenario(c.scenario);
    auto page = open(c.url);
    c.check(page);
    // The list is read afresh from the context because a case may have opened tabs besides its own
    // page, and those would go on polling during the next case.
    for (auto& open_page : context_->pages()) open_page.close();
  }
}

// The operator closing the window, played by ending the Chrome of a profile folder.
TEST_F(FakeSellerCentreTest, ClosingTheChromeOfAProfileEndsItsBrowser) {
  // This test ends a whole browser process, so it launches one with a profile folder of its own
  // and leaves the shared one to the other tests.
  TempDir folder("korv-seller-closed");
  browser::LaunchOptions options;
  options.user_data_dir = folder / "profile";
  auto context = browser::Context::launch(options);
  auto page = context->new_page();
  page.navigate(FakeSellerCentre::direct_url("US"));
  const auto signalled = close_chrome_of_profile(folder / "profile");
  // Exactly one pid is expected, the browser process itself. Its renderers are not signalled one
  // by one, and the shared browser, which runs on another profile, must not be in the list.
  EXPECT_EQ(signalled, std::vector<pid_t>{context->pid()});
  // The connection to the browser breaks some time after the signal, so the page's closed state is
  // polled. The context is closed before its profile folder is removed.
  EXPECT_TRUE(wait_until([&] { return page.is_closed(); }));
  context->close();
  remove_profile_folder(folder / "profile");
}

// A plain TEST without the fixture: the program has its own server, port and journal in a process
// of its own, so the shared server is not involved.
TEST(FakeSellerCentreProgram, PrintsItsSwitchesJournalsToItsFileAndEndsOnSigterm) {
  TempDir folder("korv-seller-program");
  const auto journal = folder / "journal.jsonl";
  const auto output = folder / "out.txt";
  platform::SpawnOptions options;
  options.argv = {KORV_FAKE_SELLER_CENTRE, "--journal", journal.string()};
  options.log_file = output;
  auto child = platform::spawn(options);
  json line;
  ASSERT_TRUE(wait_until([&] {
    const auto text = read_file(output);
    // The file is read while the program may still be writing; without the newline the line could
    // be cut short and the JSON parser would throw.
    if (text.find('\n') == std::string::npos) return false;
    line = json::parse(text.substr(0, text.find('\n')));
    return true;
  }));
  EXPECT_EQ(line["hosts"], json::array({"seller-us.tiktok.com", "seller-eu.tiktok.com", "seller.tiktokglobalshop.com",
                                        "widgets.seller-frame.test"}));
  const std::string spki = line.value("spki", "");
  EXPECT_FALSE(spki.empty());
  bool pinned = false;
  for (const auto& argument : line["browser_args"]) pinned |= argument == "--ignore-certificate-errors-spki-list=" + spki;
  EXPECT_TRUE(pinned) << line.dump();

  HttpClient client("https://127.0.0.1:" + std::to_string(line.value("port", 0)));
  client.set_ca_file(line.value("certificate", ""));
  // This plays the part of a page: it posts a journal entry the way another process can, with no
  // browser running.
  auto event = client.Post("/__fake/event",
                           R"({"kind": "journal", "action": "shop_switch", "from": "A", "to": "B", "session": 3})",
                           "application/json");
  ASSERT_TRUE(event);
  EXPECT_EQ(event->status, 200);
  // The file is parsed whole as a single JSON value, which works just because one entry was
  // written; a second line would make the parser throw.
  const auto entry = json::parse(read_file(journal));
  EXPECT_EQ(entry.value("action", ""), "shop_switch");
  // The request named no shop. The entry carries the one switched to, B, and not the one left
  // behind.
  EXPECT_EQ(entry.value("shop", ""), "B");
  auto log = client.Get("/__fake/log");
  ASSERT_TRUE(log);
  // Two requests: the posted event, and this very request for the log, which is counted before it
  // is answered.
  EXPECT_EQ(json::parse(log->body)["requests"].value("127.0.0.1", 0), 2);

  ::kill(child.pid(), SIGTERM);
  // An exit code of 0 shows that the program woke from its signal wait and returned from main, so
  // the server was taken down in order; ended by the signal itself, it would not report 0.
  EXPECT_EQ(child.wait_for(std::chrono::seconds(10)), 0);
}

}  // namespace
}  // namespace korv::test
