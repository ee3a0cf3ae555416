// The updater's file-system questions (the file manager's extension of the
// updater group): whether a program runs from a mounted image.
// Any thread; reads the file system and /sys only.
#pragma once

#include <string>

namespace VEDeduverExtension {

// True when `path` lies on a volume mounted read-only whose device is a
// mounted image (a loop device, as `mount -o loop` or a desktop's image
// mounter make) or a removable medium (a USB stick, an optical disc);
// false for anything else and when the volume cannot be looked at (logged).
bool isReadOnlyDiskImageAtPath(const std::string& path);

// The device half of the above: whether the block device major:minor is a
// loop device, a partition of one, or a removable medium or a partition of
// one, as the sysfs tree at `sysRoot` ("/sys") tells. False, logged, when
// the tree has no such device (a volume without a block device: tmpfs,
// overlay, FUSE).
bool isImageOrRemovableDevice(unsigned major, unsigned minor, const std::string& sysRoot,
                              const std::string& volume);

}  // namespace VEDeduverExtension
