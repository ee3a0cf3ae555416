/*
 * Closes owned descriptors, lists folders and removes whole trees, working relative to open folder
 * descriptors instead of full paths. Removal never follows a symbolic link and stays on the device
 * of the folder it started from.
 */
#include "VEDeduver/KRFileDescriptor.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace {

constexpr int kMaxRemovalDepth = 256;

bool removeEntry(int dirFd, const std::string& name, dev_t device, int depth) {
    // Tried as a file first: this removes a symbolic link itself, not its target. An entry already
    // gone counts as removed.
    if (::unlinkat(dirFd, name.c_str(), 0) == 0 || errno == ENOENT) return true;
    // A folder (EISDIR on Linux, EPERM where POSIX allows it).
    if ((errno != EISDIR && errno != EPERM) || depth >= kMaxRemovalDepth) return false;
    KRFileDescriptor folder(
        ::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!folder.valid() || ::fstat(folder.get(), &st) != 0 || st.st_dev != device) return false;
    std::vector<std::string> names;
    if (!KRFileDescriptor::listFolder(folder.get(), names)) return false;
    bool ok = true;
    // The recursive call stands before `&& ok` so that one failure does not stop the removal of
    // the remaining entries.
    for (const auto& entry : names) ok = removeEntry(folder.get(), entry, device, depth + 1) && ok;
    return ok && (::unlinkat(dirFd, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT);
}

}  // namespace

KRFileDescriptor& KRFileDescriptor::operator=(KRFileDescriptor&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        // Ownership moves: the source is left at -1, so only one object closes the descriptor.
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

KRFileDescriptor::~KRFileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
}

bool KRFileDescriptor::listFolder(int dirFd, std::vector<std::string>& names) {
    names.clear();
    // closedir closes the descriptor it was given, so a copy is handed over and the caller's stays
    // open. The copy shares its read position, hence the rewind.
    int copy = ::fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
    DIR* dir = copy >= 0 ? ::fdopendir(copy) : nullptr;
    if (!dir) {
        if (copy >= 0) ::close(copy);
        return false;
    }
    ::rewinddir(dir);
    while (dirent* d = ::readdir(dir)) {
        std::string name = d->d_name;
        if (name != "." && name != "..") names.push_back(std::move(name));
    }
    ::closedir(dir);
    return true;
}

bool KRFileDescriptor::removeAt(int dirFd, const std::string& name) {
    struct stat st {};
    if (::fstat(dirFd, &st) != 0) return false;
    return removeEntry(dirFd, name, st.st_dev, 0);
}
