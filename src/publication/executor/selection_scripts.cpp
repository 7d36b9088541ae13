/*
 * Holds the JavaScript that the executor runs inside TikTok's pages, each script a function passed
 * to the browser as text. Most only read: they reduce the account selector, product picker, editor
 * or result dialogs to a small value that C++ can judge. Three change the page: one marks a list
 * box with an attribute, and two rewrite the product name. Scripts share no code, so helpers such
 * as `shown` and `cut` are repeated in each and differ slightly in what they count as visible.
 * Lengths are cut by code points, which keeps surrogate pairs whole.
 */
#include "publication/executor/selection_scripts.h"

namespace korv::publication::scripts {

// Reads one account block. Selectors are tried in order and the first non-empty text wins, leaving
// out the block's title and, for the descriptor, also the user. The name is "user / descriptor"
// with stray slashes trimmed, so "abc1" without a descriptor gives just "abc1". Since the user
// stands before the slash, account_username_identity gets it back from the name. Without a user
// the key is empty and the descriptor serves as the name.
const char* const ACCOUNT_BLOCK = R"JS((item, title) => {
  const collapse = (s) => String(s || "").replace(/\s+/g, " ").trim();
  const first = (selectors, skip) => {
    for (const selector of selectors) {
      for (const el of item.querySelectorAll(selector)) {
        const text = collapse(el.innerText || el.textContent);
        if (text && !skip.includes(text)) return text;
      }
    }
    return "";
  };
  const user = first(["div.cursor-pointer span.truncate", "div[class*='text-body-l-medium']",
                      "div.flex.flex-col > div", "span[class*='truncate']"], [title]);
  const descriptor = first([".pulse-tag-ng-content", "div[class*='text-body-m-regular']"], [title, user]);
  const name = (user + " / " + descriptor).replace(/^[\s\/]+|[\s\/]+$/g, "");
  return { account_key: user, account_name: user ? name : descriptor };
})JS";

// Describes the account selector while its list may still be closed. `popup_id` is the id that
// ASIA_LISTBOX_MARK expects. Test `has_selection` before using the name: without a chosen tag,
// `account_name` is the trigger's own text, which may be a mere prompt. A value of "on" is what
// browsers report for a checkbox without a value, so it counts as no key.
const char* const ASIA_TRIGGER_STATE = R"JS((trigger) => {
  const cut = (value, n) => Array.from(String(value || "")).slice(0, n).join("");
  const collapse = (s) => String(s || "").replace(/\s+/g, " ").trim();
  let tag = trigger.querySelector(".pulse-input-tag-item");
  if (!tag) {
    for (const el of trigger.querySelectorAll("[class*='tag-item']")) {
      if (el.closest("[data-tid='m4b_input_tag']")) { tag = el; break; }
    }
  }
  const valueOf = (el) => {
    if (!el) return "";
    let value = el.getAttribute("data-value") || el.getAttribute("data-id") || (el.dataset && el.dataset.value) || "";
    if (!value) {
      const input = el.querySelector("input");
      value = input ? input.value : "";
    }
    return value === "on" ? "" : value;
  };
  const image = tag ? tag.querySelector("img") : null;
  return {
    expanded: trigger.getAttribute("aria-expanded") === "true",
    popup_id: trigger.getAttribute("aria-controls") || "",
    has_selection: !!tag,
    selected_country_code: image ? (image.getAttribute("alt") || "") : "",
    account_key: valueOf(tag),
    account_name: cut(collapse(tag ? (tag.innerText || tag.textContent) : (trigger.innerText || trigger.textContent)), 240),
  };
})JS";

// Marks the list box belonging to the trigger, so that later selectors can find it by attribute
// without escaping its id. Old marks are removed first, which leaves at most one marked element
// even after the page has built a new list. An element with the right id but another role is not
// accepted. A hidden box is still marked and reported as found, so `visible` has to be read as
// well.
const char* const ASIA_LISTBOX_MARK = R"JS((popupId) => {
  for (const old of document.querySelectorAll("[data-korv-asia-listbox]")) old.removeAttribute("data-korv-asia-listbox");
  const box = document.getElementById(popupId);
  if (!box || box.getAttribute("role") !== "listbox") return { found: false, visible: false };
  box.setAttribute("data-korv-asia-listbox", "1");
  const r = box.getBoundingClientRect();
  const style = getComputedStyle(box);
  return { found: true, visible: r.width > 0 && r.height > 0 && style.visibility !== "hidden" && style.display !== "none" };
})JS";

