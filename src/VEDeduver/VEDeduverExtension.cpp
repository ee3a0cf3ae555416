/*
 * Tells whether a path lies on a read-only volume backed by a loop device or a removable medium.
 * The path gives mount flags and a device number; only a read-only volume goes on to the sysfs
 * lookup, which climbs from a partition to its disk. A volume that cannot be examined is logged
 * and answered with false.
 */
#include "VEDeduver/VEDeduverExtension.h"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <filesystem>

#include "platform/Paths.h"
#include "platform/SystemLog.h"

namespace VEDeduverExtension {

namespace {

// Only the first character counts: "1\n" matches, "0\n" does not, and an unreadable file counts as
// no.
bool fileSaysOne(const std::filesystem::path& path) {
    std::string text;
    return platform::readFile(path.string(), text, 64) && text.rfind('1', 0) == 0;
}

}  // namespace

bool isImageOrRemovableDevice(unsigned major, unsigned minor, const std::string& sysRoot,
                              const std::string& volume) {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::path link =
        fs::path(sysRoot) / "dev/block" / (std::to_string(major) + ":" + std::to_string(minor));
    // The link must be resolved first: 8:1 may lead to .../block/sda/sda1, whose parent is the
    // disk, while the link's own parent is just dev/block.
    fs::path device = fs::canonical(link, ec);
    if (ec || !fs::is_directory(device, ec)) {
        platform::systemLogf("ERROR - could not get IOService -- for volume: %s", volume.c_str());
        return false;
    }
    // The device, then the disk it is a partition of (a partition has a
    // "partition" file and lies inside its disk's folder).
    for (fs::path entry = device;;) {
        if (fs::exists(entry / "loop/backing_file", ec)) return true;
        if (fileSaysOne(entry / "removable")) return true;
        // A folder without this file is a whole disk, so the climb ends there.
        if (!fs::exists(entry / "partition", ec)) return false;
        entry = entry.parent_path();
    }
}

bool isReadOnlyDiskImageAtPath(const std::string& path) {
    struct statvfs volume {};
    if (::statvfs(path.c_str(), &volume) != 0) {
        platform::systemLogf("ERROR - statfs returned error: %i -- for path: %s", errno,
                             path.c_str());
        return false;
    }
    if (!(volume.f_flag & ST_RDONLY)) return false;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        platform::systemLogf("ERROR - statfs returned error: %i -- for path: %s", errno,
                             path.c_str());
        return false;
    }
    return isImageOrRemovableDevice(::major(st.st_dev), ::minor(st.st_dev), "/sys", path);
}

}  // namespace VEDeduverExtension
