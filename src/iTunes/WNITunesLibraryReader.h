// Reads a music library file of the other player (a property list whose
// top-level dictionary holds "Tracks" and "Library Persistent ID") into an
// index of lower-case artist -> album -> track names.
//
// XML files are read by a streaming reader that keeps only the index (no
// network, no DTD loading, no entity substitution); binary property lists
// ("bplist00") through the property-list library, with a file-size cap.
// Values of the wrong type count as missing. A name longer than
// kMaxNameBytes or more than kMaxTracks tracks end the read with none.
// Stateless; callable from any thread. Blocking: not for the main queue.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <string>

// Lower-case artist -> lower-case album -> lower-case track names.
using WNITunesLibraryIndex = std::map<std::string, std::map<std::string, std::set<std::string>>>;

struct WNITunesLibraryContents {
    WNITunesLibraryIndex index;
    std::optional<std::string> libraryID;  // "Library Persistent ID" when a string
};

class WNITunesLibraryReader {
  public:
    static constexpr size_t kMaxNameBytes = 64u << 10;
    static constexpr size_t kMaxTracks = 2'000'000;
    static constexpr size_t kMaxBinaryFileBytes = 256u << 20;

    // None when the path is not a regular file, cannot be read, is not a
    // property list whose top level is a dictionary, or breaks a cap
    // (logged). A file without a "Tracks" dictionary gives an empty index.
    static std::optional<WNITunesLibraryContents> readLibraryFile(const std::string& path);
};
