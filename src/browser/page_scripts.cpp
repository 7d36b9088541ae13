#include "browser/page_scripts.h"

namespace korv::browser::scripts {
namespace {

// The selector engine, placed at the top of every locator function. CSS does the matching;
// :has-text() is split off and applied as a filter on the compound it belongs to, and the rest
// of the selector is then matched below each filtered element.
const char* kEngine = R"JS(
  const korvSplitTop = (text) => {
    const out = []; let depth = 0, quote = null, start = 0;
    for (let i = 0; i < text.length; i++) {
      const c = text[i];
      if (quote) { if (c === '\\') { i++; continue; } if (c === quote) quote = null; continue; }
      if (c === '"' || c === "'") { quote = c; continue; }
      if (c === '\\') { i++; continue; }
      if (c === '(' || c === '[') depth++;
      else if (c === ')' || c === ']') depth--;
      else if (c === ',' && depth === 0) { out.push(text.slice(start, i)); start = i + 1; }
    }
    out.push(text.slice(start));
    return out.map(s => s.trim()).filter(s => s.length);
  };
  const korvParse = (sel) => {
    const steps = []; let css = '', texts = [], comb = '';
    let depth = 0, quote = null, i = 0;
    const isSpace = (c) => c === ' ' || c === '\t' || c === '\n' || c === '\r' || c === '\f';
    while (i < sel.length) {
      const c = sel[i];
      if (quote) {
        css += c;
        if (c === '\\' && i + 1 < sel.length) { css += sel[i + 1]; i += 2; continue; }
        if (c === quote) quote = null;
        i++; continue;
      }
      if (depth === 0 && sel.startsWith(':has-text(', i)) {
        let j = i + 10, value = '';
        while (isSpace(sel[j])) j++;
        if (sel[j] === '"' || sel[j] === "'") {
          const q = sel[j++];
          while (j < sel.length && sel[j] !== q) { if (sel[j] === '\\') j++; value += sel[j] ?? ''; j++; }
          j++;
          while (isSpace(sel[j])) j++;
        } else {
          while (j < sel.length && sel[j] !== ')') value += sel[j++];
          value = value.trim();
        }
        if (sel[j] !== ')') throw new Error('Malformed :has-text() in selector "' + sel + '"');
        texts.push(value);
        i = j + 1;
        continue;
      }
      if (depth === 0 && texts.length && (isSpace(c) || c === '>' || c === '+' || c === '~')) {
        steps.push({ comb, css: css.trim(), texts });
        css = ''; texts = [];
        while (isSpace(sel[i])) i++;
        comb = ' ';
        if (sel[i] === '>' || sel[i] === '+' || sel[i] === '~') { comb = sel[i]; i++; }
        while (isSpace(sel[i])) i++;
        if (comb === '+' || comb === '~')
          throw new Error('A sibling combinator after :has-text() is not supported: "' + sel + '"');
        continue;
      }
      if (c === '"' || c === "'") quote = c;
      else if (c === '(' || c === '[') depth++;
      else if (c === ')' || c === ']') depth--;
      css += c; i++;
    }
    steps.push({ comb, css: css.trim(), texts });
    return steps;
  };
  const korvNorm = (s) => String(s ?? '').replace(/\s+/g, ' ').trim().toLowerCase();
  const korvScoped = (root, css, comb) => {
    const sel = css.length ? css : '*';
    if (root.nodeType === 9) return Array.from(root.querySelectorAll(sel));
    return Array.from(root.querySelectorAll(':scope ' + (comb === '>' ? '> ' : '') + sel));
  };
  const korvOrder = (list) => {
    const unique = Array.from(new Set(list));
    unique.sort((a, b) => a === b ? 0 : (a.compareDocumentPosition(b) & 4 ? -1 : 1));
    return unique;
  };
  const korvQuery = (root, selector) => {
    const found = [];
    for (const complex of korvSplitTop(selector)) {
      let current = [root];
      for (const step of korvParse(complex)) {
        let next = [];
        for (const base of current) next.push(...korvScoped(base, step.css, step.comb));
        if (step.texts.length) {
          const needles = step.texts.map(korvNorm);
          next = next.filter(el => { const t = korvNorm(el.textContent); return needles.every(n => t.includes(n)); });
        }
        current = current.length > 1 ? korvOrder(next) : next;
      }
      found.push(...current);
    }
    return found.length > 1 ? korvOrder(found) : found;
  };
  const korvResolve = (parts) => {
    let list = [document];
    for (const part of parts) {
      if (part.css !== undefined) {
        const next = [];
        for (const root of list) next.push(...korvQuery(root, part.css));
        list = list.length > 1 ? korvOrder(next) : next;
      } else {
        const i = part.nth < 0 ? list.length + part.nth : part.nth;
        list = i >= 0 && i < list.length ? [list[i]] : [];
      }
    }
    return list;
  };
  const korvVisible = (el) => {
    if (!el.isConnected) return false;
    const r = el.getBoundingClientRect();
    if (!(r.width > 0 && r.height > 0)) return false;
    return getComputedStyle(el).visibility !== 'hidden';
  };
  const korvEnabled = (el) => {
    const form = ['BUTTON', 'INPUT', 'SELECT', 'TEXTAREA', 'OPTION', 'OPTGROUP'];
    if (form.includes(el.tagName) && el.matches(':disabled')) return false;
    return !el.closest('[aria-disabled="true"]');
  };
  const korvChecked = (el) => {
    if (el.tagName === 'INPUT' && (el.type === 'checkbox' || el.type === 'radio')) return el.checked;
    return el.getAttribute('aria-checked') === 'true';
  };
)JS";

std::string with_engine(const char* head, const char* body) {
  return std::string(head) + " {\n" + kEngine + body + "\n}";
}

}  // namespace