// Gives one result per option, in the order received, each with its index, so a choice can be led
// back to its element. Hidden options carry only `visible: false`, and one that throws carries an
// error text, so a single broken option does not lose the others. The country and group come from
// the nearest group heading before the option among its siblings. To be selectable, an option
// needs a label or an input and no sign of being disabled. As in ASIA_TRIGGER_STATE, "on" is no
// key.
const char* const ASIA_OPTIONS = R"JS((options) => {
  const cut = (value, n) => Array.from(String(value || "")).slice(0, n).join("");
  const collapse = (s) => String(s || "").replace(/\s+/g, " ").trim();
  return options.map((option, index) => {
    try {
      const style = getComputedStyle(option);
      const r = option.getBoundingClientRect();
      const visible = style.display !== "none" && style.visibility !== "hidden" && r.width > 0 && r.height > 0;
      if (!visible) return { index, visible: false };
      let group = option.previousElementSibling;
      while (group && !group.matches("li[data-tid='m4b_select_optgroup']")) group = group.previousElementSibling;
      const label = option.querySelector("label[data-tid='m4b_checkbox']");
      const input = option.querySelector("input[type='checkbox'], input[type='radio']");
      const labelClass = label ? String(label.getAttribute("class") || "").toLowerCase() : "";
      const disabled = option.getAttribute("aria-disabled") === "true" || (input && input.disabled) ||
        (label && (label.getAttribute("aria-disabled") === "true" || labelClass.includes("disabled")));
      const selected = (input && input.checked) || labelClass.includes("checked") || labelClass.includes("selected") ||
        (label && label.getAttribute("aria-checked") === "true");
      let key = option.getAttribute("data-value") || option.getAttribute("data-id") || option.dataset.value ||
        (input ? (input.value || input.getAttribute("data-value") || "") : "");
      if (key === "on") key = "";
      const image = group ? group.querySelector("img") : null;
      return {
        index, visible: true, selectable: !disabled && !!(label || input), selected: !!selected,
        country_code: image ? (image.getAttribute("alt") || "") : "",
        group_text: group ? collapse(group.innerText || group.textContent) : "",
        account_key: key,
        account_name: cut(collapse(option.innerText || option.textContent), 240),
      };
    } catch (e) {
      return { index, error: cut(String(e && e.message ? e.message : e), 240) };
    }
  });
})JS";

// Collects a snapshot for diagnosis and changes nothing. Counts cover shown elements only, so a
// file input that the page hides counts as 0 although it exists. The list of controls stops at 40
// entries. Hidden buttons, and those with neither text nor `data-tid`, are passed over without
// using up a place.
const char* const ASIA_PAGE_DESCRIPTION = R"JS(() => {
  const cut = (value, n) => Array.from(String(value || "")).slice(0, n).join("");
  const shown = (el) => {
    const r = el.getBoundingClientRect();
    const style = getComputedStyle(el);
    return r.width > 0 && r.height > 0 && style.visibility !== "hidden" && style.display !== "none";
  };
  const visibleCount = (selector) => Array.from(document.querySelectorAll(selector)).filter(shown).length;
  const titles = Array.from(document.querySelectorAll("[data-tid='page-title'], h1")).filter(shown)
    .map((el) => String(el.innerText || "").trim()).filter(Boolean);
  const controls = [];
  for (const el of document.querySelectorAll("button, [role='button']")) {
    if (controls.length >= 40) break;
    if (!shown(el)) continue;
    const text = String(el.innerText || "").trim();
    const tid = el.getAttribute("data-tid") || "";
    if (!text && !tid) continue;
    controls.push({ tag: el.tagName.toLowerCase(), tid, text: cut(text, 120), disabled: !!el.disabled });
  }
  return {
    url: location.href,
    title: document.title,
    page_title: cut(titles.join(" | "), 300),
    publish_button_count: visibleCount("button[data-tid='create-video-dropdown']"),
    drawer_count: visibleCount("[data-tid='m4b_drawer']"),
    upload_input_count: visibleCount("[data-tid='m4b_drawer'] [data-tid='m4b_upload'] input[type='file']"),
    aigc_switch_count: visibleCount("#is_aigc_content_input"),
    controls,
  };
})JS";

