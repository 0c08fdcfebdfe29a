/*
 * Words the two refusals of a page that exceeds the reply cap: one from the row count alone, one
 * from the measured size. Both name the parameter and the cap, and mention `offset` only where the
 * method can page.
 */
#include "server/page_rows_internal.hpp"
#include "vossik/platform/gcc12_string_warnings.hpp"

namespace vossik::daemon {

std::string too_many_rows_text(std::string_view key, const PageRows& rows, bool pages_with_offset) {
  return "`" + std::string(key) + "` " + std::to_string(rows.asked) +
         " asks for more rows than one reply can carry (at most " + std::to_string(rows.most) + " rows of " +
         std::to_string(rows.row_bytes) + " bytes or more fit in " + std::to_string(rpc::MAX_FRAME_BYTES) +
         " bytes); ask for fewer" + (pages_with_offset ? " and page on with `offset`" : "");
}

std::string page_too_large_text(std::string_view key, std::uint64_t asked, std::uint64_t reply_bytes,
                                std::uint64_t fitting_rows, bool pages_with_offset) {
  std::string text = "`" + std::string(key) + "` " + std::to_string(asked) + " asks for a page of " +
                     std::to_string(reply_bytes) + " bytes, more than one reply can carry (" +
                     std::to_string(rpc::MAX_FRAME_BYTES) + " bytes); ";
  // With no fitting row a smaller limit would not help, so the text ends here, without the advice
  // to ask for fewer or to page on.
  if (fitting_rows == 0) return text + "not even its first row fits";
  text += "its first " + std::to_string(fitting_rows) + (fitting_rows == 1 ? " row fits" : " rows fit") +
          ": ask for fewer";
  return text + (pages_with_offset ? " and page on with `offset`" : "");
}

}  // namespace vossik::daemon
