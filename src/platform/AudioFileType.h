// Which audio files this program takes, told from their contents alone:
// MPEG audio (after any ID3v2 tag, five consecutive frame headers of one
// stream, or two to four whose chain ends the file or meets its ID3v1/APE
// tag: what the player's type detection needs to find MPEG audio) or an
// MPEG-4 file (an "ftyp" box first). The music index imports only these,
// and the player decodes only these, so that a file or a peer's download
// of another type never reaches a demuxer, and a file the index lists is
// one the player finds MPEG audio in.
//
// Reads only bytes the file has, never throws; any thread may call, each
// with its own descriptor.
#pragma once

#include <sys/types.h>

#include <string_view>

namespace platform {

class AudioFileType {
  public:
    enum class Kind { None, MPEG, MP4 };

    // The kind of the regular file open on `fd`, `fileSize` bytes long.
    // `head`: the file's first bytes (at least 12, or the whole file when
    // it is shorter); bytes beyond it are read from `fd` when needed.
    static Kind ofFile(int fd, off_t fileSize, std::string_view head);
    // The kind of a whole file held in memory.
    static Kind ofBytes(std::string_view bytes);
};

}  // namespace platform
