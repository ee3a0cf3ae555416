/*
 * Decides whether a bundle on disk may be installed. verifyBundle reads the manifest and its
 * signature, checks the signature over the raw text before parsing it, and then walks the tree,
 * ticking off each entry found against the list. Only after the contents match are name, build and
 * Info.plist compared with what the caller expects. The key comes from the caller; builtInKey
 * supplies the one compiled in, or a test's replacement, and that choice is shared state under
 * keyMutex. Keys that would make signatures meaningless are refused both there and at
 * verification.
 */
#include "VEDeduver/KRBundleVerifier.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "OrvelDB/QXKit/QXBundle.h"
#include "VEDeduver/KRFileDescriptor.h"
#include "VEDeduver/KRReleaseKey.h"
#include "platform/Bundle.h"
#include "platform/Paths.h"
#include "platform/ProgramBundle.h"
#include "platform/SystemLog.h"

namespace {

// The release key, as the build was configured (WAVENEST_UPDATE_PUBLIC_KEY;
// "" when none). Its private half signs the update archives of releases
// (scripts/make-update-archive) and stays with the releaser.
constexpr const char* kReleaseKeyHex = WN_UPDATE_PUBLIC_KEY_HEX;

std::mutex keyMutex;
std::optional<std::string> testBuildKeyHex;  // guarded by keyMutex
bool noKeyForTesting = false;                // guarded by keyMutex
std::string loggedRefusedKeyHex;             // guarded by keyMutex; logged once per setting

// The y coordinates of the points of small order of edwards25519, encoded
// as keys are (little-endian, the top bit clear): 0 (the two points of
// order 4), 1 (the identity), p - 1 (order 2) and the two y of the four
// points of order 8. A key with one of them, whatever its sign bit, is
// such a point.
constexpr const char* kSmallOrderY[] = {
    "0000000000000000000000000000000000000000000000000000000000000000",
    "0100000000000000000000000000000000000000000000000000000000000000",
    "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
    "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a",
    "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05",
};

// True when the encoded y (the sign bit cleared) is at least
// p = 2^255 - 19, whose encoding is ed ff .. ff 7f.
bool isNotBelowP(const KRPublicKey& y) {
    // The bytes are little-endian, so y[31] is the highest. A value reaches p only with 7f on top,
    // ff in between and a lowest byte from ed to ff; ec in that place is p - 1 and still passes.
    if (y[31] != 0x7f || y[0] < 0xed) return false;
    for (size_t i = 1; i < 31; ++i)
        if (y[i] != 0xff) return false;
    return true;
}

using Fd = KRFileDescriptor;

using Listed = std::map<std::string, const KRBundleManifest::Entry*>;

// Walks the tree below `dirFd` without following links and holds every
// entry against the manifest before anything of it is read: an entry that
// is not listed, of another kind, mode or size is refused unread; only then
// is a file hashed. Each entry found is taken out of `listed`, so what is
// left there at the end is missing. False with the reason at the first
// refusal.
bool walk(int dirFd, const std::string& prefix, int depth, Listed& listed, std::string& reason) {
    // Bounds the recursion, since each level keeps a folder descriptor open.
    if (depth > 64) {
        reason = "the bundle is nested too deep";
        return false;
    }
    std::vector<std::string> names;
    if (!KRFileDescriptor::listFolder(dirFd, names)) {
        reason = "cannot list \"" + prefix + "\": " + std::strerror(errno);
        return false;
    }
    for (const auto& name : names) {
        std::string path = prefix.empty() ? name : prefix + "/" + name;
        if (path == KRBundleManifest::kManifestPath || path == KRBundleManifest::kSignaturePath)
            continue;  // checked apart, by the signature
        auto it = listed.find(path);
        if (it == listed.end()) {
            reason = "\"" + path + "\" is not signed";
            return false;
        }
        // Refers into the manifest's entries, not into the map, so it stays valid after the erase
        // on the next line.
        const KRBundleManifest::Entry& e = *it->second;
        listed.erase(it);
        struct stat st {};
        if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            reason = "cannot read \"" + path + "\": " + std::strerror(errno);
            return false;
        }
        // With AT_SYMLINK_NOFOLLOW a symbolic link is seen as a link, so links are refused here
        // along with devices, sockets and pipes.
        if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) {
            reason = "\"" + path + "\" is neither a file nor a folder";
            return false;
        }
        if (S_ISDIR(st.st_mode) != e.folder) {
            reason = "\"" + path + "\" is of another kind than signed";
            return false;
        }
        // All twelve mode bits are compared: a file signed as 0755 but found as 04755 is refused.
        if ((st.st_mode & 07777) != e.mode) {
            reason = "\"" + path + "\" has another mode than signed";
            return false;
        }
        if (e.folder) {
            Fd sub(::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (sub.get() < 0) {
                reason = "cannot open \"" + path + "\": " + std::strerror(errno);
                return false;
            }
            if (!walk(sub.get(), path, depth + 1, listed, reason)) return false;
            continue;
        }
        // A cheap test first: a file of the wrong size is never hashed.
        if (static_cast<uint64_t>(st.st_size) != e.size) {
            reason = "\"" + path + "\" differs from the signed contents";
            return false;
        }
        Fd file(::openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        std::string sha256;
        uint64_t size = 0;
        if (file.get() < 0 || !KRBundleVerifier::sha256OfFile(file.get(), sha256, size)) {
            reason = "cannot read \"" + path + "\"";
            return false;
        }
        // The size is compared again because this one counts the bytes actually read; the file may
        // have changed since fstatat.
        if (size != e.size || sha256 != e.sha256) {
            reason = "\"" + path + "\" differs from the signed contents";
            return false;
        }
    }
    return true;
}

bool readAt(const std::string& path, size_t cap, std::string& out, std::string& reason) {
    std::error_code ec;
    if (!platform::readFile(path, out, cap)) {
        reason = "cannot read " + path;
        return false;
    }
    return true;
}

// The same limit of 18 digits as in the manifest parser, which keeps stoll from throwing. `out` is
// untouched on failure.
bool parseBuild(const std::string& s, long long& out) {
    if (s.empty() || s.size() > 18 || s.find_first_not_of("0123456789") != std::string::npos)
        return false;
    out = std::stoll(s);
    return true;
}

}  // namespace

