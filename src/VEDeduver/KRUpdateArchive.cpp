/*
 * Unpacks an update archive in two passes over the same file. The first reads just the two leading
 * entries, and KRBundleVerifier turns them into a signed manifest or ends the work. The second
 * extracts, with the admit callback holding an entry's path, kind and size against that manifest.
 * File contents are not compared at this stage, so the result still needs the full check that
 * follows.
 */
#include "VEDeduver/KRUpdateArchive.h"

#include <map>
#include <vector>

#include "platform/Paths.h"

namespace {

// The limits of the archive's first two entries, the manifest and its
// signature.
KRArchiveExtractor::Limits leadingLimits() {
    KRArchiveExtractor::Limits limits;
    limits.maxEntries = 2;
    limits.maxHeaderBytes = KRUpdateArchive::kHeaderBytesPerEntry;
    limits.maxTotalBytes = KRBundleManifest::kMaxManifestBytes +
                           KRBundleManifest::kMaxSignatureBytes +
                           2 * KRUpdateArchive::kHeaderBytesPerEntry;
    return limits;
}

}  // namespace

KRArchiveExtractor::Limits KRUpdateArchive::limits() {
    KRArchiveExtractor::Limits limits;
    limits.maxEntries = KRBundleManifest::kMaxEntries + 3;  // the folder, MANIFEST, MANIFEST.sig
    limits.maxHeaderBytes = kHeaderBytesPerEntry;
    // Uses maxEntries, which therefore must be set first; the headers' share is the entry count
    // times 8192 bytes.
    limits.maxTotalBytes = KRBundleManifest::kMaxTotalBytes + KRBundleManifest::kMaxManifestBytes +
                           KRBundleManifest::kMaxSignatureBytes +
                           limits.maxEntries * kHeaderBytesPerEntry;
    return limits;
}

std::optional<std::string> KRUpdateArchive::extract(const std::string& archivePath,
                                                    const std::string& destination,
                                                    const std::string& bundleName,
                                                    const KRPublicKey& key, std::string& reason) {
    const std::string manifestName = bundleName + "/" + KRBundleManifest::kManifestPath;
    const std::string signatureName = bundleName + "/" + KRBundleManifest::kSignaturePath;
    const auto caps = limits();

    // First the manifest: nothing else of the archive is read, and nothing
    // is written, before it is known and signed.
    std::vector<std::string> files;
    if (!KRArchiveExtractor::readLeadingFiles(archivePath, {manifestName, signatureName},
                                              KRBundleManifest::kMaxManifestBytes, leadingLimits(),
                                              files, reason))
        return std::nullopt;
    const std::string& text = files[0];
    // files follows the order of the names asked for: the manifest at 0, the signature at 1.
    auto manifest = KRBundleVerifier::signedManifest(text, files[1], key, reason);
    if (!manifest) return std::nullopt;
    const auto listed = manifest->entriesByPath();
    // These two paths are admitted by the sizes read in the first pass, before the listing is
    // consulted.
    const std::map<std::string, uint64_t> manifestFiles = {
        {KRBundleManifest::kManifestPath, text.size()},
        {KRBundleManifest::kSignaturePath, files[1].size()}};

    auto admit = [&](const KRArchiveExtractor::Entry& entry, std::string& why) {
        const auto& c = entry.components;
        std::string path;
        // Drops the leading folder, as the manifest's paths are relative to it: {"App", "bin",
        // "tool"} gives "bin/tool", and the bundle folder itself gives an empty path. An entry
        // must have at least one component, for front() below.
        for (size_t i = 1; i < c.size(); ++i) path += (i > 1 ? "/" : "") + c[i];
        if (c.front() != bundleName) {
            why = "\"" + platform::joinPath(c.front(), path) + "\" is outside the folder " +
                  bundleName;
            return false;
        }
        if (path.empty()) {
            if (!entry.folder) why = bundleName + " is not a folder";
            return entry.folder;
        }
        if (auto it = manifestFiles.find(path); it != manifestFiles.end()) {
            if (entry.folder || entry.size != it->second) {
                why = "\"" + path + "\" is not the manifest that was checked";
                return false;
            }
            return true;
        }
        auto it = listed.find(path);
        if (it == listed.end()) {
            why = "\"" + path + "\" is not signed";
            return false;
        }
        // Kind is tested before size so that a folder in place of a file is reported as such.
        if (entry.folder != it->second->folder) {
            why = "\"" + path + "\" is of another kind than signed";
            return false;
        }
        if (entry.size != it->second->size) {
            why = "\"" + path + "\" differs from the signed contents";
            return false;
        }
        return true;
    };
    // Goes through the archive again from its beginning, so the manifest and signature entries
    // come by once more and admit must let them through.
    if (!KRArchiveExtractor::extract(archivePath, destination, reason, caps, admit))
        return std::nullopt;
    return platform::joinPath(destination, bundleName);
}
