#include "store/volume_identity.h"

#include <blkid/blkid.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <fstream>
#include <memory>
#include <sstream>
#include <vector>

#include "common/small_file.h"

namespace velmira {

struct VolumeIdentities::Mount {
  std::uint64_t id = 0;
  dev_t device = 0;
  std::string root;   // the mounted folder's path within its file system
  std::string point;  // where it is mounted
  std::string type;
  std::string source;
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

// Every line of the mount table open at `fd`, read from its start.
std::vector<Mount> readMounts(int fd) {
  std::vector<Mount> mounts;
  std::string text;
  char buffer[16384];
  if (::lseek(fd, 0, SEEK_SET) != 0) return mounts;
  for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) != 0;) {
    if (got < 0) {
      if (errno == EINTR) continue;
      return mounts;
    }
    text.append(buffer, static_cast<std::size_t>(got));
  }
  std::istringstream file(text);
  std::string line;
  while (std::getline(file, line)) {
    std::istringstream in(line);
    std::vector<std::string> fields;
    for (std::string field; in >> field;) fields.push_back(field);
    // id parent major:minor root point options [optional...] - type source superoptions
    std::size_t dash = 6;
    while (dash < fields.size() && fields[dash] != "-") ++dash;
    if (fields.size() < 6 || dash + 2 >= fields.size()) continue;
    Mount mount;
    mount.id = std::stoull(fields[0]);
    unsigned major = 0, minor = 0;
    if (std::sscanf(fields[2].c_str(), "%u:%u", &major, &minor) != 2) continue;
    mount.device = makedev(major, minor);
    mount.root = unescapeMountField(fields[3]);
    mount.point = unescapeMountField(fields[4]);
    mount.type = unescapeMountField(fields[dash + 1]);
    mount.source = unescapeMountField(fields[dash + 2]);
    mounts.push_back(std::move(mount));
  }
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

// udev's database holds what it probed for every block device, readable without the device's
// permissions.
std::optional<std::string> udevUuid(dev_t device) {
  const std::string record =
      "/run/udev/data/b" + std::to_string(major(device)) + ":" + std::to_string(minor(device));
  const CappedRead read = readRegularFile(record, 1 << 20);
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

}  // namespace

struct VolumeIdentities::Table {
  std::vector<Mount> mounts;
  std::map<std::uint64_t, std::optional<std::string>> volumes;  // by mount id, probed so far
};

std::shared_ptr<VolumeIdentities::Table> VolumeIdentities::table() {
  const std::lock_guard lock(mutex_);
  if (!mountTable_) mountTable_ = UniqueFd(::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC));
  if (!mountTable_) return std::make_shared<Table>();
  pollfd watch{mountTable_.get(), POLLPRI, 0};
  const bool changed = ::poll(&watch, 1, 0) > 0 && (watch.revents & (POLLPRI | POLLERR)) != 0;
  if (changed || !table_) {
    auto fresh = std::make_shared<Table>();
    fresh->mounts = readMounts(mountTable_.get());
    table_ = std::move(fresh);
  }
  return table_;
}

std::optional<std::string> VolumeIdentities::volumeOf(const Mount& mount) {
  // The device itself is read first where it can be: udev's record may still describe what a
  // loop device held before. Without the device's permissions udev's record is what there is.
  std::optional<std::string> uuid;
  // A file system on a block device of its own (ext4 on a stick, a loop device)...
  if (major(mount.device) != 0) {
    const std::unique_ptr<char, decltype(&std::free)> name(blkid_devno_to_devname(mount.device),
                                                           &std::free);
    if (name) uuid = probedUuid(name.get());
    if (!uuid) uuid = udevUuid(mount.device);
  }
  // ...or one whose driver names what it reads (btrfs's anonymous devices, FUSE drivers of
  // FAT and exFAT): a block device or an image file. Folders (bindfs) and host names (sshfs)
  // are no volumes.
  struct stat source {};
  if (!uuid && mount.source.starts_with('/') && ::stat(mount.source.c_str(), &source) == 0) {
    if (S_ISBLK(source.st_mode) || S_ISREG(source.st_mode)) uuid = probedUuid(mount.source);
    if (!uuid && S_ISBLK(source.st_mode)) uuid = udevUuid(source.st_rdev);
  }
  if (!uuid) return std::nullopt;
  return "UUID=" + *uuid;
}

std::optional<VolumePlace> VolumeIdentities::placeOf(const std::string& path) {
  // The item's mount id names a line of the table only if the table did not change around it.
  for (int attempt = 0; attempt < 3; ++attempt) {
    const auto table = this->table();
    const auto id = mountId(path, STATX_MNT_ID);
    if (!id) return std::nullopt;
    if (this->table() != table) continue;
    const auto mount = std::find_if(table->mounts.begin(), table->mounts.end(),
                                    [&](const Mount& each) { return each.id == *id; });
    if (mount == table->mounts.end()) return std::nullopt;
    const auto inside = inVolume(path, *mount);
    if (!inside) return std::nullopt;
    std::optional<std::string> volume;
    {
      const std::lock_guard lock(mutex_);
      if (const auto cached = table->volumes.find(*id); cached != table->volumes.end()) {
        volume = cached->second;
      } else {
        volume = volumeOf(*mount);
        table->volumes[*id] = volume;
      }
    }
    if (!volume) return std::nullopt;
    return VolumePlace{*volume, *inside, keepsInodes(mount->type)};
  }
  return std::nullopt;
}

std::optional<std::string> VolumeIdentities::locate(const std::string& volume,
                                                    const std::string& pathInVolume,
                                                    const std::string& hint) {
  struct stat status {};
  if (::lstat(hint.c_str(), &status) == 0) {
    if (const auto place = placeOf(hint);
        place && place->volume == volume && place->pathInVolume == pathInVolume)
      return hint;
  }
  const auto table = this->table();
  for (const Mount& mount : table->mounts) {
    const std::string& root = mount.root;
    std::string rest;
    if (root == "/") {
      rest = pathInVolume == "/" ? "" : pathInVolume;
    } else if (pathInVolume == root) {
      rest = "";
    } else if (pathInVolume.starts_with(root + "/")) {
      rest = pathInVolume.substr(root.size());
    } else {
      continue;
    }
    // Cheap refusals first: only mounts with a device or a named image can be the volume.
    if (major(mount.device) == 0 && !mount.source.starts_with('/')) continue;
    const std::string candidate = (mount.point == "/" ? "" : mount.point) + rest;
    const std::string path = candidate.empty() ? "/" : candidate;
    if (::lstat(path.c_str(), &status) != 0) continue;
    if (const auto place = placeOf(path);
        place && place->volume == volume && place->pathInVolume == pathInVolume)
      return path;
  }
  return std::nullopt;
}

}  // namespace velmira
