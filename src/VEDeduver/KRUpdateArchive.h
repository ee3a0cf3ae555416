// The extraction of a downloaded update archive as the signed manifest of
// the bundle in it allows: the manifest and its signature, the archive's
// first two entries as scripts/make-update-archive writes them, are read
// and checked before any other entry is read; then every entry is held
// against them before anything of it is written or read, so an archive
// cannot make the program write, read or hash what the release does not
// list (extra files, sparse files of any announced size, wrong sizes, piles
// of headers). What is written is checked in full by KRBundleVerifier
// afterwards. Stateless; any thread (the mounter's).
#pragma once

#include <optional>
#include <string>

#include "VEDeduver/KRArchiveExtractor.h"
#include "VEDeduver/KRBundleVerifier.h"

class KRUpdateArchive {
  public:
    // The headers' bytes allowed for each entry: the release script's pax
    // headers take 1.5 KiB, and 5.5 KiB with the longest name allowed.
    static constexpr uint64_t kHeaderBytesPerEntry = 8192;

    // The limits of an update archive: what a manifest may list, the
    // manifest and its signature, and their headers.
    static KRArchiveExtractor::Limits limits();

    // Extracts the gzip-compressed tar archive at `archivePath` into the
    // existing folder `destination`. The archive holds the bundle in one
    // folder named `bundleName`, and begins with
    // "<bundleName>/share/wavenest/MANIFEST" and "MANIFEST.sig" beside it,
    // signed by `key`; nothing after them is read before they are checked.
    // Refused before it is written: any entry outside that folder, not
    // listed in the manifest, of another kind than listed, or a file of
    // another size. Answers the extracted bundle's path; none with the
    // reason, and nothing of the archive left.
    static std::optional<std::string> extract(const std::string& archivePath,
                                              const std::string& destination,
                                              const std::string& bundleName, const KRPublicKey& key,
                                              std::string& reason);
};
