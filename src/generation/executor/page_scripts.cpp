/*
 * Holds JavaScript sources that the C++ side evaluates in the page to read its state or act on the
 * extension panel. Most of them return a count, a flag or plain JSON data and keep nothing between
 * calls. Two pieces of state outlive a call: the probe script leaves its scan function and
 * observer on `window`, where a later poll finds them, and the panel scripts share the
 * `data-korv-baseline` mark on rows. That mark has to be set before the submit, because both the
 * row listing and the row click skip marked rows.
 */
#include "generation/executor/page_scripts.h"

namespace korv::generation::page_scripts {

// Runs at once when injected, unlike the other scripts, which are function expressions. The check
// on the stored observer keeps a second injection from observing twice. A candidate must be fixed
// or sticky and at least 280 by 120 pixels; a dialog role or aria-modal then settles it, otherwise
// the z-index must reach 100. So a fixed 300 by 200 box without a dialog role passes this limit at
// z-index 100 and fails at 99. Scanning writes only to `window`, never to the DOM, so it can't
// trigger its own observer. Only the last eight overlays in document order are kept.
const char* const DOM_PROBE = R"JS((() => {
  try {
    if (window.__korvDomProbeObserver) return;
    window.__korvDomProbeLastMutationAt = 0;
    const cut = (s, n) => Array.from(String(s ?? '')).slice(0, n).join('');
    const isOverlay = (el) => {
      if (!el || el.nodeType !== 1) return false;
      const s = getComputedStyle(el);
      if (s.display === 'none' || s.visibility === 'hidden' || Number(s.opacity) === 0) return false;
      const r = el.getBoundingClientRect();
      if (r.width < 280 || r.height < 120) return false;
      if (['nav', 'aside', 'header', 'footer'].includes(el.tagName.toLowerCase())) return false;
      if (s.position !== 'fixed' && s.position !== 'sticky') return false;
      if (el.getAttribute('role') === 'dialog' || el.getAttribute('aria-modal') === 'true') return true;
      const z = parseInt(s.zIndex, 10);
      return /^rgba?\(/.test(s.backgroundColor) && !Number.isNaN(z) && z >= 100;
    };
    const describe = (el) => {
      const s = getComputedStyle(el);
      const r = el.getBoundingClientRect();
      const z = parseInt(s.zIndex, 10);
      return {
        tag: el.tagName.toLowerCase(), id: el.id || '',
        className: cut(typeof el.className === 'string' ? el.className : el.getAttribute('class'), 180),
        role: el.getAttribute('role') || '', ariaModal: el.getAttribute('aria-modal') || '',
        position: s.position, zIndex: Number.isNaN(z) ? 0 : z,
        rect: [Math.round(r.x), Math.round(r.y), Math.round(r.width), Math.round(r.height)],
      };
    };
    const scan = (reason) => {
      const found = [];
      if (document.body) {
        for (const el of document.body.querySelectorAll('*')) if (isOverlay(el)) found.push(describe(el));
      }
      const overlays = found.slice(-8);
      window.__korvDomProbe = overlays;
      if (overlays.length) console.log('[KorvDomProbe] ' + JSON.stringify({ reason, overlays }));
      return overlays;
    };
    window.__korvReadDomProbe = scan;
    const start = () => {
      if (!document.body || window.__korvDomProbeObserver) return;
      const observer = new MutationObserver((batch) => {
        if (batch.some(m => m.addedNodes.length > 0 || m.type === 'attributes')) {
          window.__korvDomProbeLastMutationAt = Date.now();
          scan('mutation');
        }
      });
      observer.observe(document.body, { subtree: true, childList: true, attributes: true,
                                        attributeFilter: ['class', 'style', 'role', 'aria-modal'] });
      window.__korvDomProbeObserver = observer;
      scan('initial');
    };
    if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start, { once: true });
    else start();
  } catch (e) {}
})();)JS";

// Polling runs a fresh scan, so it also replaces the stored overlay list and logs a console line
// when something is found. The typeof test covers a document where the probe hasn't installed its
// function.
const char* const READ_DOM_PROBE =
    "() => typeof window.__korvReadDomProbe === 'function' ? window.__korvReadDomProbe('poll') : []";

