#include "store/volume_identity.h"

#include <blkid/blkid.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <memory>
#include <sstream>
#include <vector>

#include "common/small_file.h"

#ifndef STATX_MNT_ID_UNIQUE
#define STATX_MNT_ID_UNIQUE 0x00004000U
#endif

namespace velmira {

struct VolumeIdentities::Mount {
  std::uint64_t id = 0;
  dev_t device = 0;
  std::string root;   // the mounted folder's path within its file system
  std::string point;  // where it is mounted
  std::string type;
  std::string source;
  bool fuse = false;
  std::optional<uid_t> owner;  // a FUSE mount's user_id=
  friend bool operator==(const Mount&, const Mount&) = default;
};

std::string unescapeMountField(const std::string& field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      out.push_back(static_cast<char>(std::stoi(field.substr(i + 1, 3), nullptr, 8)));
      i += 3;
    } else {
      out.push_back(field[i]);
    }
  }
  return out;
}

namespace {

using Mount = VolumeIdentities::Mount;

// Far above the table of a host with thousands of mounts; a larger one is not read whole.
constexpr std::size_t kMaximumMountTable = 64 << 20;

template <typename Number>
std::optional<Number> number(std::string_view text) {
  Number value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<uid_t> fuseOwner(std::string_view superOptions) {
  while (!superOptions.empty()) {
    const auto comma = superOptions.find(',');
    const auto option = superOptions.substr(0, comma);
    if (option.starts_with("user_id=")) return number<uid_t>(option.substr(8));
    if (comma == std::string_view::npos) break;
    superOptions.remove_prefix(comma + 1);
  }
  return std::nullopt;
}

// One line: id parent major:minor root point options [optional...] - type source superoptions
// Most fields hold no escapes; those are taken as they are.
std::string unescaped(std::string_view field) {
  if (field.find('\\') == std::string_view::npos) return std::string(field);
  return unescapeMountField(std::string(field));
}

std::optional<Mount> parseMount(std::string_view line, std::vector<std::string_view>& fields) {
  fields.clear();
  while (!line.empty()) {
    const auto space = line.find(' ');
    if (space != 0) fields.push_back(line.substr(0, space));
    if (space == std::string_view::npos) break;
    line.remove_prefix(space + 1);
  }
  std::size_t dash = 6;
  while (dash < fields.size() && fields[dash] != "-") ++dash;
  if (fields.size() < 6 || dash + 2 >= fields.size()) return std::nullopt;
  const auto colon = fields[2].find(':');
  const auto id = number<std::uint64_t>(fields[0]);
  const auto major = number<unsigned>(fields[2].substr(0, colon));
  const auto minor = colon == std::string_view::npos
                         ? std::nullopt
                         : number<unsigned>(fields[2].substr(colon + 1));
  if (!id || !major || !minor) return std::nullopt;
  Mount mount;
  mount.id = *id;
  mount.device = makedev(*major, *minor);
  mount.root = unescaped(fields[3]);
  mount.point = unescaped(fields[4]);
  mount.type = unescaped(fields[dash + 1]);
  mount.source = unescaped(fields[dash + 2]);
  mount.fuse = mount.type == "fuse" || mount.type == "fuseblk" || mount.type.starts_with("fuse.");
  if (mount.fuse && dash + 3 < fields.size()) mount.owner = fuseOwner(fields[dash + 3]);
  return mount;
}

// Every line of the mount table open at `fd`. A table that cannot be read whole is an error,
// never an empty table (which would make every volume look unplugged).
std::vector<Mount> readMounts(int fd, const std::string& file) {
  const std::string text = readAtMost(fd, kMaximumMountTable, file);
  if (text.size() > kMaximumMountTable) throw FileStepError(FileStep::read, EFBIG, file);
  std::vector<Mount> mounts;
  std::vector<std::string_view> fields;  // one line's, reused
  std::string_view rest(text);
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    if (auto mount = parseMount(rest.substr(0, end), fields)) mounts.push_back(std::move(*mount));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  if (mounts.empty()) throw FileStepError(FileStep::read, ENODATA, file);
  return mounts;
}

std::optional<std::uint64_t> mountId(const std::string& path, unsigned int mask) {
  struct statx status {};
  if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, mask, &status) != 0 ||
      (status.stx_mask & mask) == 0)
    return std::nullopt;
  return status.stx_mnt_id;
}

