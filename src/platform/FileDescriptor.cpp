/*
 * Passes ownership of a descriptor on by leaving -1 behind, and lists a folder through a duplicate
 * so that the caller's descriptor stays open.
 */
#include "platform/FileDescriptor.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

namespace platform {

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

FileDescriptor::~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
}

bool FileDescriptor::listFolder(int dirFd, std::vector<std::string>& names) {
    names.clear();
    // closedir closes the descriptor it was given, hence the copy. The two share one read
    // position, which is why the listing rewinds first.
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

}  // namespace platform