// Evaluates to "loading", "interactive" or "complete", the standard values of the property.
const char* const READY_STATE = "() => document.readyState";

// Tells whether the product is attached to the post, not merely listed. An open picker dialog
// answers false at once, because the id may be visible there before the choice is confirmed. After
// that, one shown drawer must contain both the id and an action such as edit, remove or replace.
// The id must not be empty, since every text contains the empty string.
const char* const PRODUCT_BINDING = R"JS((productId) => {
  const shown = (el) => {
    const r = el.getBoundingClientRect();
    const style = getComputedStyle(el);
    return r.width > 0 && r.height > 0 && style.visibility !== "hidden" && style.display !== "none";
  };
  const picker = /选择\s*商品|select\s*product|商品\s*id|product\s*id/i;
  for (const dialog of document.querySelectorAll("[role='dialog'], .content-arco-modal, .theme-arco-modal")) {
    if (shown(dialog) && picker.test(dialog.innerText || "")) return false;
  }
  const actions = /编辑|edit|删除|remove|替换|replace/i;
  for (const drawer of document.querySelectorAll(".content-arco-drawer, .theme-arco-drawer, [class*='drawer-content']")) {
    const text = drawer.innerText || "";
    if (shown(drawer) && text.includes(productId) && actions.test(text)) return true;
  }
  return false;
})JS";

// Reports which editor fields exist and how far the upload is. The fields are looked up by
// presence, so a hidden one counts too. Upload words and the percentage are searched only in the
// first 1200 characters of the shown drawers' text: "上传中 45%" gives `uploading` true and 45.
// Without a percentage the value is null, which differs from 0. Nested drawers match more than one
// selector, so their text can appear twice.
const char* const POST_EDITOR_STATE = R"JS(() => {
  const cut = (value, n) => Array.from(String(value || "")).slice(0, n).join("");
  const shown = (el) => {
    const r = el.getBoundingClientRect();
    return r.width > 0 && r.height > 0 && getComputedStyle(el).visibility !== "hidden";
  };
  const text = Array.from(document.querySelectorAll(".content-arco-drawer, .theme-arco-drawer, [class*='drawer-content'], [data-tid='m4b_drawer']"))
    .filter(shown).map((el) => el.innerText || "").join("\n");
  const head = cut(text, 1200);
  const percent = head.match(/(\d{1,3})%/);
  return {
    has_description: !!document.querySelector("#video_desc_input, .post-to-tt-video-desc-textarea"),
    has_aigc: !!document.querySelector("#is_aigc_content_input, #disclose_posting_input"),
    has_product_input: !!document.querySelector("#product_name_input"),
    uploading: /上传中|uploading/i.test(head),
    upload_percent: percent ? Number(percent[1]) : null,
    drawer_text: cut(text, 500),
  };
})JS";

// Returns the index of the input to type into, or -1 when none is usable. Hidden and disabled
// inputs, radios and checkboxes are skipped. An input whose placeholder or label speaks of
// searching or products wins; otherwise the first usable one is taken. For a radio, a plain text
// box and a box with "搜索" the result is 2, and without the last one it is 1.
const char* const PRODUCT_SEARCH_INPUT = R"JS((inputs) => {
  const shown = (el) => {
    const r = el.getBoundingClientRect();
    return r.width > 0 && r.height > 0 && getComputedStyle(el).visibility !== "hidden";
  };
  let other = -1;
  for (let i = 0; i < inputs.length; i += 1) {
    const input = inputs[i];
    const type = String(input.getAttribute("type") || "").toLowerCase();
    if (!shown(input) || input.disabled || ["radio", "hidden", "checkbox"].includes(type)) continue;
    const hint = (String(input.getAttribute("placeholder") || "") + " " + String(input.getAttribute("aria-label") || "")).toLowerCase();
    if (hint.includes("search") || hint.includes("搜索") || hint.includes("商品")) return i;
    if (other < 0) other = i;
  }
  return other;
})JS";

