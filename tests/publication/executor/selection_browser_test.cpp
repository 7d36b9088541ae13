// Shop check, account choice and product binding in headless chromium against the fake seller
// centre, and the product-name guard agreeing with the C++ rule.
#include <gtest/gtest.h>

#include "publication/executor/errors.h"
#include "publication/executor/selection_rules.h"
#include "store/base/yaml_data.h"
#include "support/publication_executor_fixture.h"

namespace korv::publication {
namespace {

using Selection = testing_support::SellerCentreExecutorTest;

// The number that has to match in full. The picker scenarios answer a search for it with one exact
// row, with longer numbers or with two exact rows.
constexpr const char* PRODUCT_ID = "1729384756102938475";

using testing_support::step_of;

// A step as the flow file would hold it, in inline YAML for step_of(). The phrase under
// account_error_texts is the one the permission test expects to find quoted in its error.
const char* const PRODUCT_STEP =
    "{type: select_product_by_id, wait_ms: 8000, search_settle_ms: 200,"
    " trigger_selectors: [\"[data-tid='m4b_drawer'] button[data-tid='add-product-button']\"],"
    " modal_selectors: [\".content-arco-modal:has-text('选择商品')\"],"
    " confirm_selectors: [\"button[data-tid='picker-confirm']\"], account_error_texts: [暂无权限添加商品]}";

// Turns the outcome of a step into a string, so that a table can hold the expected error and use
// an empty one for success. Only the attention error and types derived from it are caught; any
// other exception escapes and fails the test.
std::string attention_of(const std::function<void()>& action) {
  try {
    action();
  } catch (const PublicationAttentionError& e) {
    return e.what();
  }
  return "";
}

// Gives the product tests an editor in which the product entry can be used. drawer_page() does the
// clicks and the upload in the order the page needs, and with_product() gives the record whose
// product the steps then look for.
class SelectionInDrawer : public Selection {
 protected:
  // An editor (the direct one unless named) with its drawer open and a video uploaded, so the
  // product entry is usable.
  const browser::Page& drawer_page(nlohmann::json scenario,
                                   const std::string& url = test::FakeSellerCentre::direct_url("US")) {
    const auto& page = open(url, scenario);
    // The menu has to be open before its entry can be clicked, and that entry opens the drawer
    // that holds the file input used below.
    page.locator("button[data-tid='create-video-dropdown']").click();
    page.locator("[role='menuitem'][data-tid='upload-to-tiktok']").click();
    // Written before it is handed to the input, because the browser needs a real file to select.
    test::write_file(store.root.app() / "videos" / "a1.mp4", "video bytes");
    page.locator("[data-tid='m4b_drawer'] [data-tid='m4b_upload'] input[type='file']")
        .set_input_files({store.root.app() / "videos" / "a1.mp4"});
    return page;
  }
  TaskRecord with_product() const {
    TaskRecord task = task_record();
    task["product_reference"] = PRODUCT_ID;
    return task;
  }
};

// The third case is the one to keep in mind when changing the comparison: "Shop" is contained in
// "Shop UK", so a test for containment would take the wrong shop as already selected. The last
// case limits the names quoted in the error, where an entry of 170 letters appears with its first
// 160.
TEST_F(Selection, ShopCheckOpensTheMenuOnlyForAnotherShop) {
  struct Case {
    std::string name;
    nlohmann::json scenario;
    std::string shop;
    std::string switched_to;  // empty: no switch
    std::string error;
  } cases[] = {
      {"a service label first", {{"switcher", "label_first"}}, "Korvel Test Shop", "", ""},
      {"switcher after one reload", {{"switcher", "after_reload"}}, "Korvel Test Shop", "", ""},
      {"Shop while Shop UK is shown", {{"shops", {"Shop UK", "Shop"}}, {"current_shop", "Shop UK"}}, "Shop", "Shop", ""},
      {"no entry for the shop", {{"shops", {"Alpha Shop", std::string(170, 'B')}}}, "Zed",
       "", "TikTok 店铺菜单中未找到任务店铺“Zed”，当前可选：Alpha Shop、" + std::string(160, 'B')},
  };
  for (const auto& c : cases) {
    // Empties the journal as well, so the count of exactly one switch below belongs to this case
    // alone.
    seller_->reset();
    const auto& page = open(test::FakeSellerCentre::direct_url("US"), c.scenario);
    TaskRecord task = task_record();
    task["shop_name"] = c.shop;
    EXPECT_EQ(attention_of([&] { executor_->ensure_shop_selected(page, task); }), c.error) << c.name;
    auto switches = seller_->journal_of("shop_switch");
    // Also holds for the case that ends in an error: a shop that is not in the menu must not lead
    // to a switch to some other one.
    if (c.switched_to.empty()) {
      EXPECT_TRUE(switches.empty()) << c.name;
    } else {
      ASSERT_EQ(switches.size(), 1u) << c.name;
      EXPECT_EQ(switches[0]["to"], c.switched_to) << c.name;
    }
  }
}

// The label stays for 2000 ms, longer than the 0.8 s after which a text counts as settled. Being
// unchanged is therefore not enough: the check has to keep waiting for a shop name, well within
// its 15 s, and must not open the menu because the label differs from the task's shop.
TEST_F(Selection, ServiceLabelForTwoSecondsOpensNoMenu) {
  // The settled-text wait with its own figures: 15 s for the shop name, 0.8 s unchanged.
  PublicationTimings timings = fast_timings();
  timings.shop_settle_wait = PublicationTimings{}.shop_settle_wait;
  timings.shop_text_stable = PublicationTimings{}.shop_text_stable;
  // The timings are passed in at construction, so other figures need a new executor. It then has
  // to open the evidence folder itself, because the trace read back at the end comes from there.
  executor_ = std::make_unique<TikTokPublicationExecutor>(
      test::FakeSellerCentre::flow_path(), store.root.app() / "evidence" / "publication",
      publication_run_callbacks(context(), "t1"), store_task_paths(context()), timings);
  executor_->open_evidence(evidence(), false);
  seller_->reset();
  const auto& page =
      open(test::FakeSellerCentre::direct_url("US"), {{"switcher", "label_first"}, {"switcher_label_ms", 2000}});
  TaskRecord task = task_record();
  task["shop_name"] = "Korvel Test Shop";
  EXPECT_NO_THROW(executor_->ensure_shop_selected(page, task));
  EXPECT_TRUE(seller_->journal_of("shop_switch").empty());
  EXPECT_EQ(page.locator("[data-uid='unified-nav-bar:profile-popover']").count(), 0);
  auto lines = testing_support::json_lines(evidence() / "automation-trace.jsonl");
  ASSERT_GE(lines.size(), 2u);
  // The check and its outcome are the last two lines of the trace. The text recorded is the shop
  // name and not the label, which shows that the decision was made after the label had gone.
  EXPECT_EQ(lines[lines.size() - 2]["message"], "检查 TikTok 当前店铺");
  EXPECT_EQ(lines[lines.size() - 2]["details"]["current_nav_text"], "Korvel Test Shop");
  EXPECT_EQ(lines[lines.size() - 2]["details"]["already_matches"], true);
  EXPECT_EQ(lines.back()["message"], "TikTok 当前店铺已匹配，跳过店铺选择");
}

// The fake accepts the click on the account but goes on showing the old one. On this editor that
// is no reason to stop: the step notes that the switch was not confirmed, ends by saying that the
// current account is kept, and does not throw.
TEST_F(Selection, WesternChoiceNotAppliedIsTracedAndTheRunGoesOn) {
  const auto& page = open(test::FakeSellerCentre::direct_url("US"),
                          {{"account",
                            {{"current", {{"name", "other_user"}, {"label", "营销账号"}}},
                             {"options", {{{"name", "other_user"}, {"label", "营销账号"}}, {{"name", "abc1"}, {"label", "官方账号"}}}},
                             {"click_not_applied", true}}}});
  page.locator("button[data-tid='create-video-dropdown']").click();
  page.locator("[role='menuitem'][data-tid='upload-to-tiktok']").click();
  TaskRecord task = task_record();
  task["tiktok_publish_account_name"] = "abc1";
  EXPECT_NO_THROW(executor_->select_publish_account(
      page, task,
      step_of("{type: select_publish_account, wait_ms: 1500, trigger_selectors: [\"[data-tid='publish-account-trigger']\"]}")));
  auto messages = traced();
  EXPECT_NE(std::find(messages.begin(), messages.end(), "点击后未确认发布账号已切换"), messages.end());
  EXPECT_EQ(messages.back(), "未能自动选择任务指定的发布账号，保持当前账号");
}

// Unlike the western choice above, this step cannot go on without its list: when the box does not
// open within the step's 1200 ms, the run stops with an error for the operator.
TEST_F(Selection, AsiaListboxThatNeverOpensIsTheAttentionError) {
  const auto& page = open(test::FakeSellerCentre::asia_url("TH"), {{"asia", {{"listbox_never_opens", true}}}});
  page.locator("button[data-tid='create-video-dropdown']").click();
  page.locator("[role='menuitem'][data-tid='upload-to-tiktok']").click();
  EXPECT_EQ(attention_of([&] {
              executor_->select_asia_publish_account(
                  page, task_record(),
                  step_of("{type: select_asia_publish_account, wait_ms: 1200, trigger_selectors: "
                          "[\"[data-tid='asia-account-select']\"]}"));
            }),
            "发布账号下拉框未展开，无法读取可选账号");
}

// Runs the selection poller on a second thread against the page the steps work on. The poller's
// function uses executor_ through the fixture, so it has to be joined before executor_ is replaced
// or torn down.
class AsiaDrawer : public SelectionInDrawer {
 protected:
  // The Asia editor with its drawer open, a video uploaded and the selection poller running
  // beside the steps, as the run starts it.
  const browser::Page& asia_drawer(const nlohmann::json& asia) {
    seller_->reset();
    const auto& page = drawer_page({{"asia", asia}}, test::FakeSellerCentre::asia_url("TH"));
    // Captures the page by value, so the thread does not depend on the local reference of this
    // function.
    poller_ = std::make_unique<SideTask>([this, page](std::stop_token stop) {
      executor_->poll_selection(page, stop);
      return std::string();
    });
    return page;
  }
  void TearDown() override {
    // Stops the poller before the base teardown takes away what it uses. An assertion may have
    // left the test before its own stop; after a normal end this is a second call on a poller
    // already joined.
    if (poller_) poller_->stop_and_join();
    SelectionInDrawer::TearDown();
  }
  std::unique_ptr<SideTask> poller_;
};

const char* const ASIA_STEP =
    "{type: select_asia_publish_account, wait_ms: 8000, trigger_selectors: [\"[data-tid='asia-account-select']\"],"
    " option_selector: \"li[role='option']\"}";

// The rows show how the account is found. The saved key decides when it can be matched; a disabled
// account gives way to the first usable one; and when every option's value reads "on", the name
// decides regardless of case, so KORVEL_TH_ALT finds korvel_th_alt. An account already selected is
// left as it is, with a trace line of its own.
TEST_F(AsiaDrawer, AccountChoiceThroughTheRunStepAndThePollerReadingIt) {
  struct Case {
    std::string name;
    nlohmann::json asia;
    std::string task_key, task_name;
    std::string chosen;       // the name the trigger shows afterwards
    std::string last_trace;   // the chooser's last word
  } cases[] = {
      {"the saved account by key", nlohmann::json::object(), "7310000000000000002", "", "korvel_th_alt",
       "已自动选择亚洲发布账号"},
      {"the saved account disabled: the first usable", {{"disabled", {"7310000000000000002"}}}, "7310000000000000002",
       "korvel_th_alt", "korvel_th_main", "已自动选择亚洲发布账号"},
      {"values read \"on\": the name decides", {{"on_values", true}}, "7310000000000000002", "KORVEL_TH_ALT",
       "korvel_th_alt", "已自动选择亚洲发布账号"},
      {"the saved account already selected", {{"selected", "7310000000000000002"}}, "7310000000000000002", "",
       "korvel_th_alt", "亚洲发布账号已选中保存账号"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new executor for each case, so that the account and product the poller reported in the
    // case before cannot satisfy the waits below.
    executor_ = std::make_unique<TikTokPublicationExecutor>(
        test::FakeSellerCentre::flow_path(), store.root.app() / "evidence" / "publication",
        publication_run_callbacks(context(), "t1"), store_task_paths(context()), fast_timings());
    executor_->open_evidence(evidence(), false);
    const auto& page = asia_drawer(c.asia);
    TaskRecord task = with_product();
    task["tiktok_publish_account_key"] = c.task_key;
    task["tiktok_publish_account_name"] = c.task_name;
    // Goes through run_step and not straight to the chooser as the listbox test does, because the
    // poller depends on what the run learns from the step.
    EXPECT_NO_THROW(executor_->run_step(page, step_of(ASIA_STEP), task, 4));
    EXPECT_EQ(page.locator("[data-tid='asia-account-select'] .pulse-input-tag-item").inner_text(), c.chosen);
    auto messages = traced();
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.back(), c.last_trace);
    // The progress text is written when an account was chosen. For the account that was already
    // selected the test makes no claim about it.
    if (c.last_trace == "已自动选择亚洲发布账号") {
      EXPECT_EQ(value("SELECT progress_message FROM publication_tasks WHERE id = 't1'"), "已选择可用的 TikTok 发布账号");
    }
    // The poller reads the chosen account through the step's trigger, and the product the
    // operator binds, and cleans the product name the page copies in.
    EXPECT_TRUE(test::wait_until([&] { return executor_->last_publish_account().account_name == c.chosen; }))
        << executor_->last_publish_account().account_name;
    // Binds the product on the fake's side while no step is running, so only the poller can notice
    // it.
    seller_->control({{"action", "bind_product_by_hand"}, {"product_id", PRODUCT_ID}});
    EXPECT_TRUE(test::wait_until([&] { return executor_->last_product_id() == PRODUCT_ID; }));
    EXPECT_TRUE(test::wait_until([&] { return page.locator("#product_name_input").input_value() == "Cafe Creme"; }));
    // A direct read of the page has to agree with what the poller stored.
    EXPECT_EQ(executor_->read_selected_account(page).account_name, c.chosen);
    // Has to come before the next round, which replaces the executor this thread is still using.
    poller_->stop_and_join();
    // Clears the text, so the next case cannot pass on the message of this one.
    store.exec("UPDATE publication_tasks SET progress_message = '' WHERE id = 't1'");
  }
}

// Both refusals stop the choice and leave it to the operator: a number that merely resembles the
// id is not taken, and with two exact rows neither is picked.
TEST_F(SelectionInDrawer, ExactProductRowsOnly) {
  struct Case {
    std::string picker, error;
  } cases[] = {
      {"ok", ""},
      {"longer_numbers", std::string("未找到商品 ID ") + PRODUCT_ID + " 的完全匹配结果，已停止自动选择"},
      {"two_exact", std::string("商品 ID ") + PRODUCT_ID + " 返回多个完全匹配结果，已停止自动选择"},
  };
  for (const auto& c : cases) {
    const auto& page = drawer_page({{"picker", c.picker}});
    EXPECT_EQ(attention_of([&] { executor_->select_product_by_id(page, with_product(), step_of(PRODUCT_STEP)); }),
              c.error)
        << c.picker;
    if (c.error.empty()) {
      // Reads the id back from the page, since a step that ends without an error has not yet shown
      // that the right product is bound.
      EXPECT_EQ(executor_->read_selected_product_id(page), PRODUCT_ID);
    }
  }
}

// The account in the error comes from the page, not from the task: the key is the bare name shown
// there, and the name has its label added, as in "seen_user / 营销账号".
TEST_F(SelectionInDrawer, PermissionPhraseAfterConfirmCarriesTheObservedAccount) {
  const auto& page = drawer_page({{"picker", "permission_after_confirm"},
                                  {"account", {{"current", {{"name", "seen_user"}, {"label", "营销账号"}}}}}});
  // attention_of() would give only the text, and this test also needs the account stored in the
  // error, so it catches the exact type itself.
  try {
    executor_->select_product_by_id(page, with_product(), step_of(PRODUCT_STEP));
    // Without this line a step that ends normally would skip the handler and the test would pass
    // without a check.
    ADD_FAILURE() << "no error";
  } catch (const PublishAccountPermissionError& e) {
    EXPECT_STREQ(e.what(),
                 "TikTok 提示该发布账号无权添加商品（“暂无权限添加商品”）：请为该企业账号开通或恢复商品添加权限后重试，"
                 "已停止自动填写");
    EXPECT_EQ(e.account_key(), "seen_user");
    EXPECT_EQ(e.account_name(), "seen_user / 营销账号");
  }
}

// Confirming leaves the picker open in this scenario, so the step cannot finish by its own click.
// It has to notice that the product was bound by other means and end without an error.
TEST_F(SelectionInDrawer, OperatorBindingByHandEndsTheStep) {
  const auto& page = drawer_page({{"picker", "confirm_stays_open"}});
  // Plays the operator on a second thread, because the step blocks this one. It waits for the
  // picker, so the binding falls into the time in which the step is at work.
  std::thread operator_hand([&] {
    test::wait_until([&] { return page.locator("#product-picker").count() > 0; });
    seller_->control({{"action", "bind_product_by_hand"}, {"product_id", PRODUCT_ID}});
  });
  // The check has to be one that carries on after a failure: the join below must be reached, since
  // destroying a thread that is still joinable ends the whole program.
  EXPECT_NO_THROW(executor_->select_product_by_id(page, with_product(), step_of(PRODUCT_STEP)));
  operator_hand.join();
  auto messages = traced();
  EXPECT_NE(std::find(messages.begin(), messages.end(), "检测到用户手工完成商品绑定，继续后续发布步骤"), messages.end());
}

// The guard in the page and the C++ function apply the same rule twice. The expected values are
// computed by the C++ side, so a change to one of the two shows up here as a difference.
TEST_F(SelectionInDrawer, GuardCleansTheNameLikeTheCppRule) {
  const auto& page = drawer_page(nlohmann::json::object());
  // The product is bound before the guard is installed, so the name is already in the input and
  // the guard has to clean that value too, not only later typing.
  seller_->control({{"action", "bind_product_by_hand"}, {"product_id", PRODUCT_ID}});
  executor_->install_product_name_guard(page);
  browser::Locator input = page.locator("#product_name_input");
  ASSERT_TRUE(test::wait_until([&] { return input.input_value() == "Cafe Creme"; })) << input.input_value();
  EXPECT_FALSE(input.get_attribute("data-korv-video-sanitizing").has_value());

  // Picked for the places where two implementations drift apart: accents, ß, full-width letters,
  // the ideographic space, and an emoji that JavaScript stores as two units. The ampersand comes
  // as a name, as hexadecimal 26 with a capital X, and as decimal 38 with leading zeros and no
  // semicolon, all meaning the same character.
  const std::vector<std::string> names = {"Café & Crème", "ñandú", "Straße", "Tom &amp; Jerry", "Tom &#X26; Jerry",
                                          "Tom &#0038 Jerry", "Tom\u3000Jerry", "保温杯😀", "Ｔｅａ Ｃｕｐ"};
  for (const auto& name : names) {
    input.fill(name);  // the guard's input listener cleans it as the page sees it
    std::string expected = sanitize_tiktok_product_name(name);
    // The listener may clean the text after fill() has returned, so the value is waited for and
    // not read once.
    EXPECT_TRUE(test::wait_until([&] { return input.input_value() == expected; }))
        << name << " -> " << input.input_value() << " expected " << expected;
  }
  // Nothing left to keep: the input stays as typed.
  input.fill("★★");
  EXPECT_EQ(input.input_value(), "★★");
}

}  // namespace
}  // namespace korv::publication
