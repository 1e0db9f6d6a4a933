// The Linux-only calls of the child-process layer: pipe2, posix_spawn, pidfd_open, waitid on a
// pidfd and pidfd_send_signal.
#include "common/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "common/pipe_io.h"

extern char** environ;

namespace velmira {

struct ChildProcess::State {
  explicit State(MainQueue& q) : queue(q) {}
  MainQueue& queue;
  pid_t pid = -1;
  UniqueFd pidfd;
  UniqueFd input;
  UniqueFd output;
  std::unique_ptr<PipeReader> errors;
  ExitHandler onExit;
  std::optional<ExitStatus> status;
  MainQueue::WatchId watch = 0;

  // Watch callback of the pidfd: reaps the child once it has exited. False ends the watch.
  bool exited() {
    siginfo_t info{};
    int result;
    do {
      result = ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd.get()), &info,
                        WEXITED | WNOHANG);
    } while (result < 0 && errno == EINTR);
    if (result == 0 && info.si_pid == 0) return true;  // not yet
    ExitStatus exit;
    if (result == 0) {
      exit.signalled = info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED;
      exit.code = info.si_status;
    } else {
      // Someone else reaped it (a stray waitpid(-1)): it is gone all the same.
      exit.signalled = true;
      exit.code = 0;
    }
    status = exit;
    watch = 0;
    pidfd.reset();
    if (auto handler = std::move(onExit)) handler(exit);
    return false;
  }
};

namespace {

// Direct system calls: glibc 2.36 declares the pidfd wrappers without C linkage for C++.
int pidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int pidfdSendSignal(int pidfd, int signal) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0));
}

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

Pipe makePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throwErrno("pipe2");
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// posix_spawn's helpers answer an error number instead of setting errno.
void check(int error, const char* what) {
  if (error != 0) throwErrno(error, what);
}

struct SpawnActions {
  posix_spawn_file_actions_t actions;
  SpawnActions() {
    check(::posix_spawn_file_actions_init(&actions), "posix_spawn_file_actions_init");
  }
  ~SpawnActions() { ::posix_spawn_file_actions_destroy(&actions); }
};

struct SpawnAttributes {
  posix_spawnattr_t attributes;
  SpawnAttributes() { check(::posix_spawnattr_init(&attributes), "posix_spawnattr_init"); }
  ~SpawnAttributes() { ::posix_spawnattr_destroy(&attributes); }
};

}  // namespace

std::shared_ptr<ChildProcess> ChildProcess::spawn(MainQueue& queue, ChildOptions options,
                                                  ExitHandler onExit) {
  std::optional<Pipe> input, output, errors;
  if (!options.ownSession) {
    input = makePipe();
    output = makePipe();
  }
  if (options.errorOutput == ErrorOutput::drain) errors = makePipe();

  SpawnActions actions;
  posix_spawn_file_actions_t* fa = &actions.actions;
  if (input && output) {
    check(::posix_spawn_file_actions_adddup2(fa, input->read.get(), 0), "posix_spawn dup2");
    check(::posix_spawn_file_actions_adddup2(fa, output->write.get(), 1), "posix_spawn dup2");
  } else {
    check(::posix_spawn_file_actions_addopen(fa, 0, "/dev/null", O_RDONLY, 0), "posix_spawn open");
    check(::posix_spawn_file_actions_addopen(fa, 1, "/dev/null", O_WRONLY, 0), "posix_spawn open");
  }
  if (errors) {
    check(::posix_spawn_file_actions_adddup2(fa, errors->write.get(), 2), "posix_spawn dup2");
  } else {
    check(::posix_spawn_file_actions_addopen(fa, 2, "/dev/null", O_WRONLY, 0), "posix_spawn open");
  }
  if (options.workingFolder) {
    check(::posix_spawn_file_actions_addchdir_np(fa, options.workingFolder->c_str()),
          "posix_spawn chdir");
  }
  check(::posix_spawn_file_actions_addclosefrom_np(fa, 3), "posix_spawn closefrom");

  SpawnAttributes attributes;
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  check(::posix_spawnattr_setsigdefault(&attributes.attributes, &all), "posix_spawnattr");
  check(::posix_spawnattr_setsigmask(&attributes.attributes, &none), "posix_spawnattr");
  const short flags = static_cast<short>(POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK |
                                         (options.ownSession ? POSIX_SPAWN_SETSID : 0));
  check(::posix_spawnattr_setflags(&attributes.attributes, flags), "posix_spawnattr");

  const std::string path = options.executable.string();
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (auto& argument : options.arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);

  std::vector<std::string> variables;
  std::vector<char*> envp;
  if (options.environment) {
    for (const auto& [name, value] : *options.environment) variables.push_back(name + "=" + value);
    for (auto& variable : variables) envp.push_back(variable.data());
    envp.push_back(nullptr);
  }

  pid_t pid = -1;
  check(::posix_spawn(&pid, path.c_str(), fa, &attributes.attributes, argv.data(),
                      options.environment ? envp.data() : environ),
        ("posix_spawn " + path).c_str());

  // Until the child is reaped its pid cannot be reused, so this pidfd names our child.
  const int pidfd = pidfdOpen(pid);
  if (pidfd < 0) {
    const int error = errno;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    throwErrno(error, "pidfd_open");
  }

  auto state = std::make_shared<State>(queue);
  state->pid = pid;
  state->pidfd = UniqueFd(pidfd);
  if (input && output) {
    state->input = std::move(input->write);
    state->output = std::move(output->read);
  }
  state->onExit = std::move(onExit);
  if (errors) {
    errors->write.reset();
    state->errors =
        std::make_unique<PipeReader>(queue, std::move(errors->read), [](std::string_view) {});
  }
  // The watch holds the state, so the child is reaped even after every handle is gone.
  state->watch = queue.watchReadable(state->pidfd.get(),
                                     [state] { return state->watch != 0 && state->exited(); });
  return std::make_shared<ChildProcess>(state);
}

ChildProcess::ChildProcess(std::shared_ptr<State> state) : state_(std::move(state)) {}

ChildProcess::~ChildProcess() { state_->onExit = nullptr; }

pid_t ChildProcess::pid() const { return state_->pid; }
int ChildProcess::pidfd() const { return state_->pidfd.get(); }
bool ChildProcess::running() const { return !state_->status; }
std::optional<ExitStatus> ChildProcess::exitStatus() const { return state_->status; }

bool ChildProcess::signal(int signal) {
  if (state_->status || !state_->pidfd) return false;
  return pidfdSendSignal(state_->pidfd.get(), signal) == 0;
}

void ChildProcess::setExitHandler(ExitHandler onExit) { state_->onExit = std::move(onExit); }

UniqueFd ChildProcess::takeInput() { return std::move(state_->input); }
UniqueFd ChildProcess::takeOutput() { return std::move(state_->output); }

}  // namespace velmira