const std::string& locator_query() {
  static const std::string source = with_engine("function(parts, op, arg)", R"JS(
  const list = korvResolve(parts);
  if (op === 'count') return { found: true, value: list.length };
  const el = list[0];
  if (op === 'visible') return { found: true, value: !!el && korvVisible(el) };
  if (!el) return { found: false };
  switch (op) {
    case 'enabled': return { found: true, value: korvEnabled(el) };
    case 'checked': return { found: true, value: korvChecked(el) };
    case 'attribute': return { found: true, value: el.getAttribute(arg) };
    case 'innerText': return { found: true, value: el.innerText ?? el.textContent ?? '' };
    case 'innerHTML': return { found: true, value: el.innerHTML };
    case 'textContent': return { found: true, value: el.textContent ?? '' };
    case 'inputValue':
      if (!['INPUT', 'TEXTAREA', 'SELECT'].includes(el.tagName))
        return { found: true, error: 'Not an <input>, <textarea> or <select> element' };
      return { found: true, value: el.value };
    case 'domClick': el.click(); return { found: true, value: true };
    case 'scroll':
      el.scrollIntoView({ block: 'center', inline: 'center', behavior: 'instant' });
      return { found: true, value: true };
    case 'focus': el.focus(); return { found: true, value: true };
  }
  return { found: true, error: 'unknown operation ' + op };)JS");
  return source;
}

const std::string& locator_first() {
  static const std::string source = with_engine("function(parts)", R"JS(
  return korvResolve(parts)[0] ?? null;)JS");
  return source;
}

const std::string& locator_all() {
  static const std::string source = with_engine("function(parts)", R"JS(
  return korvResolve(parts);)JS");
  return source;
}

const std::string& pointer_prepare() {
  static const std::string source = with_engine("async function(checkEnabled, scroll)", R"JS(
  const el = this;
  if (!el.isConnected) return { ok: false, reason: 'element is not attached to the DOM' };
  if (!korvVisible(el)) return { ok: false, reason: 'element is not visible' };
  if (checkEnabled && !korvEnabled(el)) return { ok: false, reason: 'element is not enabled' };
  const vw = window.innerWidth, vh = window.innerHeight;
  let r = el.getBoundingClientRect();
  if (scroll && (r.top < 0 || r.left < 0 || r.bottom > vh || r.right > vw))
    el.scrollIntoView({ block: 'center', inline: 'center', behavior: 'instant' });
  r = el.getBoundingClientRect();
  // Stable: the same box across one animation frame (a timer stands in where frames are paused).
  await new Promise(done => { requestAnimationFrame(() => done()); setTimeout(done, 100); });
  const s = el.getBoundingClientRect();
  if (s.left !== r.left || s.top !== r.top || s.width !== r.width || s.height !== r.height)
    return { ok: false, reason: 'element is not stable' };
  const left = Math.max(s.left, 0), top = Math.max(s.top, 0);
  const right = Math.min(s.right, vw), bottom = Math.min(s.bottom, vh);
  if (!(right > left && bottom > top)) return { ok: false, reason: 'element is outside of the viewport' };
  return { ok: true, x: (left + right) / 2, y: (top + bottom) / 2 };)JS");
  return source;
}

