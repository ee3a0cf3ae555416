// The nesting checks made before the tag library reads a music file: any
// bytes, as an ID3v2 tag or as an MPEG-4 file; never a crash.
#include <fcntl.h>
#include <unistd.h>

#include <string_view>

#include "FuzzFile.h"
#include "platform/MediaNesting.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    (void)platform::MediaNesting::id3Tag(
        std::string_view(reinterpret_cast<const char*>(data), size));
    const std::string& path = fuzzFileWithInput(data, size);
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    (void)platform::MediaNesting::mp4Atoms(fd, static_cast<off_t>(size));
    (void)platform::MediaNesting::id3Tag(fd, 0, static_cast<off_t>(size));
    close(fd);
    return 0;
}
