// The tests' FUSE file system (answering_fs_main.cpp) mounted over a backing folder for the
// life of one object: it waits for the mount and unmounts and reaps the server when it goes.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace velmira::testing {

class AnsweringMount {
 public:
  // `options` as the program takes them ("--fsyncdir=22", "--chmod=38", "--whole-seconds").
  // With `user` the server runs as that user (the caller is root), mounting through the FUSE
  // helper as any user would.
  AnsweringMount(std::filesystem::path backing, std::filesystem::path mountPoint,
                 std::vector<std::string> options, std::optional<unsigned> user = {});
  ~AnsweringMount();
  AnsweringMount(const AnsweringMount&) = delete;
  AnsweringMount& operator=(const AnsweringMount&) = delete;

  bool mounted() const { return mounted_; }
  // Why it is not mounted.
  const std::string& reason() const { return reason_; }
  const std::filesystem::path& path() const { return mountPoint_; }
  // The server's process, for a test that stops it (SIGSTOP) to hang the mount.
  pid_t server() const { return server_; }

  // Stops the server (SIGSTOP), as a dead network server or a suspended FUSE driver does: every
  // call on the mount waits until resume(). The destructor resumes a stopped server first.
  void stop();
  void resume();
  bool stopped() const { return stopped_; }

 private:
  std::filesystem::path mountPoint_;
  pid_t server_ = -1;
  bool mounted_ = false;
  bool stopped_ = false;
  std::string reason_;
};

// True when `path` is the root of a mount (it appears as a mount point in mountinfo).
bool isMountPoint(const std::filesystem::path& path);

}  // namespace velmira::testing
