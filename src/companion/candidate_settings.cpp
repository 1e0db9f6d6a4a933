/*
 * Builds the companion's CandidateSettings from exactly four absolute-path flags and refuses with
 * a CreationError unless the layout holds. The session root, account home and helper must sit
 * exactly where the executable's bundle and its resolved data folder say. The helper's hash must
 * match, and the AI folders must be private to the effective user. Only after those checks does it
 * configure the lifecycle log, create the session root and, when it is absent, the account home
 * with its configuration file. Anything made before a later refusal is removed again.
 * loginPortsAvailable separately probes whether every login port can be bound on loopback.
 */
#include "companion/candidate_settings.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <map>
#include <vector>

#include "common/creation_error.h"
#include "common/paths.h"
#include "common/sha256.h"
#include "common/shared_settings.h"
#include "common/small_file.h"
#include "common/unique_fd.h"
#include "companion/candidate_lifecycle.h"
#include "companion/companion_texts.h"

namespace velmira {
namespace {

namespace fs = std::filesystem;
namespace text = companion_text;

constexpr std::string_view kFlags[] = {"--session-root", "--helper", "--account-home",
                                       "--lifecycle-file"};
// The root's folder name must be this prefix followed by a parseable Uuid.
constexpr std::string_view kSessionPrefix = "session-";
constexpr std::string_view kHelperName = "velmira-creation-context";
// Written only into a newly created account home; an existing home's config.toml is never touched.
constexpr std::string_view kAccountConfiguration = "[features]\nsecret_auth_storage = false\n";

[[noreturn]] void refuse(std::string_view message) { throw CreationError(message); }

// "." and ".." removed, no trailing "/".
fs::path standardised(const std::string& value) {
  // For example, "/a/b/../c/" becomes "/a/c/" and then "/a/c". The size check keeps "/" itself.
  std::string normal = fs::path(value).lexically_normal().native();
  while (normal.size() > 1 && normal.back() == '/') normal.pop_back();
  return normal;
}

// True only when canonicalisePath returns the path exactly as given, so callers pass paths already
// standardised.
bool linkFree(const fs::path& path) { return canonicalisePath(path) == path; }

// The item itself, never a final link's target.
struct stat attributes(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) throwErrno(("lstat " + path.native()).c_str());
  return st;
}

// The mode must be exactly 0700 once masked with 07777, so setuid, setgid or sticky bits also
// fail. The folder must be owned by the effective user.
bool privateFolder(const struct stat& st) {
  return S_ISDIR(st.st_mode) && (st.st_mode & 07777) == 0700 && st.st_uid == ::geteuid();
}

// Only ENOENT counts as absent; any other lstat failure throws instead of being treated as
// missing.
bool itemExists(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return true;
  if (errno != ENOENT) throwErrno(("lstat " + path.native()).c_str());
  return false;
}

// What a start-up that fails takes away again: only what it made itself, newest first, so
// that a refused companion leaves no session folder (and no empty log) behind.
class MadeDuringStartup {
 public:
  MadeDuringStartup() = default;
  MadeDuringStartup(const MadeDuringStartup&) = delete;
  MadeDuringStartup& operator=(const MadeDuringStartup&) = delete;
  ~MadeDuringStartup() {
    // ::remove deletes a file or an empty folder, and failures are ignored. Removing in reverse
    // takes the account home away before the session root.
    for (auto it = made_.rbegin(); it != made_.rend(); ++it) ::remove(it->c_str());
  }
  void add(fs::path path) { made_.push_back(std::move(path)); }
  // Start-up succeeded: everything stays.
  void keep() { made_.clear(); }

 private:
  std::vector<fs::path> made_;
};

std::map<std::string_view, std::string> flags(const std::vector<std::string>& arguments) {
  // Eight arguments are four flag/value pairs in any order. An unknown or repeated flag, an empty
  // or relative value, or an embedded NUL is refused.
  if (arguments.size() != 8) refuse(text::kInvalidArguments);
  std::map<std::string_view, std::string> table;
  for (std::size_t i = 0; i < arguments.size(); i += 2) {
    const std::string& flag = arguments[i];
    const std::string& value = arguments[i + 1];
    const auto known = std::find(std::begin(kFlags), std::end(kFlags), flag);
    if (known == std::end(kFlags) || table.count(*known) || value.empty() || value[0] != '/' ||
        value.find('\0') != std::string::npos) {
      refuse(text::kInvalidArguments);
    }
    table[*known] = value;
  }
  if (table.size() != std::size(kFlags)) refuse(text::kInvalidArguments);
  return table;
}

}  // namespace