const std::string& hit_test() {
  static const std::string source = R"JS(function(x, y) {
  const el = this;
  let hit = document.elementFromPoint(x, y);
  while (hit && hit.shadowRoot) {
    const inner = hit.shadowRoot.elementFromPoint(x, y);
    if (!inner || inner === hit) break;
    hit = inner;
  }
  if (!hit) return 'nothing at the click point receives pointer events';
  if (hit === el || el.contains(hit)) return '';
  const tag = (e) => {
    let s = '<' + e.tagName.toLowerCase();
    for (const a of Array.from(e.attributes).slice(0, 6))
      s += ' ' + a.name + '="' + String(a.value).slice(0, 80).replace(/[<>\n"]/g, ' ') + '"';
    return s + '>';
  };
  let root = hit;
  for (let e = hit; e && e !== document.body && e !== document.documentElement; e = e.parentElement) {
    const p = getComputedStyle(e).position;
    if (p === 'fixed' || p === 'absolute') { root = e; break; }
  }
  return tag(hit) + (root !== hit ? ' from ' + tag(root) + ' subtree' : '') + ' intercepts pointer events';
})JS";
  return source;
}

const std::string& fill_prepare() {
  static const std::string source = with_engine("function(text)", R"JS(
  const el = this;
  if (!el.isConnected) return { ok: false, reason: 'element is not attached to the DOM' };
  if (!korvVisible(el)) return { ok: false, reason: 'element is not visible' };
  if (!korvEnabled(el)) return { ok: false, reason: 'element is not enabled' };
  const tag = el.tagName;
  if (tag === 'INPUT') {
    const type = (el.type || 'text').toLowerCase();
    if (['checkbox', 'radio', 'file', 'button', 'submit', 'reset', 'image', 'hidden'].includes(type))
      return { ok: false, fatal: true, reason: 'Input of type "' + type + '" cannot be filled' };
    if (el.readOnly) return { ok: false, reason: 'element is not editable' };
    if (['date', 'time', 'datetime-local', 'month', 'week', 'color', 'range'].includes(type)) {
      el.value = text;
      el.dispatchEvent(new Event('input', { bubbles: true }));
      el.dispatchEvent(new Event('change', { bubbles: true }));
      return { ok: true, mode: 'done' };
    }
  } else if (tag === 'TEXTAREA') {
    if (el.readOnly) return { ok: false, reason: 'element is not editable' };
  } else if (!el.isContentEditable) {
    return { ok: false, fatal: true, reason: 'Element is not an <input>, <textarea> or [contenteditable] element' };
  }
  el.focus();
  if (tag === 'INPUT' || tag === 'TEXTAREA') {
    el.select();
    if (!text.length) {
      el.value = '';
      el.dispatchEvent(new Event('input', { bubbles: true }));
      el.dispatchEvent(new Event('change', { bubbles: true }));
      return { ok: true, mode: 'done' };
    }
  } else {
    const range = document.createRange();
    range.selectNodeContents(el);
    const selection = window.getSelection();
    selection.removeAllRanges();
    selection.addRange(range);
    if (!text.length) { document.execCommand('delete'); return { ok: true, mode: 'done' }; }
  }
  return { ok: true, mode: 'insert' };)JS");
  return source;
}

const std::string& frame_content_offset() {
  static const std::string source = R"JS(function() {
  const r = this.getBoundingClientRect();
  const s = getComputedStyle(this);
  return [r.left + this.clientLeft + (parseFloat(s.paddingLeft) || 0),
          r.top + this.clientTop + (parseFloat(s.paddingTop) || 0)];
})JS";
  return source;
}

const std::string& file_input_check() {
  static const std::string source = R"JS(function() {
  if (this.tagName !== 'INPUT' || (this.type || '').toLowerCase() !== 'file')
    return 'Node is not an <input type="file"> element';
  return '';
})JS";
  return source;
}

}  // namespace korv::browser::scripts