bool keepsInodes(const std::string& type) {
  return type == "ext2" || type == "ext3" || type == "ext4" || type == "btrfs" || type == "xfs";
}

// The path of `path` below the mount point, from the file system's root.
std::optional<std::string> inVolume(const std::string& path, const Mount& mount) {
  std::string rest;
  if (mount.point == "/") {
    rest = path;
  } else if (path == mount.point) {
    rest = "";
  } else if (path.starts_with(mount.point + "/")) {
    rest = path.substr(mount.point.size());
  } else {
    return std::nullopt;
  }
  std::string inside = (mount.root == "/" ? std::string() : mount.root) + rest;
  return inside.empty() ? "/" : inside;
}

// Where `pathInVolume` lies below the mount, or none when the mounted folder does not hold it.
std::optional<std::string> atMount(const Mount& mount, const std::string& pathInVolume) {
  const std::string& root = mount.root;
  std::string rest;
  if (root == "/") {
    rest = pathInVolume == "/" ? "" : pathInVolume;
  } else if (pathInVolume == root) {
    rest = "";
  } else if (pathInVolume.starts_with(root + "/")) {
    rest = pathInVolume.substr(root.size());
  } else {
    return std::nullopt;
  }
  const std::string path = (mount.point == "/" ? "" : mount.point) + rest;
  return path.empty() ? "/" : path;
}

// The system's (root's) or the user's own: a device node, an image, a loop device's file.
bool usersOrSystems(const struct stat& status, uid_t user) {
  return status.st_uid == user || status.st_uid == 0;
}

bool usersOrSystems(const char* path, uid_t user) {
  struct stat status {};
  return ::stat(path, &status) == 0 && usersOrSystems(status, user);
}

// A loop device reads a file that someone owns: another user's image is theirs, whoever
// attached it.
bool backingUsersOrSystems(dev_t device, uid_t user) {
  const std::string record = "/sys/dev/block/" + std::to_string(major(device)) + ":" +
                             std::to_string(minor(device)) + "/loop/backing_file";
  CappedRead read;
  try {
    read = readRegularFile(record, 1 << 16, FinalLink::follow);
  } catch (const FileStepError&) {
    return false;
  }
  if (read.status == CappedRead::Status::absent) return true;  // not a loop device
  if (read.status != CappedRead::Status::read) return false;
  std::string file = read.bytes.substr(0, read.bytes.find('\n'));
  return file.starts_with('/') && usersOrSystems(file.c_str(), user);
}

// udev's database holds what it probed for every block device, readable without the device's
// permissions.
std::optional<std::string> udevUuid(dev_t device) {
  const std::string record =
      "/run/udev/data/b" + std::to_string(major(device)) + ":" + std::to_string(minor(device));
  CappedRead read;
  try {
    read = readRegularFile(record, 1 << 20);
  } catch (const FileStepError&) {
    return std::nullopt;
  }
  if (read.status != CappedRead::Status::read) return std::nullopt;
  std::istringstream lines(read.bytes);
  for (std::string line; std::getline(lines, line);)
    if (line.starts_with("E:ID_FS_UUID=") && line.size() > 13) return line.substr(13);
  return std::nullopt;
}

std::optional<std::string> probedUuid(const std::string& device) {
  const std::unique_ptr<std::remove_pointer_t<blkid_probe>, decltype(&blkid_free_probe)> probe(
      blkid_new_probe_from_filename(device.c_str()), &blkid_free_probe);
  if (!probe) return std::nullopt;
  blkid_probe_enable_superblocks(probe.get(), 1);
  blkid_probe_set_superblocks_flags(probe.get(), BLKID_SUBLKS_UUID | BLKID_SUBLKS_TYPE);
  if (blkid_do_safeprobe(probe.get()) != 0) return std::nullopt;
  const char* value = nullptr;
  std::size_t length = 0;
  if (blkid_probe_lookup_value(probe.get(), "UUID", &value, &length) != 0 || value == nullptr)
    return std::nullopt;
  std::string uuid(value);
  if (uuid.empty()) return std::nullopt;
  return uuid;
}

