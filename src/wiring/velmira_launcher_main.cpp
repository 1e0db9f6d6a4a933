// The program the user starts. It takes the single-instance lock before any toolkit is loaded:
// a second start only hands the running instance its reopen request and ends, at the cost of
// this small program. The first start execs the desktop program beside it, which inherits the
// lock and keeps the launch order from there on.
#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "app/reopen_channel.h"
#include "app/single_instance_lock.h"
#include "common/app_identity.h"
#include "common/shared_settings.h"
#include "common/stop_signals.h"
#include "wiring/launch_handoff.h"

int main(int argc, char** argv) {
  using namespace velmira;
  std::signal(SIGPIPE, SIG_IGN);
  // A request to stop from here on waits for the desktop program's quit handshake.
  StopSignals::blockUntilExec();
  const bool relaunched = argc > 1 && argv[1] == wiring::kRelaunchOption;
  std::filesystem::path lockFile;
  std::optional<UniqueFd> lock;
  try {
    lockFile = singleInstanceLockFile(userTemporaryFolder(),
                                      BundleInfoFile::forRunningExecutable().identifier());
    lock = relaunched ? awaitSingleInstanceLock(lockFile) : acquireSingleInstanceLock(lockFile);
  } catch (const std::exception&) {
    // No private temporary folder: no lock, as when another instance holds it.
  }
  if (!lock) {
    // Starting the application again is how a user asks the running one for its workspace.
    if (!lockFile.empty()) sendReopenRequest(reopenChannelPath(lockFile));
    return 0;
  }

  std::error_code error;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
  const auto program = self.parent_path() / wiring::kDesktopProgram;
  const std::string descriptor = std::to_string(lock->get());
  // The descriptor stays open across the exec, and only across this one.
  if (error || ::fcntl(lock->get(), F_SETFD, 0) != 0) {
    std::cerr << "Velmira cannot start: its executable cannot be found.\n";
    return 1;
  }
  std::vector<char*> arguments{argv[0], const_cast<char*>(wiring::kHandedLockOption.data()),
                               const_cast<char*>(descriptor.c_str())};
  for (int i = relaunched ? 2 : 1; i < argc; ++i) arguments.push_back(argv[i]);
  arguments.push_back(nullptr);
  // Its own name stays the program's name (the window class, the process listing's command).
  ::execv(program.c_str(), arguments.data());
  std::cerr << "Velmira cannot start: " << program.string() << " cannot be run.\n";
  return 1;
}
