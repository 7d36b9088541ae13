#pragma once
// The JavaScript the publication executor runs in seller-centre pages. Every value (messages,
// selectors, task fields, limits) reaches a script as a call argument, never spliced into its
// source; cuts count code points, as the rest of the system does.
namespace korv::publication::scripts {

// (message, details JSON text or "") -> the diagnostics panel's lines.
extern const char* const DIAGNOSTICS_PANEL;
// Element snippets of a capture: (elements, limit, text_chars, html_chars) -> {count, elements:
// [{tag, tid, text, html} | {error}] for the visible ones among the first `limit`}.
extern const char* const ELEMENT_SNIPPETS;
// (element) -> the control description of an evidence record.
extern const char* const DESCRIBE_CONTROL;
// (element) -> {blocked: the reason or ""}: a disabled mark on it or an ancestor, a spinner,
// pointer-events none or a not-allowed cursor.
extern const char* const ENABLED_PROBE;
// (element) -> {pointer_events, cursor, ancestor_with_disabled_word}.
extern const char* const ENABLED_COMPUTED;

}  // namespace korv::publication::scripts
