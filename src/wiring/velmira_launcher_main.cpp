// The program the user starts. It takes the single-instance lock before any toolkit is loaded:
// a second start only hands the running instance its reopen request and ends, at the cost of
// this small program. The first start makes the reopen channel's socket too, and execs the
// desktop program beside it, which inherits both and keeps the launch order from there on.
#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "app/instance_start.h"
#include "app/reopen_channel.h"
#include "app/single_instance_lock.h"
#include "common/app_identity.h"
#include "common/shared_settings.h"
#include "common/stop_signals.h"
#include "wiring/launch_handoff.h"

namespace {

// Makes `fd` one that the exec passes on (and only that exec: the desktop program closes it on
// exec again).
bool passOn(int fd) { return ::fcntl(fd, F_SETFD, 0) == 0; }

}  // namespace

int main(int argc, char** argv) {
  using namespace velmira;
  std::signal(SIGPIPE, SIG_IGN);
  // A request to stop from here on waits for the desktop program's quit handshake.
  StopSignals::blockUntilExec();
  const bool relaunched = argc > 1 && argv[1] == wiring::kRelaunchOption;
  if (relaunched) {
    // The instance an update replaces may be of a version that kept its lock elsewhere.
    try {
      awaitFormerSingleInstanceLock(singleInstanceLockFile(
          formerUserTemporaryFolderPath(), BundleInfoFile::forRunningExecutable().identifier()));
    } catch (const std::exception&) {
      // No home: the start says so below.
    }
  }
  auto start = startInstance(
      [] {
        return singleInstanceLockFile(userTemporaryFolder(),
                                      BundleInfoFile::forRunningExecutable().identifier());
      },
      std::nullopt, relaunched ? HeldLock::await : HeldLock::handOver, std::cerr);
  if (!start.lock) return start.exitStatus;
  const std::filesystem::path lockFile = start.lockFile;
  std::optional<UniqueFd> lock = std::move(start.lock);
  // Made with the lock, so that a start during the desktop program's load waits in its queue.
  std::optional<UniqueFd> channel;
  try {
    channel = listenOnReopenChannel(reopenChannelPath(lockFile));
  } catch (const std::system_error&) {
    // The desktop program tries again and says why.
  }

  std::error_code error;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
  const auto program = self.parent_path() / wiring::kDesktopProgram;
  const std::string lockDescriptor = std::to_string(lock->get());
  const std::string channelDescriptor = channel ? std::to_string(channel->get()) : std::string();
  if (error || !passOn(lock->get()) || (channel && !passOn(channel->get()))) {
    std::cerr << "Velmira cannot start: its executable cannot be found.\n";
    return 1;
  }
  std::vector<char*> arguments{argv[0], const_cast<char*>(wiring::kHandedLockOption.data()),
                               const_cast<char*>(lockDescriptor.c_str())};
  if (channel) {
    arguments.push_back(const_cast<char*>(wiring::kHandedReopenOption.data()));
    arguments.push_back(const_cast<char*>(channelDescriptor.c_str()));
  }
  for (int i = relaunched ? 2 : 1; i < argc; ++i) arguments.push_back(argv[i]);
  arguments.push_back(nullptr);
  // Its own name stays the program's name (the window class, the process listing's command).
  ::execv(program.c_str(), arguments.data());
  std::cerr << "Velmira cannot start: " << program.string() << " cannot be run.\n";
  return 1;
}