// An element matching both selectors counts once, but nested dialogs count separately. The size
// test drops those with display none, since their box is 0 by 0; opacity isn't considered. The
// inner try lets one failing element be skipped without losing the count.
const char* const VISIBLE_DIALOGS = R"JS(() => {
  let n = 0;
  for (const el of document.querySelectorAll('[role="dialog"], [aria-modal="true"]')) {
    try {
      const r = el.getBoundingClientRect();
      if (el.isConnected && r.width > 0 && r.height > 0 && getComputedStyle(el).visibility !== 'hidden') n++;
    } catch (e) {}
  }
  return n;
})JS";

// The parentheses around the braces make them an object literal; without them the arrow function
// would have a block body. `pathname` leaves out the query and fragment.
const char* const PAGE_SNAPSHOT = R"JS(() => ({
  path: location.pathname,
  ready_state: document.readyState,
  viewport: { width: window.innerWidth, height: window.innerHeight },
}))JS";

// `count` covers the whole match list even though three nodes at most are described: seven matches
// give count 7 and three nodes. `cut` goes through Array.from to count code points, so a surrogate
// pair is never split at the limit. Here aria-disabled matters only on the element itself.
const char* const ENTRY_NODES = R"JS((els) => {
  const cut = (s, n) => Array.from(String(s ?? '')).slice(0, n).join('');
  return { count: els.length, nodes: els.slice(0, 3).map((el) => {
    const s = getComputedStyle(el);
    const r = el.getBoundingClientRect();
    const opacity = s.opacity === '' ? 1 : Number(s.opacity);
    const attributes = {};
    for (const a of Array.from(el.attributes)) {
      const n = a.name;
      if (n.startsWith('data-') || n.startsWith('aria-') || ['role', 'type', 'name'].includes(n))
        attributes[n] = cut(a.value, 240);
    }
    return {
      tag: el.tagName.toLowerCase(),
      visible: s.display !== 'none' && s.visibility !== 'hidden' && opacity > 0 && r.width > 0 && r.height > 0,
      enabled: !(el.matches(':disabled') || el.matches('[aria-disabled="true"]')),
      text: cut(String(el.innerText ?? '').trim(), 160),
      attributes,
      rect: { x: Math.round(r.x), y: Math.round(r.y), width: Math.round(r.width), height: Math.round(r.height) },
      html: cut(el.outerHTML, 4000),
    };
  }) };
})JS";

// Results keep the order and length of the input, so index i describes element i. Opacity is
// ignored, so a fully transparent element still counts as visible. Unlike the entry diagnostic,
// aria-disabled on an ancestor also disables the element.
const char* const ELEMENT_STATES = R"JS((els) => els.map((el) => {
  const r = el.getBoundingClientRect();
  const visible = el.isConnected && r.width > 0 && r.height > 0 && getComputedStyle(el).visibility !== 'hidden';
  const form = ['BUTTON', 'INPUT', 'SELECT', 'TEXTAREA', 'OPTION', 'OPTGROUP'];
  const enabled = !(form.includes(el.tagName) && el.matches(':disabled')) && !el.closest('[aria-disabled="true"]');
  return { visible, enabled };
}))JS";

// An element is dropped when a direct child has the same whole text, which keeps wrappers out. For
// a button containing only a span "OK", with both in the list, wanted "OK" gives [1], the span.
// `wanted` itself isn't trimmed, so it must come without outer spaces.
const char* const EXACT_TEXT_INDICES = R"JS((els, wanted) => {
  const whole = (el) => String(el.innerText ?? el.textContent ?? '').trim() === wanted;
  const out = [];
  els.forEach((el, i) => {
    if (!whole(el)) return;
    for (const child of el.children) if (whole(child)) return;
    out.push(i);
  });
  return out;
})JS";

// `button` says the row has a button at all, `enabled` that it can be clicked now; the C++ row
// count uses the first and the ready check the second. A row without a media key reports an empty
// key.
const char* const PANEL_ROWS = R"JS(() => {
  const rows = [];
  for (const host of document.querySelectorAll('#watermark-free-media-panel')) {
    if (!host.shadowRoot) continue;
    for (const row of host.shadowRoot.querySelectorAll('.item')) {
      if (!row.querySelector('.tag.video') || row.dataset.korvBaseline === '1') continue;
      const button = row.querySelector('.item-btn');
      rows.push({ key: row.dataset.mediaKey || '', button: !!button, enabled: !!button && !button.disabled });
    }
  }
  return rows;
})JS";

