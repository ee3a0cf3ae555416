// Extraction of a downloaded update archive: a gzip-compressed tar archive,
// as the release script writes it, read with libarchive and written by our
// own code, so that nothing in the archive decides more than the names and
// bytes of plain files and folders below the destination. Archives of
// another compression (plain, xz, ...) are refused before anything of them
// is unpacked: an xz stream alone may have the decoder fill a dictionary of
// up to 4 GiB.
//
// Refused (the whole extraction fails): links of any kind, devices, FIFOs,
// sockets, setuid/setgid/sticky bits, absolute names, "." or ".." or empty
// components, over-long names, too deep nesting, a name that already exists,
// more entries or more bytes than the limits (an entry's headers count with
// their bytes, pax and long-name headers and sparse maps included, and the
// tar reader is stopped as soon as it has taken more of them than the
// limits leave, before it keeps what they say; a file counts with its size
// as the archive gives it, holes of sparse files included, before any of it
// is written), an entry the caller's admission check refuses, and any read
// error (a cut archive included).
// Files get mode 0755 when the archive gives any execute bit, else 0644;
// folders 0755; the owner is never taken from the archive.
//
// Stateless apart from the test hook; any thread. Never changes the working
// folder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class KRArchiveExtractor {
  public:
    struct Limits {
        size_t maxEntries = 10000;
        uint64_t maxTotalBytes = 1ull << 30;  // the files' sizes and the headers' bytes
        uint64_t maxHeaderBytes = 1 << 20;    // the headers of one entry
        size_t maxDepth = 64;
    };

    // An entry as the archive announces it, before anything of it is
    // written: its name's components, and a file's size (0 for folders).
    struct Entry {
        std::vector<std::string> components;
        bool folder = false;
        uint64_t size = 0;
    };
    // True to let the entry be written; else false with the reason.
    using Admission = std::function<bool(const Entry& entry, std::string& reason)>;

    // Extracts `archivePath` into the existing folder `destination`. True on
    // success; otherwise `reason` says why and every entry this call created
    // has been removed again. `admit`, when given, decides every entry
    // after the checks above and before anything of it is written.
    static bool extract(const std::string& archivePath, const std::string& destination,
                        std::string& reason, const Limits& limits, const Admission& admit = {});
    static bool extract(const std::string& archivePath, const std::string& destination,
                        std::string& reason) {
        return extract(archivePath, destination, reason, Limits());
    }

    // Reads the archive's first entries, which must be the files named in
    // `names` (names as in the archive) in that order, each at most
    // `maxFileBytes`, into `contents` (in the same order), without writing
    // anything and without reading any entry after them. They pass the
    // checks and count toward the limits as in `extract`. False with the
    // reason on any other entry among them, a refused entry or a read
    // error.
    static bool readLeadingFiles(const std::string& archivePath,
                                 const std::vector<std::string>& names, size_t maxFileBytes,
                                 const Limits& limits, std::vector<std::string>& contents,
                                 std::string& reason);

    // Tests: called with the entry's name just before the extraction
    // creates it (on the extracting thread); nothing resets it.
    static void setWillWriteHookForTesting(std::function<void(const std::string& name)> hook);
    // Tests: called when a read of an archive ends (`extract` or
    // `readLeadingFiles`, refused or not) with the bytes of the
    // decompressed tar stream that the tar reader took; nothing resets it.
    static void setTakenBytesHookForTesting(std::function<void(uint64_t bytes)> hook);
};
