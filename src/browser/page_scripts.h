#pragma once
// JavaScript run inside pages. Each text is a function declaration for Runtime.callFunctionOn;
// values always travel as call arguments.
#include <string>

namespace korv::browser::scripts {

// function(parts, op, arg): resolves a locator (parts: [{css} | {nth}]) and reads one thing.
// Answers {found: false} or {found: true, value} or {found: true, error}.
const std::string& locator_query();
// function(parts): the first match as an object (null without one).
const std::string& locator_first();
// function(parts): the array of all matches.
const std::string& locator_all();
// function(checkEnabled, scroll) on the element: actionability of a pointer action.
// Answers {ok: true, x, y} (centre in the frame's viewport) or {ok: false, reason, fatal}.
const std::string& pointer_prepare();
// function(x, y) on the element: "" when the element receives a click at that point, else the
// description of the element that would.
const std::string& hit_test();
// function(text) on the element: makes it ready for inserted text.
// Answers {ok: true, mode: "insert" | "done"} or {ok: false, reason, fatal}.
const std::string& fill_prepare();
// function() on an iframe element: [left, top] of its content box.
const std::string& frame_content_offset();
// function() on the element: whether it is an input of type file ("" or an error text).
const std::string& file_input_check();

}  // namespace korv::browser::scripts
