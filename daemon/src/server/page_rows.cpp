#include "server/page_rows_internal.hpp"
#include "vossik/platform/gcc12_string_warnings.hpp"

namespace vossik::daemon {

std::string too_many_rows_text(std::string_view key, const PageRows& rows, bool pages_with_offset) {
  return "`" + std::string(key) + "` " + std::to_string(rows.asked) +
         " asks for more rows than one reply can carry (at most " + std::to_string(rows.most) + " rows of " +
         std::to_string(rows.row_bytes) + " bytes or more fit in " + std::to_string(rpc::MAX_FRAME_BYTES) +
         " bytes); ask for fewer" + (pages_with_offset ? " and page on with `offset`" : "");
}

}  // namespace vossik::daemon