// A FUSE mount's source names what it serves (user@host:/path, a driver's fsname=) unless it
// is a placeholder: empty, or the driver's own name.
bool sourceNamesIt(const Mount& mount) {
  const std::string& source = mount.source;
  const std::string subtype =
      mount.type.starts_with("fuse.") ? mount.type.substr(5) : std::string();
  return !source.empty() && source != mount.type && source != subtype && source != "fuse" &&
         source != "none";
}

std::string sourceVolume(const Mount& mount) { return "SOURCE=" + mount.type + " " + mount.source; }

// Whether the mount could carry `volume`, told from its line alone: nothing else is asked of
// a mount that cannot be the one.
bool mayCarry(const Mount& mount, const std::string& volume, uid_t user) {
  if (mount.fuse && mount.owner != user) return false;
  if (volume.starts_with("SOURCE=")) return mount.fuse && sourceVolume(mount) == volume;
  return major(mount.device) != 0 || mount.source.starts_with('/');
}

}  // namespace

struct VolumeIdentities::Table {
  std::vector<Mount> mounts;
  std::map<std::uint64_t, std::optional<std::string>> byId;  // by mount id, probed so far
  std::map<dev_t, std::optional<std::string>> byDevice;      // by mountinfo's device
};

struct VolumeIdentities::Seen {
  std::shared_ptr<Table> table;
  dev_t device = 0;
};

std::shared_ptr<VolumeIdentities::Table> VolumeIdentities::table() {
  const std::lock_guard lock(mutex_);
  if (!mountTable_) {
    mountTable_ = UniqueFd(::open(mountTablePath_.c_str(), O_RDONLY | O_CLOEXEC));
    if (!mountTable_) throw FileStepError(FileStep::open, errno, mountTablePath_);
  }
  pollfd watch{mountTable_.get(), POLLPRI, 0};
  const bool changed = ::poll(&watch, 1, 0) > 0 && (watch.revents & (POLLPRI | POLLERR)) != 0;
  if (changed || !table_) {
    auto fresh = std::make_shared<Table>();
    fresh->mounts = readMounts(mountTable_.get(), mountTablePath_);
    table_ = std::move(fresh);
  }
  return table_;
}

std::optional<std::string> VolumeIdentities::volumeOf(const Mount& mount) {
  const uid_t user = ::geteuid();
  // Another user's FUSE mount serves whatever its owner chose to name.
  if (mount.fuse && mount.owner != user) return std::nullopt;
  // The device itself is read first where it can be: udev's record may still describe what a
  // loop device held before. Without the device's permissions udev's record is what there is.
  std::optional<std::string> uuid;
  // A file system on a block device of its own (ext4 on a stick, a loop device)...
  if (major(mount.device) != 0) {
    const std::unique_ptr<char, decltype(&std::free)> name(blkid_devno_to_devname(mount.device),
                                                           &std::free);
    if (!name) return std::nullopt;
    if (!usersOrSystems(name.get(), user) || !backingUsersOrSystems(mount.device, user))
      return std::nullopt;
    uuid = probedUuid(name.get());
    if (!uuid) uuid = udevUuid(mount.device);
  }
  // ...or one whose driver names what it reads (btrfs's anonymous devices, FUSE drivers of
  // FAT and exFAT): a block device or an image file. Folders (bindfs) and host names (sshfs)
  // are no volumes.
  struct stat source {};
  if (!uuid && mount.source.starts_with('/') && ::stat(mount.source.c_str(), &source) == 0 &&
      (S_ISBLK(source.st_mode) || S_ISREG(source.st_mode))) {
    if (!usersOrSystems(source, user)) return std::nullopt;
    if (S_ISBLK(source.st_mode) && !backingUsersOrSystems(source.st_rdev, user))
      return std::nullopt;
    uuid = probedUuid(mount.source);
    if (!uuid && S_ISBLK(source.st_mode)) uuid = udevUuid(source.st_rdev);
  }
  if (uuid) return "UUID=" + *uuid;
  if (mount.fuse && sourceNamesIt(mount)) return sourceVolume(mount);
  return std::nullopt;
}