// Accepts both cases, unlike the digests in the manifest. Each pair of digits makes a byte, high
// digit first: "1f" gives 1, then 1 * 16 + 15 = 31. A wrong length or any other character gives
// none.
std::optional<KRPublicKey> KRBundleVerifier::keyFromHex(const std::string& hex) {
    if (hex.size() != 64) return std::nullopt;
    KRPublicKey key{};
    for (size_t i = 0; i < 32; ++i) {
        unsigned v = 0;
        for (size_t k = 0; k < 2; ++k) {
            char c = hex[2 * i + k];
            v <<= 4;
            if (c >= '0' && c <= '9') {
                v |= static_cast<unsigned>(c - '0');
            } else if (c >= 'a' && c <= 'f') {
                v |= static_cast<unsigned>(c - 'a' + 10);
            } else if (c >= 'A' && c <= 'F') {
                v |= static_cast<unsigned>(c - 'A' + 10);
            } else {
                return std::nullopt;
            }
        }
        key[i] = static_cast<unsigned char>(v);
    }
    return key;
}

// Returns an empty string when the key is acceptable, so callers test for empty and not for a
// flag.
std::string KRBundleVerifier::refusedKeyReason(const KRPublicKey& key) {
    KRPublicKey y = key;
    // The top bit of the last byte is not part of y. Clearing it lets one table entry match both
    // signs of x.
    y[31] &= 0x7f;  // the sign of x
    if (isNotBelowP(y))
        return "it is not a canonical point encoding (its y is not below 2^255 - 19)";
    for (const char* hex : kSmallOrderY) {
        if (keyFromHex(hex) == y)
            return "it is a point of small order, for which forged signatures pass";
    }
    return "";
}

std::optional<KRPublicKey> KRBundleVerifier::builtInKey() {
    std::lock_guard<std::mutex> lock(keyMutex);
    if (noKeyForTesting) return std::nullopt;
    // A test's key takes the place of the release key, but it goes through the same decoding and
    // refusal below.
    const std::string hex = testBuildKeyHex.value_or(kReleaseKeyHex);
    auto key = keyFromHex(hex);
    if (!key) return std::nullopt;
    std::string why = refusedKeyReason(*key);
    if (why.empty()) return key;
    // A build configured before keys were checked, or a test build: it
    // installs nothing, as a build without a key.
    if (loggedRefusedKeyHex != hex) {
        loggedRefusedKeyHex = hex;
        platform::systemLogf(
            "ERROR the update key built in (%s) is refused: %s; this build "
            "cannot install updates",
            hex.c_str(), why.c_str());
    }
    return std::nullopt;
}

void KRBundleVerifier::useKeyOfTestBuild(const std::string& hex) {
    // Only the form is checked here. A well-formed key of small order is accepted and then refused
    // by builtInKey, so tests can exercise that path. An empty string goes back to the release
    // key.
    if (!hex.empty() && !keyFromHex(hex))
        throw std::logic_error("Invalid parameter not satisfying: a 32-byte key in hex");
    std::lock_guard<std::mutex> lock(keyMutex);
    if (hex.empty()) {
        testBuildKeyHex.reset();
    } else {
        testBuildKeyHex = hex;
    }
    noKeyForTesting = false;
    loggedRefusedKeyHex.clear();  // a refused key is logged again
}

// The flag wins over any key in builtInKey until useKeyOfTestBuild clears it.
void KRBundleVerifier::useNoKeyForTesting() {
    std::lock_guard<std::mutex> lock(keyMutex);
    testBuildKeyHex.reset();
    noKeyForTesting = true;
}

