// The record layout of a ContentRevision, shared by the response envelope's
// read evidence and the status records that carry one.
#pragma once

#include "status/record_reader_internal.hpp"
#include "vossik/daemon/client.hpp"

namespace vossik::daemon::status {

template <>
struct RecordSpec<ContentRevision> {
  static constexpr std::string_view name = "ContentRevision";
  static constexpr FieldSpec<ContentRevision> fields[] = {
      field<Text, &ContentRevision::incarnation>("incarnation"),
      field<Text, &ContentRevision::commit_nonce>("commit_nonce"),
      field<I64, &ContentRevision::revision>("revision"),
  };
};

}  // namespace vossik::daemon::status
