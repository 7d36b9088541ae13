#pragma once
// JavaScript the executor runs in the Doubao page. Each is a function declaration; values travel
// as call arguments, never spliced into the text.
namespace korv::generation::page_scripts {

// Init script: the DOM probe (overlay scan, mutation observer, "[KorvDomProbe] " console lines).
extern const char* const DOM_PROBE;
// () => the probe's overlay list, scanned now with reason "poll" ([] without the probe).
extern const char* const READ_DOM_PROBE;
// () => number of visible page dialogs ([role="dialog"], [aria-modal="true"]).
extern const char* const VISIBLE_DIALOGS;
// () => {path, ready_state, viewport: {width, height}}.
extern const char* const PAGE_SNAPSHOT;
// (elements) => {count, nodes: the first three, described for the page-entry diagnostic}.
extern const char* const ENTRY_NODES;
// (elements) => [{visible, enabled}] by the browser layer's rules.
extern const char* const ELEMENT_STATES;
// (elements) => indices of those whose whole text is exactly the first argument (innermost only).
extern const char* const EXACT_TEXT_INDICES;
// () => [{key, button, enabled}] of the panel's video rows without the baseline mark.
extern const char* const PANEL_ROWS;
// () => number of video rows marked as baseline.
extern const char* const PANEL_MARK_BASELINE;
// (containerSelector, cardSelector) => {attachment_count, native_file_count, visual_tile_count}
// read inside the composer container (plain CSS selectors).
extern const char* const ATTACHMENT_STATE;
// () => whether any panel host received pointer events before they were switched off.
extern const char* const PANEL_NON_BLOCKING;
// (mediaKey) => whether the row button of the unmarked video row with that key was clicked (an
// in-page click: the host takes no pointer events once a prompt was sent).
extern const char* const PANEL_CLICK_ROW;
// () => {attached, manual} of the panel's capture controls.
extern const char* const PANEL_CAPTURE_STATE;
// (selector) => clicks the first match of a control inside the panel's shadow root.
extern const char* const PANEL_CLICK_CONTROL;
// (els) => how many of the matches have a computed display other than none and are not hidden.
extern const char* const SHOWN_MATCHES;

}  // namespace korv::generation::page_scripts
