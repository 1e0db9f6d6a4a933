// Test helpers: run one of the built server programs with given standard input.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/unique_fd.h"

extern char** environ;

namespace velmira::mcp::testing {

struct ProcessResult {
  std::string out;
  std::string err;
  int status = -1;  // exit status, or -1 when the child did not exit normally
};

// The program as the build places it in the bundle.
inline std::filesystem::path bundledProgram(const std::string& relative) {
  const char* build = std::getenv("VELMIRA_BUILD_DIR");
  return std::filesystem::path(build ? build : "build") / "Velmira.app/Contents/Resources" /
         relative;
}

inline std::string drain(int fd) {
  std::string bytes;
  char buffer[65536];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  return bytes;
}

// Runs `program` with `args`, feeds it `input` and closes its standard input. With
// `closeOutput`, its standard output is a pipe nobody reads.
inline ProcessResult runProgram(const std::filesystem::path& program,
                                const std::vector<std::string>& args, const std::string& input,
                                bool closeOutput = false) {
  std::signal(SIGPIPE, SIG_IGN);  // a child that stops reading must not end the test
  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC)) {
    ADD_FAILURE() << "pipe";
    return {};
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  std::vector<std::string> storage{program.string()};
  storage.insert(storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : storage) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  if (closeOutput) ::close(out[0]);
  ProcessResult result;
  if (spawned != 0) {
    ADD_FAILURE() << "spawn " << program;
    ::close(in[1]);
    if (!closeOutput) ::close(out[0]);
    ::close(err[0]);
    return result;
  }
  std::thread writer([fd = in[1], &input] {
    std::size_t done = 0;
    while (done < input.size()) {
      const ssize_t n = ::write(fd, input.data() + done, input.size() - done);
      if (n <= 0) break;  // the child stopped reading
      done += static_cast<std::size_t>(n);
    }
    ::close(fd);
  });
  std::thread errors([fd = err[0], &result] { result.err = drain(fd); });
  if (!closeOutput) result.out = drain(out[0]);
  writer.join();
  errors.join();
  if (!closeOutput) ::close(out[0]);
  ::close(err[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

}  // namespace velmira::mcp::testing
