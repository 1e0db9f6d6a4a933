#include "companion/candidate_settings.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "testing/listening_socket.h"
#include "testing/prerequisites.h"

namespace velmira {
namespace {

TEST(VelmiraCandidatePolicy, LoginPortsAreUnavailableWhileEitherIsTaken) {
  for (const int port : VelmiraCandidatePolicy::kLoginPorts) {
    UniqueFd listener = testing::listenLoopback(static_cast<std::uint16_t>(port), true);
    // Taken by this test or by someone else: either way the sign-in could not listen there.
    EXPECT_FALSE(VelmiraCandidatePolicy::loginPortsAvailable()) << port;
    if (!listener) continue;
    listener.reset();
    UniqueFd probe = testing::listenLoopback(static_cast<std::uint16_t>(port), true);
    EXPECT_TRUE(probe) << "the check left port " << port << " bound";
  }
}

// A finished sign-in: the CLI's callback server (bound with SO_REUSEADDR, as Rust's listeners
// are) answers the browser and closes first, so its side of the connection stays in TIME-WAIT
// for a minute after the server has gone. Nothing listens then: the next sign-in may start.
TEST(VelmiraCandidatePolicy, LoginPortsAreAvailableWhileOnlyATimeWaitHoldsThem) {
  for (const int port : VelmiraCandidatePolicy::kLoginPorts) {
    UniqueFd listener = testing::listenLoopback(static_cast<std::uint16_t>(port), true);
    VELMIRA_NEED(listener, "a free loopback port ") << port << " (another program holds it)";
    UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(client.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address),
              0);
    UniqueFd accepted(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_TRUE(accepted);
    accepted.reset();  // the server closes first ...
    char byte;
    ASSERT_EQ(::read(client.get(), &byte, 1), 0);  // ... the client sees its end ...
    client.reset();                                 // ... and closes too
    listener.reset();
    ASSERT_FALSE(testing::listenLoopback(static_cast<std::uint16_t>(port)))
        << "no TIME-WAIT holds port " << port;
    EXPECT_TRUE(VelmiraCandidatePolicy::loginPortsAvailable()) << port;
  }
}

}  // namespace
}  // namespace velmira
