/*
 * Turns the text of a bundle manifest into a checked list of entries, or into a reason for
 * refusing it. parse splits the text into lines, takes four header lines, then reads each further
 * line field by field and tests it against the entries before it. The first fault ends the parse,
 * so a caller never gets a partial manifest. The sort order does double duty: it rules out
 * duplicates and guarantees that a folder is seen before its contents. entriesByPath then gives
 * the verifier an index to tick off.
 */
#include "VEDeduver/KRBundleManifest.h"

#include <cstdlib>
#include <set>

#include "VEDeduver/KRSafePath.h"

namespace {

// Upper-case digits are refused because the verifier compares this text directly with the
// lower-case digest it computes.
bool isHex64(const std::string& s) {
    if (s.size() != 64) return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

// Twelve digits reach at most 999999999999, so neither this value nor the running total in parse,
// checked after each addition, can overflow 64 bits. On failure `out` may hold a partial value.
bool parseSize(const std::string& s, uint64_t& out) {
    if (s.empty() || s.size() > 12) return false;
    out = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        out = out * 10 + static_cast<uint64_t>(c - '0');
    }
    return true;
}

// The next space-separated field of `line` from `pos`.
std::string field(const std::string& line, size_t& pos) {
    // In "d 0755 bin" the position moves from 0 to 2 to 7. At the end of the line it stays at
    // line.size(), where substr still works, so a missing field comes back empty and the caller's
    // check refuses it.
    size_t space = line.find(' ', pos);
    std::string f = line.substr(pos, space == std::string::npos ? std::string::npos : space - pos);
    pos = space == std::string::npos ? line.size() : space + 1;
    return f;
}

}  // namespace

std::optional<KRBundleManifest> KRBundleManifest::parse(const std::string& text,
                                                        std::string& reason) {
    if (text.size() > kMaxManifestBytes) {
        reason = "the manifest is larger than 1 MiB";
        return std::nullopt;
    }
    // The loop below relies on this: with a final line end, find() always succeeds and nl is never
    // npos.
    if (text.empty() || text.back() != '\n') {
        reason = "the manifest does not end with a line end";
        return std::nullopt;
    }
    std::vector<std::string> lines;
    for (size_t start = 0; start < text.size();) {
        size_t nl = text.find('\n', start);
        lines.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    KRBundleManifest m;
    const char* header[] = {"wavenest-bundle-manifest 1", "name ", "version ", "build "};
    if (lines.size() < 4 || lines[0] != header[0]) {
        reason = "the manifest has no valid header";
        return std::nullopt;
    }
    // Runs parallel to `header`; slot 0 is null because the first line carries no value and the
    // loop starts at 1.
    std::string* values[] = {nullptr, &m.name, &m.version, &m.build};
    for (int i = 1; i < 4; ++i) {
        std::string prefix = header[i];
        // The second test refuses an empty value, so name, version and build are never "" in a
        // parsed manifest.
        if (lines[i].compare(0, prefix.size(), prefix) != 0 || lines[i].size() == prefix.size()) {
            reason = "the manifest has no valid \"" + prefix.substr(0, prefix.size() - 1) + "\"";
            return std::nullopt;
        }
        *values[i] = lines[i].substr(prefix.size());
    }
    // Eighteen digits still fit a long long, which the verifier converts the build to.
    if (m.build.find_first_not_of("0123456789") != std::string::npos || m.build.size() > 18) {
        reason = "the manifest's build is not a number";
        return std::nullopt;
    }
    std::set<std::string> folders;
    uint64_t total = 0;
    for (size_t i = 4; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        std::string bad = "manifest line " + std::to_string(i + 1) + ": ";
        if (m.entries.size() >= kMaxEntries) {
            reason = "the manifest lists more than 10000 entries";
            return std::nullopt;
        }
        Entry e;
        size_t pos = 0;
        std::string kind = field(line, pos);
        std::string mode = field(line, pos);
        if (kind == "d") {
            e.folder = true;
            if (mode != "0755") {
                reason = bad + "a folder mode other than 0755";
                return std::nullopt;
            }
        } else if (kind == "f") {
            if (mode != "0755" && mode != "0644") {
                reason = bad + "a file mode other than 0755 or 0644";
                return std::nullopt;
            }
            if (!parseSize(field(line, pos), e.size)) {
                reason = bad + "no valid size";
                return std::nullopt;
            }
            e.sha256 = field(line, pos);
            if (!isHex64(e.sha256)) {
                reason = bad + "no valid SHA-256";
                return std::nullopt;
            }
            total += e.size;
            if (total > kMaxTotalBytes) {
                reason = "the manifest lists more than 1 GiB";
                return std::nullopt;
            }
        } else {
            reason = bad + "an unknown kind of entry";
            return std::nullopt;
        }
        e.mode = mode == "0755" ? 0755 : 0644;
        // The path is the whole rest of the line, so it may contain spaces.
        e.path = pos < line.size() ? line.substr(pos) : "";
        std::vector<std::string> components;
        std::string why;
        if (e.path.empty() || e.path.back() == '/' || !KRSafePath::split(e.path, components, why)) {
            reason = bad + (why.empty() ? "an unsafe path" : why);
            return std::nullopt;
        }
        // A manifest cannot contain its own hash, and the verifier's walk skips both paths, so a
        // listed one would end up reported as missing.
        if (e.path == kManifestPath || e.path == kSignaturePath) {
            reason = bad + "the manifest lists itself";
            return std::nullopt;
        }
        // Strictly ascending order refuses equal paths too. A folder sorts before everything in
        // it, as "share" does before "share/wavenest", which the folder check below needs.
        if (!m.entries.empty() && !(m.entries.back().path < e.path)) {
            reason = bad + "entries out of order or listed twice";
            return std::nullopt;
        }
        size_t slash = e.path.rfind('/');
        // Testing the direct parent is enough, since that folder passed the same test when it was
        // listed. Files never enter `folders`, so a file cannot act as a parent.
        if (slash != std::string::npos && !folders.count(e.path.substr(0, slash))) {
            reason = bad + "an entry in a folder that is not listed";
            return std::nullopt;
        }
        // Has to come before the move below, which empties e.path.
        if (e.folder) folders.insert(e.path);
        m.entries.push_back(std::move(e));
    }
    return m;
}

// The pointers hold only while this manifest lives and `entries` is not changed.
std::map<std::string, const KRBundleManifest::Entry*> KRBundleManifest::entriesByPath() const {
    std::map<std::string, const Entry*> byPath;
    for (const auto& e : entries) byPath[e.path] = &e;
    return byPath;
}
