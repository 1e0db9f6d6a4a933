// Child processes: started with posix_spawn, held by a pidfd that the main queue watches, reaped
// exactly once, signalled only through that pidfd (never by a pid that may have been reused).
//
// Every descriptor the parent opens for a child is close-on-exec, and the child closes every
// descriptor above 2 before it runs, so a grandchild never holds one of our pipe ends open.
// Signal dispositions and the signal mask are reset in the child (the parent ignores SIGPIPE;
// the child must not inherit that).
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/main_queue.h"
#include "common/unique_fd.h"

namespace velmira {

// Where the child's standard error goes.
enum class ErrorOutput {
  discard,  // the null device
  drain,    // a pipe that the main queue reads and drops
};

struct ChildOptions {
  // Run as given: no PATH search.
  std::filesystem::path executable;
  // argv[1...]; argv[0] is the executable's path.
  std::vector<std::string> arguments;
  // Exactly these variables (nothing inherited); none: the parent's environment.
  std::optional<std::map<std::string, std::string>> environment;
  // none: the parent's working folder.
  std::optional<std::filesystem::path> workingFolder;
  ErrorOutput errorOutput = ErrorOutput::discard;
  // A child meant to outlive this process (the application started again after an update): a
  // session of its own, so the end of ours does not reach it, and standard input and output on
  // the null device instead of pipes (takeInput and takeOutput answer nothing).
  bool ownSession = false;
};

struct ExitStatus {
  bool signalled = false;  // ended by a signal
  int code = 0;            // the exit code, or the signal number when signalled
  // The termination status as the platform reports it: the exit code or the signal number.
  int terminationStatus() const { return code; }
  bool operator==(const ExitStatus&) const = default;
};

class ChildProcess {
 public:
  using ExitHandler = std::function<void(const ExitStatus&)>;

  // Starts the child with its standard input and output on two new pipes. The exit handler
  // runs once, on the main queue, after the child has been reaped. Throws std::system_error
  // with the errno of the failing step (the exec's errno when the program cannot be run).
  static std::shared_ptr<ChildProcess> spawn(MainQueue& queue, ChildOptions options,
                                             ExitHandler onExit = {});

  // Dropping the last reference drops the exit handler; the child is not signalled and is
  // still reaped when it exits (as long as the queue lives).
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const;
  // The pidfd, borrowed (dup it to keep it); -1 once the child has been reaped.
  int pidfd() const;
  // True until the child has been reaped.
  bool running() const;
  // The status once reaped.
  std::optional<ExitStatus> exitStatus() const;
  // Sends `signal` through the pidfd. False (and nothing sent) once the child has been reaped,
  // or when the kernel refuses (the child has exited and waits to be reaped).
  bool signal(int signal);
  // Replaces the exit handler (main thread; before the child has been reaped).
  void setExitHandler(ExitHandler onExit);

  // The parent's ends of the pipes, each taken once (later calls answer an empty UniqueFd).
  UniqueFd takeInput();   // write end of the child's standard input
  UniqueFd takeOutput();  // read end of the child's standard output

  struct State;
  explicit ChildProcess(std::shared_ptr<State> state);

 private:
  std::shared_ptr<State> state_;
};

}  // namespace velmira
