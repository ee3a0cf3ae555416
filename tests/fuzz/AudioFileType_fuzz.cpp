// The first-bytes check of what the import takes and the player decodes:
// any bytes, in memory and as a file read through heads of several
// lengths; never a crash, and every way gives the same answer.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>

#include "FuzzFile.h"
#include "platform/AudioFileType.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using platform::AudioFileType;
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    AudioFileType::Kind kind = AudioFileType::ofBytes(bytes);
    const std::string& path = fuzzFileWithInput(data, size);
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    for (size_t len : {size_t{12}, size_t{64}, size_t{8192}}) {
        if (AudioFileType::ofFile(fd, static_cast<off_t>(size), bytes.substr(0, len)) != kind)
            std::abort();
    }
    close(fd);
    return 0;
}