// Finds the rows that carry the id as a whole word: "12345" matches "ID: 12345" but not "123456".
// The search goes on after a rejected hit, because the same row may show the id alone further on.
// The row list must name outer rows before the rows nested in them, as document order does, or one
// result would be counted twice. The indexes refer to the list passed in, an empty id matches
// nothing, and several matches are all returned for the caller to judge.
const char* const EXACT_PRODUCT_ROWS = R"JS((rows, productId) => {
  const cut = (value, n) => Array.from(String(value || "")).slice(0, n).join("");
  const shown = (el) => {
    const r = el.getBoundingClientRect();
    return r.width > 0 && r.height > 0 && getComputedStyle(el).visibility !== "hidden";
  };
  const word = /[A-Za-z0-9_-]/;
  const holds = (text) => {
    for (let at = text.indexOf(productId); at >= 0; at = text.indexOf(productId, at + 1)) {
      const before = at > 0 ? text[at - 1] : "";
      const after = text[at + productId.length] || "";
      if (!word.test(before) && !word.test(after)) return true;
    }
    return false;
  };
  const matches = [];
  const texts = [];
  const seen = new Set();
  rows.forEach((row, index) => {
    if (seen.has(row) || !shown(row)) return;
    seen.add(row);
    // A row nested in a matching row is the same result.
    for (const other of seen) if (other !== row && other.contains(row)) return;
    const text = String(row.innerText || "");
    if (productId && holds(text)) {
      matches.push(index);
      texts.push(cut(text.replace(/\s+/g, " ").trim(), 300));
    }
  });
  return { matches, texts };
})JS";

// Reads the choice from two places: the checked radio in the table and the linked product's card.
// Either one is an empty string when its element is absent, so the caller can tell which of them
// exists.
const char* const SELECTED_PRODUCT = R"JS(() => {
  const radio = document.querySelector("[data-tid='m4b_table'] input[type='radio']:checked");
  const card = document.querySelector("#link-product-item");
  return { checked: radio ? String(radio.value || "").trim() : "", card: card ? String(card.innerText || card.textContent || "") : "" };
})JS";

// Keeps the name input clean while the operator or the page edits it, by the rules of
// sanitize_tiktok_product_name; change both together. The window flag installs it once per
// document, and a second run returns false. Listeners run in the capture phase, so a click cleans
// the name before the clicked button's own handlers run. The setter comes from the prototype
// because frameworks such as React shadow `value` on the element and would miss the change.
// Dispatched events re-enter these listeners at once, and the dataset flag stops that recursion. A
// result that would be empty leaves the input alone.
const char* const PRODUCT_NAME_GUARD = R"JS(() => {
  if (window.__korvVideoProductNameGuardInstalled) return false;
  window.__korvVideoProductNameGuardInstalled = true;
  const INPUT_ID = "product_name_input";
  const latin = (s) => s.replace(/æ/g, "ae").replace(/Æ/g, "AE").replace(/œ/g, "oe").replace(/Œ/g, "OE")
    .replace(/ß/g, "ss").replace(/ẞ/g, "SS");
  const transliterate = (s) => latin(s).normalize("NFKD").replace(/[\u0300-\u036f]/g, "");
  const decode = (s) => String(s || "").replace(/&(amp|#0*38|#x0*26);?/gi, "&").normalize("NFKC");
  const unsupported = /[&・\u200d\ufe0e\ufe0f\u{1F000}-\u{1FAFF}\u{2600}-\u{27BF}]+/gu;
  const clean = (value) => {
    const decoded = decode(value);
    let nonLatin = false;
    for (const ch of decoded) {
      if (/\p{L}/u.test(ch) && !/[A-Za-z]/.test(transliterate(ch))) { nonLatin = true; break; }
    }
    const ascii = transliterate(decoded).replace(/[^A-Za-z0-9]+/g, " ").replace(/ +/g, " ").trim();
    if (!nonLatin && /[A-Za-z0-9]/.test(ascii)) return { cleaned: ascii };
    return { cleaned: decoded.replace(unsupported, " ").replace(/\s+/g, " ").trim() };
  };
  const sanitize = (el) => {
    if (!el || el.tagName !== "INPUT" || el.id !== INPUT_ID) return;
    // Compared with the raw value, as the executor's own cleaning does: a value that only NFKC
    // changes (a full-width space) must be rewritten too.
    const { cleaned } = clean(el.value);
    if (!cleaned || cleaned === el.value || el.dataset.korvVideoSanitizing === "1") return;
    el.dataset.korvVideoSanitizing = "1";
    try {
      const setter = Object.getOwnPropertyDescriptor(Object.getPrototypeOf(el), "value");
      if (setter && setter.set) setter.set.call(el, cleaned); else el.value = cleaned;
      el.dispatchEvent(new Event("input", { bubbles: true }));
      el.dispatchEvent(new Event("change", { bubbles: true }));
    } finally {
      delete el.dataset.korvVideoSanitizing;
    }
  };
  document.addEventListener("input", (event) => sanitize(event.target), true);
  document.addEventListener("change", (event) => sanitize(event.target), true);
  document.addEventListener("click", () => sanitize(document.getElementById(INPUT_ID)), true);
  sanitize(document.getElementById(INPUT_ID));
  return true;
})JS";

