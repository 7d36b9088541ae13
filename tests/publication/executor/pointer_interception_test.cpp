// The reading of a click refused because another element would receive it.
#include <gtest/gtest.h>

#include <stdexcept>

#include "publication/executor/flow_steps.h"

namespace korv::publication {
namespace {

TEST(PointerInterception, DescriptionTable) {
  const std::string long_tag = "<div class=\"" + std::string(320, 'x') + "\">";
  struct Case {
    std::string error, blocker, container;
  } cases[] = {
      // Blocker first, the floating root it belongs to last; only the line naming them counts.
      {"Timeout 400ms exceeded.\nretrying click action\n<span class=\"dot\"> from <div data-uid=\"assistant:float\"> "
       "subtree intercepts pointer events",
       "<span class=\"dot\">", "<div data-uid=\"assistant:float\">"},
      // The covering element is its own root: one tag, no description.
      {"Timeout exceeded.\n<div class=\"guide-layer\" style=\"position:fixed\"> intercepts pointer events", "", ""},
      {"Timeout 400ms exceeded waiting for the element to be visible", "", ""},
      {"<i> from " + long_tag + " subtree intercepts pointer events", "<i>", long_tag.substr(0, 300)},
      // A closing tag or a bare "<" is not an opening tag.
      {"</b> <b> intercepts pointer events", "", ""},
  };
  for (const auto& c : cases) {
    EvidenceJson description = describe_pointer_interception(c.error);
    if (c.blocker.empty()) {
      EXPECT_TRUE(description.empty()) << c.error << " " << description.dump();
      continue;
    }
    EXPECT_EQ(description.value("blocker", ""), c.blocker) << c.error;
    EXPECT_EQ(description.value("container", ""), c.container) << c.error;
  }
  EXPECT_TRUE(is_pointer_interception(std::runtime_error("<a> intercepts pointer events")));
  EXPECT_FALSE(is_pointer_interception(std::runtime_error("Timeout 400ms exceeded")));
}

}  // namespace
}  // namespace korv::publication
