/*
 * Splits a relative name at its slashes, refusing it at the first rule it breaks. Checks of the
 * whole name run first, then each component is checked as it is cut off. A refusal gives a reason
 * and may leave the list partly filled, so callers must use it only on true.
 */
#include "VEDeduver/KRSafePath.h"

namespace {

// True when `s` is well-formed UTF-8 (no overlong forms, no surrogates).
bool isUtf8(const std::string& s) {
    size_t i = 0;
    while (i < s.size()) {
        auto c = static_cast<unsigned char>(s[i]);
        size_t n;
        unsigned cp;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xe0) == 0xc0) {
            n = 1;
            cp = c & 0x1f;
        } else if ((c & 0xf0) == 0xe0) {
            n = 2;
            cp = c & 0x0f;
        } else if ((c & 0xf8) == 0xf0) {
            n = 3;
            cp = c & 0x07;
        } else {
            return false;
        }
        // The sequence would run past the end of the text.
        if (i + n >= s.size()) return false;
        for (size_t k = 1; k <= n; ++k) {
            auto d = static_cast<unsigned char>(s[i + k]);
            if ((d & 0xc0) != 0x80) return false;
            cp = (cp << 6) | (d & 0x3f);
        }
        // Each length has a smallest code point: C0 80 decodes to 0 and is refused as overlong, ED
        // A0 80 to D800, a surrogate. C3 A9 gives (3 << 6) | 0x29 = E9 and passes.
        if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) ||
            cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff))
            return false;
        i += n + 1;
    }
    return true;
}

}  // namespace

bool KRSafePath::split(const std::string& path, std::vector<std::string>& components,
                       std::string& reason, size_t maxDepth) {
    components.clear();
    std::string p = path;
    // Just one slash goes: "a/" becomes "a", but "a//" keeps one and later fails on its empty
    // component, and "/" is reported as empty.
    if (!p.empty() && p.back() == '/') p.pop_back();
    if (p.empty()) {
        reason = "an empty name";
        return false;
    }
    if (p.size() > kMaxPathBytes) {
        reason = "a name longer than 4096 bytes";
        return false;
    }
    if (p.front() == '/') {
        reason = "an absolute name \"" + p + "\"";
        return false;
    }
    for (char ch : p) {
        // Without the cast, bytes from 0x80 up would be negative where char is signed and count as
        // control characters.
        auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7f) {
            reason = "a name with a control character";
            return false;
        }
    }
    if (!isUtf8(p)) {
        reason = "a name that is not UTF-8";
        return false;
    }
    size_t start = 0;
    while (true) {
        size_t slash = p.find('/', start);
        std::string c =
            p.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (c.empty() || c == "." || c == "..") {
            reason = "a name with an empty, \".\" or \"..\" component \"" + p + "\"";
            return false;
        }
        if (c.size() > kMaxComponentBytes) {
            reason = "a name component longer than 255 bytes";
            return false;
        }
        components.push_back(std::move(c));
        if (components.size() > maxDepth) {
            reason = "a name nested deeper than the limit";
            return false;
        }
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    return true;
}