// Running it again is harmless: marked rows are set to the same value and counted again, so the
// result is the total of video rows, not of newly marked ones.
const char* const PANEL_MARK_BASELINE = R"JS(() => {
  let n = 0;
  for (const host of document.querySelectorAll('#watermark-free-media-panel')) {
    if (!host.shadowRoot) continue;
    for (const row of host.shadowRoot.querySelectorAll('.item')) {
      if (!row.querySelector('.tag.video')) continue;
      row.dataset.korvBaseline = '1';
      n++;
    }
  }
  return n;
})JS";

// The larger count is used, not the sum, because one file can appear both in an input and as a
// tile: 2 files and 3 tiles give 3. Files count even in a hidden input, tiles only when visible.
// An empty card selector skips the tile search, since querySelectorAll throws on an empty string.
const char* const ATTACHMENT_STATE = R"JS((containerSelector, cardSelector) => {
  const none = { attachment_count: 0, native_file_count: 0, visual_tile_count: 0 };
  const container = document.querySelector(containerSelector);
  if (!container) return none;
  const visible = (el) => {
    const s = getComputedStyle(el);
    const r = el.getBoundingClientRect();
    const opacity = s.opacity === '' ? 1 : Number(s.opacity);
    return s.display !== 'none' && s.visibility !== 'hidden' && opacity > 0 && r.width > 0 && r.height > 0;
  };
  let files = 0;
  for (const input of container.querySelectorAll('input[type="file"]')) files += input.files ? input.files.length : 0;
  let tiles = 0;
  if (cardSelector) for (const card of container.querySelectorAll(cardSelector)) if (visible(card)) tiles++;
  return { attachment_count: files > 0 ? Math.max(files, tiles) : tiles, native_file_count: files, visual_tile_count: tiles };
})JS";

// The computed style is read before it is overwritten, so a repeated call returns false once the
// setting holds. The important priority keeps ordinary style rules from turning pointer events
// back on.
const char* const PANEL_NON_BLOCKING = R"JS(() => {
  let changed = false;
  for (const host of document.querySelectorAll('#watermark-free-media-panel')) {
    if (getComputedStyle(host).pointerEvents !== 'none') changed = true;
    host.style.setProperty('pointer-events', 'none', 'important');
  }
  return changed;
})JS";

// The first unmarked video row with the key decides: if its button is missing or disabled, the
// result is false and no later row is tried. The filter must stay in step with the row listing, or
// a listed key might not be clickable.
const char* const PANEL_CLICK_ROW = R"JS((key) => {
  for (const host of document.querySelectorAll('#watermark-free-media-panel')) {
    if (!host.shadowRoot) continue;
    for (const row of host.shadowRoot.querySelectorAll('.item')) {
      if (!row.querySelector('.tag.video') || row.dataset.korvBaseline === '1') continue;
      if ((row.dataset.mediaKey || '') !== key) continue;
      const button = row.querySelector('.item-btn');
      if (!button || button.disabled) return false;
      button.click();
      return true;
    }
  }
  return false;
})JS";

// Looks only at the first panel host; without a shadow root both flags are false. Manual mode is
// recognised by the mode button's label, so a change of that text changes the result.
const char* const PANEL_CAPTURE_STATE = R"JS(() => {
  const host = document.querySelector('#watermark-free-media-panel');
  const root = host && host.shadowRoot;
  if (!root) return { attached: false, manual: false };
  const dot = root.querySelector('.status-dot');
  const mode = root.querySelector('.btn-mode');
  return { attached: !!dot && dot.classList.contains('on'),
           manual: !!mode && String(mode.textContent || '').includes('手动') };
})JS";

// True means that a click was dispatched, not that the control acted on it.
const char* const PANEL_CLICK_CONTROL = R"JS((selector) => {
  const host = document.querySelector('#watermark-free-media-panel');
  const control = host && host.shadowRoot && host.shadowRoot.querySelector(selector);
  if (!control) return false;
  control.click();
  return true;
})JS";

// Size and opacity play no part here, so an empty element still counts. Display is read on the
// element itself: a match inside a parent with display none can count too.
const char* const SHOWN_MATCHES = R"JS((els) => els.filter((el) => {
  const s = getComputedStyle(el);
  return s.display !== 'none' && s.visibility !== 'hidden';
}).length)JS";

}  // namespace korv::generation::page_scripts