bool KRBundleVerifier::verifySignature(const std::string& message, const std::string& signature,
                                       const KRPublicKey& key) {
    // An Ed25519 signature is exactly 64 bytes. The key is checked again here because this
    // function can be called without going through builtInKey.
    if (signature.size() != 64 || !refusedKeyReason(key).empty()) return false;
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()),
        EVP_PKEY_free);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!pkey || !ctx) return false;
    // No digest is named because Ed25519 does its own hashing; OpenSSL requires a null type for it
    // and the one-shot call below, with the whole message in memory.
    if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
    // OpenSSL returns 0 or a negative value on a mismatch or error, so only exactly 1 counts as a
    // match.
    return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                            signature.size(),
                            reinterpret_cast<const unsigned char*>(message.data()),
                            message.size()) == 1;
}

// Hashes from the descriptor's current offset to the end, so the caller has to pass one that has
// not been read from. The 64 KiB buffer keeps memory use independent of the file size.
bool KRBundleVerifier::sha256OfFile(int fd, std::string& hex, uint64_t& size) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return false;
    size = 0;
    std::string buf(1 << 16, '\0');
    while (true) {
        ssize_t n = ::read(fd, buf.data(), buf.size());
        // A read interrupted by a signal has delivered nothing and is simply repeated.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) break;
        size += static_cast<uint64_t>(n);
        EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<size_t>(n));
    }
    unsigned char digest[32];
    unsigned len = 0;
    if (EVP_DigestFinal_ex(ctx.get(), digest, &len) != 1) return false;
    static const char* digits = "0123456789abcdef";
    hex.clear();
    for (unsigned i = 0; i < len; ++i) {
        // The high half of each byte comes first, so 31 becomes "1f"; 32 bytes make the 64 digits
        // the manifest stores.
        hex += digits[digest[i] >> 4];
        hex += digits[digest[i] & 15];
    }
    return true;
}

std::optional<KRBundleManifest> KRBundleVerifier::signedManifest(const std::string& text,
                                                                 const std::string& signature,
                                                                 const KRPublicKey& key,
                                                                 std::string& reason) {
    // verifySignature would also fail for such a key, but then the reason would wrongly blame the
    // signature.
    if (std::string why = refusedKeyReason(key); !why.empty()) {
        reason = "the update key is refused: " + why;
        return std::nullopt;
    }
    // Comes before parse so that the parser only ever sees text whose signature matched.
    if (!verifySignature(text, signature, key)) {
        reason = "the manifest is not signed with the update key";
        return std::nullopt;
    }
    return KRBundleManifest::parse(text, reason);
}

std::optional<KRBundleManifest> KRBundleVerifier::verifyBundle(const std::string& bundlePath,
                                                               const KRPublicKey& key,
                                                               const Expectation& expectation,
                                                               std::string& reason) {
    std::string text, signature;
    if (!readAt(platform::joinPath(bundlePath, KRBundleManifest::kManifestPath),
                KRBundleManifest::kMaxManifestBytes, text, reason) ||
        !readAt(platform::joinPath(bundlePath, KRBundleManifest::kSignaturePath),
                KRBundleManifest::kMaxSignatureBytes, signature, reason))
        return std::nullopt;
    auto manifest = signedManifest(text, signature, key, reason);
    if (!manifest) return std::nullopt;

    Fd root(::open(bundlePath.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (root.get() < 0) {
        reason = "cannot open " + bundlePath;
        return std::nullopt;
    }
    // A working copy of the index, which walk empties as it finds entries. It points into
    // `manifest`, which therefore must not be moved or changed until the walk is done.
    Listed listed = manifest->entriesByPath();
    if (!walk(root.get(), "", 0, listed, reason)) return std::nullopt;
    // What is left was signed but not found on disk. The map is sorted, so the first path in order
    // is the one named.
    if (!listed.empty()) {
        reason = "\"" + listed.begin()->first + "\" is missing";
        return std::nullopt;
    }

    long long build = 0;
    if (!parseBuild(manifest->build, build)) {
        reason = "the build is not a number";
        return std::nullopt;
    }
    if (manifest->name != expectation.name) {
        reason = "the bundle is \"" + manifest->name + "\", not \"" + expectation.name + "\"";
        return std::nullopt;
    }
    // Equal builds are refused as well: with build 2 running, 2 and 1 fail and 3 passes. This
    // rules out both reinstalling and going back.
    if (build <= expectation.runningBuild) {
        reason = "build " + manifest->build + " is not newer than the running build " +
                 std::to_string(expectation.runningBuild);
        return std::nullopt;
    }
    // Applies only when the caller knows which build was offered; runInstallMode does not set it.
    if (expectation.releaseBuild && build != *expectation.releaseBuild) {
        reason = "build " + manifest->build + " is not the build " +
                 std::to_string(*expectation.releaseBuild) + " the feed offered";
        return std::nullopt;
    }
    // Read after the walk, when the files have already matched their signed hashes. The comparison
    // ties the manifest's header to what the installed program will report about itself, which
    // looksInstalled and the next update rely on.
    auto info =
        platform::Bundle::atPath(platform::joinPath(bundlePath, platform::kBundleResources));
    if (QXBundle::bundleName(info).value_or("") != manifest->name ||
        QXBundle::versionString(info).value_or("") != manifest->version ||
        QXBundle::bundleVersion(info).value_or("") != manifest->build) {
        reason = "the bundle's Info.plist does not give the signed name, version and build";
        return std::nullopt;
    }
    return manifest;
}
