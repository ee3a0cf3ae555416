// The check of a new bundle before it may replace the running one: the
// Ed25519 signature of its manifest by the key built into the program, the
// tree against the manifest (nothing missing, nothing extra, only files and
// folders, each file's size, mode and SHA-256), and name and build against
// the running application and the chosen release, so that an older build
// signed correctly is refused too. Nothing of the new bundle is run before
// it passes. Stateless; any thread.
#pragma once

#include <array>
#include <optional>
#include <string>

#include "VEDeduver/KRBundleManifest.h"

using KRPublicKey = std::array<unsigned char, 32>;

class KRBundleVerifier {
  public:
    struct Expectation {
        std::string name;                       // the running application's bundle name
        long long runningBuild = 0;             // the new build must be higher
        std::optional<long long> releaseBuild;  // and equal to this one when set
    };

    // The key updates must be signed with: the release key the build was
    // configured with (WAVENEST_UPDATE_PUBLIC_KEY), or in a test build the
    // tests' key. None when the build has none, or when its key is refused
    // (refusedKeyReason; logged once): it cannot install updates.
    static std::optional<KRPublicKey> builtInKey();
    // Test builds only (main of the test program, the tests): trust this
    // key instead, as builtInKey answers it; "" trusts the release key
    // again. Throws std::logic_error unless 64 hex digits or "".
    static void useKeyOfTestBuild(const std::string& hex);
    // Tests: behave as a build without any key, until useKeyOfTestBuild.
    static void useNoKeyForTesting();

    // 64 hex digits as a key; none when malformed.
    static std::optional<KRPublicKey> keyFromHex(const std::string& hex);

    // Why `key` may not be an update key, or "" when it may: a
    // non-canonical encoding (y not below 2^255 - 19) or a point of small
    // order. OpenSSL's Ed25519 check takes such keys, and then forged
    // signatures pass: with the identity one signature fits every message.
    // cmake/UpdateKey.cmake decides the same at configure time.
    static std::string refusedKeyReason(const KRPublicKey& key);

    // True when `signature` is a valid Ed25519 signature of `message` and
    // `key` is not refused.
    static bool verifySignature(const std::string& message, const std::string& signature,
                                const KRPublicKey& key);

    // The manifest `text` when `signature` signs it with `key` (a key that
    // is not refused) and it parses; else none, with the reason.
    static std::optional<KRBundleManifest> signedManifest(const std::string& text,
                                                          const std::string& signature,
                                                          const KRPublicKey& key,
                                                          std::string& reason);

    // Checks the bundle folder (the one holding bin/ and share/). On success
    // answers the manifest; else none, with the reason for the log.
    static std::optional<KRBundleManifest> verifyBundle(const std::string& bundlePath,
                                                        const KRPublicKey& key,
                                                        const Expectation& expectation,
                                                        std::string& reason);

    // The SHA-256 (lower-case hex) of what is left to read from `fd`, and
    // its size; false on a read error.
    static bool sha256OfFile(int fd, std::string& hex, uint64_t& size);
};
