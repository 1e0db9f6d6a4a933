// The companion's start-up: its command line, the isolation checks that prove it runs in the
// folder layout the application prepared for this one session, and the folders and files it
// makes. Any failure ends the process with "Candidate startup rejected." and status 2.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "common/uuid.h"
#include "companion/companion_model_policy.h"

namespace velmira {

class CandidateLifecycle;

// What start-up takes from the build and the running process (tests give their own).
struct CandidateStartup {
  // The SHA-256 of the velmira-creation-context built with this companion (lower-case hex).
  std::string helperSHA256;
  // The companion's own executable; the default reads /proc/self/exe, never argv[0].
  std::filesystem::path executable;
};

struct CandidateSettings {
  std::filesystem::path root;         // the session folder ("session-" + UUID)
  std::filesystem::path helper;       // velmira-creation-context beside the companion
  Uuid sessionID;                     // the UUID that ends the session folder's name
  CompanionModelPolicy modelPolicy;   // fresh, with an empty request-id memory
  std::filesystem::path accountHome;  // the Codex home shared across sessions

  // Checks the arguments (the four flags, in any order, each once, with absolute values) and
  // the isolation of every path, makes the session folder and, on first use, the account home
  // with its config.toml, configures `lifecycle` and logs "native_start". Throws CreationError
  // for a failed check, std::system_error for a failed file operation.
  static CandidateSettings make(const std::vector<std::string>& arguments,
                                const CandidateStartup& startup, CandidateLifecycle& lifecycle);
};

// The two local ports the ChatGPT sign-in of the Codex CLI listens on.
struct VelmiraCandidatePolicy {
  static constexpr int kLoginPorts[] = {1455, 1457};
  // True when nothing listens on either port of 127.0.0.1 right now (a connection of an
  // earlier sign-in left in TIME-WAIT does not count); nothing stays bound.
  static bool loginPortsAvailable();
};

}  // namespace velmira
