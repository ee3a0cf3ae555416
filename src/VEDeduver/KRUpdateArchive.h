// The extraction of a downloaded update archive as the signed manifest of
// the bundle in it allows: the manifest and its signature are read and
// checked first, then every entry is held against them before anything of
// it is written or read, so an archive cannot make the program write, read
// or hash what the release does not list (extra files, sparse files of any
// announced size, wrong sizes). What is written is checked in full by
// KRBundleVerifier afterwards. Stateless; any thread (the mounter's).
#pragma once

#include <optional>
#include <string>

#include "VEDeduver/KRArchiveExtractor.h"
#include "VEDeduver/KRBundleVerifier.h"

class KRUpdateArchive {
  public:
    // The limits of an update archive: what a manifest may list, and the
    // manifest and its signature.
    static KRArchiveExtractor::Limits limits();

    // Extracts the archive at `archivePath` into the existing folder
    // `destination`. The archive holds the bundle in one folder named
    // `bundleName`, with "<bundleName>/share/wavenest/MANIFEST" signed by
    // `key`. Refused before it is written: any entry outside that folder,
    // not listed in the manifest, of another kind than listed, or a file of
    // another size. Answers the extracted bundle's path; none with the
    // reason, and nothing of the archive left.
    static std::optional<std::string> extract(const std::string& archivePath,
                                              const std::string& destination,
                                              const std::string& bundleName, const KRPublicKey& key,
                                              std::string& reason);
};
