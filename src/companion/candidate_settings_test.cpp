#include "companion/candidate_settings.h"

#include <gtest/gtest.h>

#include "testing/listening_socket.h"

namespace velmira {
namespace {

TEST(VelmiraCandidatePolicy, LoginPortsAreUnavailableWhileEitherIsTaken) {
  for (const int port : VelmiraCandidatePolicy::kLoginPorts) {
    UniqueFd listener = testing::listenLoopback(static_cast<std::uint16_t>(port));
    // Taken by this test or by someone else: either way the sign-in could not listen there.
    EXPECT_FALSE(VelmiraCandidatePolicy::loginPortsAvailable()) << port;
    if (!listener) continue;
    listener.reset();
    UniqueFd probe = testing::listenLoopback(static_cast<std::uint16_t>(port));
    EXPECT_TRUE(probe) << "the check left port " << port << " bound";
  }
}

}  // namespace
}  // namespace velmira