CandidateSettings CandidateSettings::make(const std::vector<std::string>& arguments,
                                          const CandidateStartup& startup,
                                          CandidateLifecycle& lifecycle) {
  const auto table = flags(arguments);
  CandidateSettings settings;
  // The lifecycle file is not standardised, so its parent must match in exactly the normalised
  // form.
  settings.root = standardised(table.at("--session-root"));
  settings.helper = standardised(table.at("--helper"));
  settings.accountHome = standardised(table.at("--account-home"));
  const fs::path ownFolder = canonicalisePath(startup.executable.parent_path());

  // The companion lives in <bundle>/Contents/Resources/AI.
  const fs::path bundle = ownFolder.parent_path().parent_path().parent_path();
  // The same derivation as the application's, so a home reached through a link names one path.
  const fs::path ai = resolvedDataFolder(BundleInfoFile::forBundle(bundle)) / "AI";
  const fs::path sessions = ai / "native-sessions";

  const std::string rootName = settings.root.filename().native();
  const auto sessionID = rootName.rfind(kSessionPrefix, 0) == 0
                             ? Uuid::parse(std::string_view(rootName).substr(kSessionPrefix.size()))
                             : std::nullopt;
  // Evaluation stops at the first failing test. The root must not exist yet, the account home must
  // be exactly <ai>/account, and the helper must be executable for the effective ids. Its file is
  // hashed only after every cheaper check passes.
  if (settings.root.parent_path() != sessions || !linkFree(sessions) || !sessionID ||
      itemExists(settings.root) || settings.accountHome != ai / "account" ||
      !linkFree(settings.accountHome) || settings.helper.parent_path() != ownFolder ||
      settings.helper.filename() != kHelperName || !linkFree(settings.helper) ||
      ::faccessat(AT_FDCWD, settings.helper.c_str(), X_OK, AT_EACCESS) != 0 ||
      sha256HexOfFile(settings.helper) != startup.helperSHA256) {
    refuse(text::kInvalidIsolation);
  }
  settings.sessionID = *sessionID;

  // lstat does not follow a final link, so a link in place of either folder fails the directory
  // test.
  for (const auto& folder : {ai, sessions}) {
    if (!privateFolder(attributes(folder))) refuse(text::kInvalidDirectory);
  }

  const fs::path log(table.at("--lifecycle-file"));
  // Ties the log to this session: its folder must be owner-sessions/<root name>.
  if (log.parent_path() != ai / "owner-sessions" / rootName) refuse(text::kInvalidLog);
  // Created only now, so a refusal before this point has made nothing.
  MadeDuringStartup made;
  lifecycle.configure(log);
  made.add(log);

  makeNewPrivateFolder(settings.root);
  made.add(settings.root);
  const bool newAccountHome = !itemExists(settings.accountHome);
  if (newAccountHome) {
    makeNewPrivateFolder(settings.accountHome);
    made.add(settings.accountHome);
  }
  // Checked for an existing home as well, so a reused one must also be private and reached without
  // links.
  if (!privateFolder(attributes(settings.accountHome)) || !linkFree(settings.accountHome)) {
    refuse(text::kInvalidAccountHome);
  }
  if (newAccountHome) {
    replaceFile(settings.accountHome / "config.toml", kAccountConfiguration);
  }

  // Everything made stays only once every check has passed; native_start is recorded after that.
  made.keep();
  lifecycle.event("native_start");
  return settings;
}

// Each socket is closed at the end of its iteration, so the probe holds no port. Any failure,
// including socket creation, returns false at once.
bool VelmiraCandidatePolicy::loginPortsAvailable() {
  for (const int port : kLoginPorts) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return false;
    // As the CLI's own callback server binds: a finished sign-in's connection in TIME-WAIT
    // does not hold the port then, while a listener still does.
    const int reuse = 1;
    if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse) != 0) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      return false;
    }
  }
  return true;
}

}  // namespace velmira
