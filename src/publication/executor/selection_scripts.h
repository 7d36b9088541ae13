#pragma once
// Page scripts of shop, account and product choice. Values reach them as arguments only.
namespace korv::publication::scripts {

// (item, title) -> {account_key, account_name} of a "发布账号" / "TikTok 账号详情" block.
extern const char* const ACCOUNT_BLOCK;
// (trigger) -> the Asia trigger state.
extern const char* const ASIA_TRIGGER_STATE;
// (popup_id) -> {found, visible}; a found listbox gets the marker attribute data-korv-asia-listbox.
extern const char* const ASIA_LISTBOX_MARK;
// (options) -> [{index, visible, selectable, selected, country_code, group_text, account_key,
// account_name} | {index, error}].
extern const char* const ASIA_OPTIONS;
// () -> the Asia page description.
extern const char* const ASIA_PAGE_DESCRIPTION;
// () -> the document's ready state.
extern const char* const READY_STATE;

// (product_id) -> whether the drawer shows the bound product card and no picker is open.
extern const char* const PRODUCT_BINDING;
// () -> the post editor's state while the upload runs.
extern const char* const POST_EDITOR_STATE;
// (inputs) -> the index of the search input to use, or -1.
extern const char* const PRODUCT_SEARCH_INPUT;
// (rows, product_id) -> {matches: [indices], texts: [first 300 characters]} of visible rows.
extern const char* const EXACT_PRODUCT_ROWS;
// () -> {checked: value of the picker's checked radio, card: text of #link-product-item}.
extern const char* const SELECTED_PRODUCT;
// () -> installs the product-name guard once per document.
extern const char* const PRODUCT_NAME_GUARD;
// (input, original, cleaned) -> whether the input still held `original` and now holds `cleaned`.
extern const char* const REPLACE_PRODUCT_NAME;

}  // namespace korv::publication::scripts

namespace korv::publication::scripts {

// (leave_out_english_posted) -> whether a shown success dialog, alert or status is on the frame.
extern const char* const PUBLISH_SUCCESS;
// (texts) -> whether a shown receipt container holds one of the texts (white space ignored).
extern const char* const QUALITY_RECEIPT;

}  // namespace korv::publication::scripts
