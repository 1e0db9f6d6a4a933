// Checking and unpacking an update archive, and putting the new bundle in place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace velmira {

struct UpdateArchiveError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// True when `signature` (base64, 64 bytes) is the Ed25519 signature by `publicKey` (base64 of the
// 32-byte raw key) of the `size` bytes at `data`. Anything malformed is false.
bool verifyUpdateSignature(std::string_view publicKey, std::string_view signature, const void* data,
                           std::size_t size);
// True when `publicKey` is base64 of a 32-byte raw Ed25519 public key.
bool validUpdatePublicKey(std::string_view publicKey);

// Bounds on what one archive may unpack to, against archives that expand without end.
struct UnpackLimits {
  std::uint64_t bytes = 4ull * 1024 * 1024 * 1024;
  std::size_t entries = 200'000;
};

// Unpacks the ZIP archive at `data` into `staging` (an empty folder), where it must make exactly
// one folder, `bundleName`, with Contents/Info.json inside. Every entry must be a folder, a
// regular file or a symbolic link below `bundleName`; names that climb out ("..", absolute
// paths), names too long for the file system or more than 64 pieces deep, links that lead out
// of the bundle (also through other links of the unpacked tree), writes through links, a path
// met twice (named again, or named after an earlier entry implied it as a folder), and anything
// else (devices, FIFOs, sockets, hard links) are refused, as is an archive past `limits`; all of
// that before the first entry is written. Modes keep their execute bits, never set-id bits or
// group and world write, whatever the umask (folders only implied are 0755); names are read as
// UTF-8 whatever the locale. A full disk is named as such. Throws
// UpdateArchiveError; what was unpacked stays for the caller to remove.
void unpackBundleArchive(const void* data, std::size_t size, const std::filesystem::path& staging,
                         const std::string& bundleName, const UnpackLimits& limits = {});

// The "CFBundleShortVersionString" of the unpacked bundle's Contents/Info.json, read without
// following links out of `bundle`; none when it is missing, not a JSON object or not a string.
std::optional<std::string> bundleVersion(const std::filesystem::path& bundle);

// Exchanges the two names atomically: 0, or -1 with errno set (renameat2's contract).
using ExchangeNames = int (*)(const char* first, const char* second);
// renameat2 with RENAME_EXCHANGE.
int exchangeNames(const char* first, const char* second);

// Puts `replacement` at `installed` by exchanging the two names, so that a bundle lies at
// `installed` at every moment; the old bundle then lies at `replacement`. A file system that
// cannot exchange names atomically fails the swap and leaves both where they were. Throws
// std::system_error.
void swapBundle(const std::filesystem::path& installed, const std::filesystem::path& replacement,
                ExchangeNames exchange = exchangeNames);

// The staging folders of earlier updates beside `installed` (".<name>.update-*"), after a bundle
// left there while `installed` is missing has gone back (the one moved aside to "<name>.old" by
// an earlier two-step swap first). Quick: it moves at most one folder. Runs before `installed`
// is relied on; the folders it answers are then removed (removeStagingFolder).
std::vector<std::filesystem::path> putBackInterruptedUpdates(
    const std::filesystem::path& installed);

// putBackInterruptedUpdates, then every folder it answers removed; answers what could not be
// removed (removeStagingFolder).
std::vector<std::string> recoverInterruptedUpdates(const std::filesystem::path& installed);

// A staging folder beside `installed`, made 0700.
std::filesystem::path makeStagingFolder(const std::filesystem::path& installed);

// Removes a staging folder, also where the bundle inside has folders without write permission
// (they are made writable first, when they are this user's), however deep it is: with a few
// descriptors and short paths, in time linear in its entries. Whatever can be removed is;
// answers what could not be (each a path and the reason), empty when the folder is gone.
std::vector<std::string> removeStagingFolder(const std::filesystem::path& folder);

// Whether swapBundle can put a bundle at `installed`, found before it is needed: the bundle's
// folder and the bundle itself must be writable (an exchange across folders rewrites the
// bundle's ".."), `exchange` must succeed on two empty folders made beside the bundle for the
// purpose, and the bundle must be movable: moved onto a folder that is not empty it must fail
// only for that, not as a mount point (EBUSY), an overlay's lower layer (EXDEV) or another
// user's bundle in a sticky folder (EPERM). The probes are removed again. Throws
// std::system_error with the reason in words (a full disk: "not enough space on the disk").
void checkBundleSwap(const std::filesystem::path& installed,
                     ExchangeNames exchange = exchangeNames);

}  // namespace velmira