std::optional<std::string> VolumeIdentities::volumeOfDevice(const std::shared_ptr<Table>& table,
                                                            const Mount& mount) {
  const std::lock_guard lock(mutex_);
  if (const auto known = table->byDevice.find(mount.device); known != table->byDevice.end())
    return known->second;
  auto volume = volumeOf(mount);
  table->byDevice[mount.device] = volume;
  return volume;
}

std::optional<VolumePlace> VolumeIdentities::placeOf(const std::string& path) {
  // The item's mount id names a line of the table only if the table did not change around it.
  for (int attempt = 0; attempt < 3; ++attempt) {
    const auto table = this->table();
    const auto id = mountId(path, STATX_MNT_ID);
    if (!id) return std::nullopt;
    const auto unique = mountId(path, STATX_MNT_ID_UNIQUE);
    if (this->table() != table) continue;
    const auto mount = std::find_if(table->mounts.begin(), table->mounts.end(),
                                    [&](const Mount& each) { return each.id == *id; });
    if (mount == table->mounts.end()) return std::nullopt;
    const auto inside = inVolume(path, *mount);
    if (!inside) return std::nullopt;
    const std::lock_guard lock(mutex_);
    if (byUniqueMount_.size() > 4096) byUniqueMount_.clear();
    auto& volumes = unique ? byUniqueMount_ : table->byId;
    auto known = volumes.find(unique ? *unique : *id);
    if (known == volumes.end())
      known = volumes.emplace(unique ? *unique : *id, volumeOf(*mount)).first;
    if (!known->second) return std::nullopt;
    // Which mounts stood beside the volume: any of them that carries its identity too is
    // another volume (a copy), even once the volume itself is gone.
    auto& seen = seen_[*known->second];
    if (!seen || seen->table != table) seen = std::make_shared<Seen>(Seen{table, mount->device});
    return VolumePlace{*known->second, *inside, keepsInodes(mount->type)};
  }
  return std::nullopt;
}

bool VolumeIdentities::seenBeside(const std::string& volume,
                                  const std::vector<const Mount*>& mounts) {
  const std::lock_guard lock(mutex_);
  if (duplicated_.contains(volume)) return true;
  const auto seen = seen_.find(volume);
  if (seen == seen_.end()) return false;
  const auto& before = seen->second->table->mounts;
  for (const Mount* mount : mounts) {
    if (mount->device == seen->second->device) continue;
    if (std::find(before.begin(), before.end(), *mount) != before.end()) return true;
  }
  return false;
}

VolumeSearch VolumeIdentities::locate(const std::string& volume, const std::string& pathInVolume,
                                      const std::string& hint) {
  using Outcome = VolumeSearch::Outcome;
  struct stat status {};
  if (::lstat(hint.c_str(), &status) == 0) {
    if (const auto at = placeOf(hint);
        at && at->volume == volume && at->pathInVolume == pathInVolume)
      return {Outcome::found, hint};
  }
  // Elsewhere: the mounts that carry the volume, by device (mounts of one device are one file
  // system), each examined only once its line says it could be the one.
  const auto table = this->table();
  const uid_t user = ::geteuid();
  std::map<dev_t, std::vector<std::pair<const Mount*, std::string>>> carriers;
  for (const Mount& mount : table->mounts) {
    auto path = atMount(mount, pathInVolume);
    if (!path || !mayCarry(mount, volume, user) || volumeOfDevice(table, mount) != volume) continue;
    carriers[mount.device].emplace_back(&mount, std::move(*path));
  }
  if (carriers.empty()) return {Outcome::missing, {}};
  std::vector<const Mount*> mounts;
  for (const auto& [mount, path] : carriers.begin()->second) mounts.push_back(mount);
  if (carriers.size() > 1 || seenBeside(volume, mounts)) {
    const std::lock_guard lock(mutex_);
    duplicated_.insert(volume);
    return {Outcome::ambiguous, {}};
  }
  for (const auto& [mount, path] : carriers.begin()->second)
    if (::lstat(path.c_str(), &status) == 0) return {Outcome::found, path};
  return {Outcome::missing, {}};
}

}  // namespace velmira
