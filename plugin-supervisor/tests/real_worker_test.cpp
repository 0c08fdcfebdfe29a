// The supervisor against the real worker program, `vossik-plugin-host`.
#include <gtest/gtest.h>

#include "vossik/abi/build_identity.hpp"
#include "vossik/plugin_supervisor/handshake.hpp"

namespace vossik::plugin_supervisor {
namespace {

TEST(RealWorker, HandshakePairs) {
  const auto report = check_worker_handshake(VOSSIK_PLUGIN_HOST_PROGRAM);
  ASSERT_TRUE(report.ok()) << describe_handshake_failure(report.error());
  EXPECT_EQ(report->engine, abi::ENGINE_TEXT);
  EXPECT_EQ(report->engine_flags, abi::ENGINE_FLAGS);
  EXPECT_EQ(report->build, std::string(abi::PROGRAM_BUILD));
}

}  // namespace
}  // namespace vossik::plugin_supervisor
