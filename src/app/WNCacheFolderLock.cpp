/*
 * Takes a non-blocking exclusive flock on a file named after the folder plus ".lock" and ties it
 * to an object's lifetime: acquire opens and locks, and the destructor closes the descriptor,
 * which releases the lock.
 */
#include "app/WNCacheFolderLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/Paths.h"

std::unique_ptr<WNCacheFolderLock> WNCacheFolderLock::acquire(const std::string& folder,
                                                              std::string* error) {
    std::string lockPath = folder + ".lock";
    auto slash = lockPath.rfind('/');
    // A path without a slash has no parent folder to make.
    if (slash != std::string::npos) platform::createDirectories(lockPath.substr(0, slash), 0700);
    int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        if (error) *error = "cannot open " + lockPath + ": " + std::strerror(errno);
        return nullptr;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // Saved before close, which may overwrite errno and so lose the reason.
        int e = errno;
        ::close(fd);
        if (error) {
            *error = e == EWOULDBLOCK
                         ? "another Wavenest is running with its databases in " + folder
                         : "cannot lock " + lockPath + ": " + std::strerror(e);
        }
        return nullptr;
    }
    return std::unique_ptr<WNCacheFolderLock>(new WNCacheFolderLock(fd));
}

WNCacheFolderLock::~WNCacheFolderLock() { ::close(fd_); }
