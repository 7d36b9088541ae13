/*
 * Supplies the JavaScript function expressions that the executor evaluates inside a page, kept as
 * raw strings so that quotes and backslashes need no escaping. DIAGNOSTICS_PANEL is the script
 * that changes the page; the others read the elements handed to them and return plain JSON.
 * ENABLED_PROBE gives the verdict that is_enabled relies on, while ENABLED_COMPUTED gathers the
 * styles that explain a failed wait afterwards.
 */
#include "publication/executor/page_scripts.h"

namespace korv::publication::scripts {

// The panel's own data-lines attribute holds the history, so lines last from call to call but
// start empty in a new document. Eight lines are kept: the ninth message pushes out the first.
// Unreadable history is replaced by an empty list, so the new line still appears.
// pointer-events:none lets clicks through to the controls below, and textContent keeps markup in a
// message from being interpreted.
const char* const DIAGNOSTICS_PANEL = R"JS((message, detailsText) => {
  const id = "__korvel_diagnostics__";
  let panel = document.getElementById(id);
  if (!panel) {
    panel = document.createElement("pre");
    panel.id = id;
    panel.style.cssText = [
      "position:fixed", "right:12px", "bottom:12px", "z-index:2147483647", "max-width:480px",
      "max-height:260px", "overflow:auto", "margin:0", "padding:10px", "border-radius:8px",
      "background:rgba(12,18,28,.88)", "color:#d8f3ff", "font:12px/1.45 monospace",
      "white-space:pre-wrap", "pointer-events:none", "box-shadow:0 4px 18px rgba(0,0,0,.35)",
    ].join(";");
    document.documentElement.appendChild(panel);
  }
  let lines = [];
  try {
    lines = JSON.parse(panel.dataset.lines || "[]");
    if (!Array.isArray(lines)) lines = [];
  } catch (e) {
    lines = [];
  }
  const time = new Date().toLocaleTimeString();
  lines.push("[" + time + "] " + message + (detailsText ? " " + detailsText : ""));
  lines = lines.filter((line) => typeof line === "string" && line.trim() !== "").slice(-8);
  panel.dataset.lines = JSON.stringify(lines);
  panel.textContent = "自动化诊断\n" + lines.join("\n");
  console.log("[Korvel]", message, detailsText || "");
  return lines;
})JS";

// The limit is applied before the visibility test: with limit 5 and three of those five hidden,
// two entries come back, while count still gives the full number. An element that throws yields an
// error entry and the loop goes on.
const char* const ELEMENT_SNIPPETS = R"JS((elements, limit, textChars, htmlChars) => {
  const cut = (value, n) => Array.from(String(value || "")).slice(0, n).join("");
  const visible = (el) => {
    if (!el.isConnected) return false;
    const r = el.getBoundingClientRect();
    if (!(r.width > 0 && r.height > 0)) return false;
    return getComputedStyle(el).visibility !== "hidden";
  };
  const out = [];
  for (const el of elements.slice(0, limit)) {
    try {
      if (!visible(el)) continue;
      out.push({
        tag: el.tagName.toLowerCase(),
        tid: el.getAttribute("data-tid") || "",
        text: cut(String(el.innerText || el.textContent || "").replace(/\s+/g, " ").trim(), textChars),
        html: cut(el.outerHTML, htmlChars),
      });
    } catch (e) {
      out.push({ error: cut(String(e && e.message ? e.message : e), 200) });
    }
  }
  return { count: elements.length, elements: out };
})JS";

// className is an object on SVG elements, hence the string test. The loading selector is the same
// as in ENABLED_PROBE; change both together, or the evidence will contradict the verdict.
const char* const DESCRIBE_CONTROL = R"JS((el) => {
  const cut = (value, n) => Array.from(String(value || "")).slice(0, n).join("");
  const style = getComputedStyle(el);
  const attributes = {};
  for (const attribute of Array.from(el.attributes)) attributes[attribute.name] = attribute.value;
  const loadingSelector = ".theme-arco-spin-loading, [aria-busy='true'], [data-tid='m4b_loading'] [class*='spin']";
  const loading = el.matches(loadingSelector) || !!el.querySelector(loadingSelector);
  return {
    tag: el.tagName.toLowerCase(),
    text: cut(String(el.innerText || el.textContent || "").trim(), 200),
    class_name: typeof el.className === "string" ? el.className : "",
    attributes,
    disabled: !!el.disabled,
    aria_disabled: el.getAttribute("aria-disabled") || "",
    pointer_events: style.pointerEvents,
    cursor: style.cursor,
    opacity: style.opacity,
    active_loading: loading,
    outer_html: cut(el.outerHTML, 1200),
  };
})JS";

// The first reason found wins, from the element up to the root, then loading, then styles. A bare
// disabled attribute blocks whatever its value, and a class such as "Btn-Disabled" blocks by its
// lower-cased text.
const char* const ENABLED_PROBE = R"JS((el) => {
  for (let node = el; node && node.nodeType === 1; node = node.parentElement) {
    if (node.hasAttribute("disabled")) return { blocked: "disabled attribute" };
    if (node.getAttribute("aria-disabled") === "true") return { blocked: "aria-disabled" };
    const className = typeof node.className === "string" ? node.className : (node.getAttribute("class") || "");
    if (className.toLowerCase().includes("disabled")) return { blocked: "disabled class" };
  }
  const loadingSelector = ".theme-arco-spin-loading, [aria-busy='true'], [data-tid='m4b_loading'] [class*='spin']";
  if (el.matches(loadingSelector) || el.querySelector(loadingSelector)) return { blocked: "loading" };
  const style = getComputedStyle(el);
  if (style.pointerEvents === "none") return { blocked: "pointer-events none" };
  if (style.cursor === "not-allowed") return { blocked: "cursor not-allowed" };
  return { blocked: "" };
})JS";

// Reports the nearest class text containing the word, cut to 160 code points, and passes no
// judgement itself.
const char* const ENABLED_COMPUTED = R"JS((el) => {
  const style = getComputedStyle(el);
  let word = "";
  for (let node = el; node && node.nodeType === 1; node = node.parentElement) {
    const className = typeof node.className === "string" ? node.className : (node.getAttribute("class") || "");
    if (className.toLowerCase().includes("disabled")) {
      word = Array.from(className).slice(0, 160).join("");
      break;
    }
  }
  return { pointer_events: style.pointerEvents, cursor: style.cursor, ancestor_with_disabled_word: word };
})JS";

}  // namespace korv::publication::scripts