// One step in the page's own thread: a value that the guard or the page rewrote after it was
// read is left alone (the next pass reads it again), so a replacement never lands on a moved
// selection and doubles the name.
const char* const REPLACE_PRODUCT_NAME = R"JS((el, original, cleaned) => {
  if (!el || el.value !== original) return false;
  const setter = Object.getOwnPropertyDescriptor(Object.getPrototypeOf(el), "value");
  if (setter && setter.set) setter.set.call(el, cleaned); else el.value = cleaned;
  el.dispatchEvent(new Event("input", { bubbles: true }));
  el.dispatchEvent(new Event("change", { bubbles: true }));
  return true;
})JS";

}  // namespace korv::publication::scripts

namespace korv::publication::scripts {

// "Shown" is stricter than the browser layer's visible: opacity "0" and a zero size do not count.
const char* const PUBLISH_SUCCESS = R"JS((leaveOutEnglishPosted) => {
  const shown = (el) => {
    const style = getComputedStyle(el);
    const r = el.getBoundingClientRect();
    return style.visibility !== "hidden" && style.display !== "none" && style.opacity !== "0" && r.width > 0 && r.height > 0;
  };
  const chinese = ["你的视频发布成功", "视频发布成功", "发布成功"];
  const posted = /your\s+video\s+has\s+been\s+posted!?/i;
  const english = [/video\s+published\s+successfully/i, /published\s+successfully/i];
  for (const el of document.querySelectorAll("[role='dialog'], .content-arco-modal, .theme-arco-modal, [role='alert'], [role='status']")) {
    if (!shown(el)) continue;
    const text = String(el.innerText || "").trim();
    if (chinese.some((wanted) => text.includes(wanted))) return true;
    if (english.some((pattern) => pattern.test(text))) return true;
    if (!leaveOutEnglishPosted && posted.test(text)) return true;
  }
  return false;
})JS";

// Looks for the receipt in shown dialogs only; alerts and status lines, which PUBLISH_SUCCESS also
// reads, do not count. White space is removed on both sides, so a sentence that the page breaks
// over two lines still matches, while case must agree. Texts that become empty are filtered out,
// since an empty one would match any dialog. A dialog left in the page with opacity 0 does not
// count. The result is a plain boolean, as has_quality_receipt compares it with true.
const char* const QUALITY_RECEIPT = R"JS((texts) => {
  const shown = (el) => {
    const style = getComputedStyle(el);
    const r = el.getBoundingClientRect();
    return style.visibility !== "hidden" && style.display !== "none" && style.opacity !== "0" && r.width > 0 && r.height > 0;
  };
  const squeeze = (s) => String(s || "").replace(/\s+/g, "");
  const wanted = texts.map(squeeze).filter(Boolean);
  for (const el of document.querySelectorAll("[role='dialog'], .content-arco-modal, .theme-arco-modal")) {
    if (!shown(el)) continue;
    const text = squeeze(el.innerText);
    if (wanted.some((w) => text.includes(w))) return true;
  }
  return false;
})JS";

}  // namespace korv::publication::scripts
