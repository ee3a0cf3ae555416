// Extraction of a downloaded update archive: a tar archive (plain, gzip or
// xz), read with libarchive and written by our own code, so that nothing in
// the archive decides more than the names and bytes of plain files and
// folders below the destination.
//
// Refused (the whole extraction fails): links of any kind, devices, FIFOs,
// sockets, setuid/setgid/sticky bits, absolute names, "." or ".." or empty
// components, over-long names, too deep nesting, a name that already exists,
// more entries or more bytes than the limits, and any read error (a cut
// archive included). Files get mode 0755 when the archive gives any execute
// bit, else 0644; folders 0755; the owner is never taken from the archive.
//
// Stateless; any thread. Never changes the working folder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

class KRArchiveExtractor {
  public:
    struct Limits {
        size_t maxEntries = 10000;
        uint64_t maxTotalBytes = 1ull << 30;
        size_t maxDepth = 64;
    };

    // Extracts `archivePath` into the existing folder `destination`. True on
    // success; otherwise `reason` says why and every entry this call created
    // has been removed again.
    static bool extract(const std::string& archivePath, const std::string& destination,
                        std::string& reason, const Limits& limits);
    static bool extract(const std::string& archivePath, const std::string& destination,
                        std::string& reason) {
        return extract(archivePath, destination, reason, Limits());
    }
};
