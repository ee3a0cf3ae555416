// Reading one audio file for the music index: whether it is a song, and the
// attributes of its tags as a result item (see MusicIndex.h for the item's
// members and which files are songs).
//
// A candidate is first told by its name (.mp3, .m4a or .m4b in any case),
// then by its contents (AudioFileType): MPEG audio (after any ID3v2 tag,
// two consecutive valid frame headers, or one that ends the file or meets
// an ID3v1/APE tag) or an MPEG-4 file (an "ftyp" box first) holding a
// sound track. The nesting of its atoms or ID3v2 tags is checked
// (MediaNesting) before the tag library reads it. Files are opened
// read-only and never written.
//
// Threads: stateless; any thread may call, on as many files at once as it
// likes.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace platform {

class MusicTagReader {
  public:
    // Whether the file name makes the file a candidate, before its
    // contents are looked at.
    static bool hasCandidateExtension(const char* name);

    // The result for one candidate file, null when it is not audio or when
    // it is skipped for good (`skipped` says why); nothing when it cannot be
    // read now: errno set when it cannot be opened, else `skipped` says why.
    static std::optional<nlohmann::json> readItem(const std::string& path, std::string& skipped);
};

}  // namespace platform
