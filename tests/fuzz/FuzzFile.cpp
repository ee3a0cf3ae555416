/*
 * Keeps one memory file for the whole process and rewrites it for each input, so the path stays
 * the same but its contents last only until the next call.
 */
#include "FuzzFile.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>

const std::string& fuzzFileWithInput(const uint8_t* data, size_t size) {
    static int fd = memfd_create("fuzz-input", MFD_CLOEXEC);
    static std::string path = "/proc/self/fd/" + std::to_string(fd);
    // Emptied first, or a short input would keep the tail of a longer one before it.
    if (fd < 0 || ftruncate(fd, 0) != 0) std::abort();
    size_t done = 0;
    while (done < size) {
        ssize_t n = pwrite(fd, data + done, size - done, static_cast<off_t>(done));
        if (n <= 0) std::abort();
        done += static_cast<size_t>(n);
    }
    return path;
}
