// The signed manifest of a bundle (share/wavenest/MANIFEST): name, version
// and build, then one line per folder and file of the bundle, sorted by
// path bytewise, each file with its size and SHA-256:
//
//   wavenest-bundle-manifest 1
//   name Wavenest
//   version 0.2.0
//   build 2
//   d 0755 bin
//   f 0755 48213376 <64 lower-case hex digits> bin/wavenest
//
// MANIFEST.sig beside it holds the 64-byte Ed25519 signature of the exact
// bytes of MANIFEST; neither file is listed. Value type; any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

class KRBundleManifest {
  public:
    static constexpr const char* kManifestPath = "share/wavenest/MANIFEST";
    static constexpr const char* kSignaturePath = "share/wavenest/MANIFEST.sig";
    static constexpr size_t kMaxManifestBytes = 1u << 20;
    static constexpr size_t kMaxSignatureBytes = 1024;
    static constexpr size_t kMaxEntries = 10000;
    static constexpr uint64_t kMaxTotalBytes = 1ull << 30;

    struct Entry {
        bool folder = false;
        unsigned mode = 0;
        uint64_t size = 0;
        std::string sha256;  // lower-case hex; files only
        std::string path;
    };

    // The manifest in `text`, or none with the reason: a wrong header, a
    // malformed line, a mode other than 0755/0644 (folders 0755 only), an
    // unsafe path, entries out of order or twice, a folder missing for a
    // listed entry, or more than the caps.
    static std::optional<KRBundleManifest> parse(const std::string& text, std::string& reason);

    // The entries by path (pointing into `entries`).
    std::map<std::string, const Entry*> entriesByPath() const;

    std::string name;
    std::string version;
    std::string build;
    std::vector<Entry> entries;
};
