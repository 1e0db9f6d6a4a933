// Feeds bytes to the agent socket reader as a peer would send them, and checks that whatever it
// accepts survives a write and a second read.
#include <sys/socket.h>

#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <system_error>

#include "common/agent_wire.h"
#include "common/unique_fd.h"

namespace {

// Stays well below the socket buffer, so the whole input is queued before the read begins.
constexpr std::size_t kLargestInput = 64 * 1024;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using velmira::DesktopAgentWire;
  if (size > kLargestInput) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
  velmira::UniqueFd peer(fds[0]), reader(fds[1]);
  int buffer = 4 * kLargestInput;
  (void)::setsockopt(peer.get(), SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
  if (!input.empty() && ::send(peer.get(), input.data(), input.size(), MSG_NOSIGNAL) !=
                            static_cast<ssize_t>(input.size()))
    std::abort();
  ::shutdown(peer.get(), SHUT_WR);

  nlohmann::json message;
  try {
    message = DesktopAgentWire::read(reader.get());
  } catch (const std::system_error&) {
    return 0;
  }
  if (!message.is_object()) std::abort();
  // What the reader accepts, the writer must write in a form the reader reads back to the same
  // text (values without a JSON form, such as an overflowing number, settle after one pass).
  const std::string written = DesktopAgentWire::encode(message);
  const std::string_view body = std::string_view(written).substr(0, written.size() - 1);
  if (written.back() != '\n' || DesktopAgentWire::encode(DesktopAgentWire::decode(body)) != written)
    std::abort();
  return 0;
}
