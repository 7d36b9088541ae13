#pragma once
// The local paged lists: `page_size` 1 to 100, and a page beyond the last answers the last page.
#include <algorithm>
#include <cstdint>
#include <string>

#include "store/base/errors.h"

namespace korv {

inline constexpr const char* MESSAGE_PAGE_REQUEST_INVALID = "分页参数无效";

struct PageWindow {
  std::int64_t page = 1;
  std::int64_t page_size = 20;
  std::int64_t total = 0;
  std::int64_t total_pages = 1;
  std::int64_t offset() const { return (page - 1) * page_size; }
};

inline void check_page_request(std::int64_t page, std::int64_t page_size) {
  if (page < 1 || page_size < 1 || page_size > 100) throw ValidationError(MESSAGE_PAGE_REQUEST_INVALID);
}

// The window actually answered for `page` once the row count is known.
inline PageWindow page_window(std::int64_t page, std::int64_t page_size, std::int64_t total) {
  PageWindow w;
  w.page_size = page_size;
  w.total = total;
  w.total_pages = std::max<std::int64_t>(1, (total + page_size - 1) / page_size);
  w.page = std::min<std::int64_t>(page, w.total_pages);
  return w;
}

}  // namespace korv
