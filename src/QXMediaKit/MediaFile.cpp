/*
 * Opens a regular file and serves positioned reads from it. A successful open must come first,
 * since it alone sets the descriptor and size.
 */
#include "QXMediaKit/MediaFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

MediaFile::~MediaFile() {
    if (fd_ >= 0) ::close(fd_);
}

MediaFile::OpenResult MediaFile::open(const std::string& path) {
    // O_NONBLOCK: opening a FIFO must not wait for a writer.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return OpenResult::CannotOpen;
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        ::close(fd);
        return OpenResult::CannotOpen;
    }
    // Checked on the open descriptor, not the path, so the answer concerns the very file that will
    // be read.
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return OpenResult::NotRegular;
    }
    fd_ = fd;
    size_ = static_cast<uint64_t>(st.st_size);
    return OpenResult::Ok;
}

size_t MediaFile::readAt(uint64_t offset, size_t length, std::string& out) const {
    out.assign(length, '\0');
    size_t done = 0;
    while (done < length) {
        ssize_t n =
            ::pread(fd_, out.data() + done, length - done, static_cast<off_t>(offset + done));
        // A signal may interrupt the read before any byte arrives; the same range is tried again.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    out.resize(done);
    return done;
}
