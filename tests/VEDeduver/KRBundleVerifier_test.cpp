#include "VEDeduver/KRBundleVerifier.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>

#include "UpdaterTestSupport.h"
#include "VEDeduver/KRArchiveExtractor.h"
#include "VEDeduver/KRReleaseParser.h"
#include "VEDeduver/KRUpdateArchive.h"
#include "platform/Paths.h"

namespace fs = std::filesystem;
using updatertest::makeBundleTree;
using updatertest::signBundle;
using updatertest::TestSigningKey;

namespace {

KRBundleVerifier::Expectation runningBuild1() {
    KRBundleVerifier::Expectation e;
    e.name = "Wavenest";
    e.runningBuild = 1;
    e.releaseBuild = 2;
    return e;
}

void append(const std::string& path, const std::string& data) {
    std::ofstream(path, std::ios::app | std::ios::binary) << data;
}

struct RefusedKey {
    std::string hex;
    std::string kind;     // "small-order" or "non-canonical"
    bool forged = false;  // OpenSSL alone takes forged signatures for it
    std::string what;
};

// The degenerate keys the configure test refuses too.
std::vector<RefusedKey> refusedKeys() {
    std::ifstream in(std::string(WN_SOURCE_DIR) + "/tests/program/refused-update-keys.txt");
    std::vector<RefusedKey> keys;
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields(line);
        RefusedKey k;
        std::string forged;
        fields >> k.hex >> k.kind >> forged;
        k.forged = forged == "forged";
        std::getline(fields >> std::ws, k.what);
        keys.push_back(k);
    }
    return keys;
}

// OpenSSL's own Ed25519 check, without ours in front.
bool opensslVerifies(const std::string& message, const std::string& signature,
                     const KRPublicKey& key) {
    EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size());
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    bool ok = pkey && ctx && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, pkey) == 1 &&
              EVP_DigestVerify(
                  ctx, reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                  reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(pkey);
    return ok;
}

// A manifest and a MANIFEST.sig for it that OpenSSL takes for `key`, made
// without any private key: R a point of small order and S = 0 fit when
// R = -[k]A, which for A of small order holds for one manifest in a few.
// None when no such pair is found among the first versions tried.
std::optional<std::pair<std::string, std::string>> forgedManifest(const KRPublicKey& key) {
    const char* smallOrderR[] = {
        "0100000000000000000000000000000000000000000000000000000000000000",
        "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
        "0000000000000000000000000000000000000000000000000000000000000000",
        "0000000000000000000000000000000000000000000000000000000000000080",
        "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a",
        "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac03fa",
        "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05",
        "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc85"};
    for (int patch = 0; patch < 64; ++patch) {
        std::string manifest = "wavenest-bundle-manifest 1\nname Wavenest\nversion 9." +
                               std::to_string(patch) + "\nbuild 99\n";
        for (const char* r : smallOrderR) {
            auto encoded = KRBundleVerifier::keyFromHex(r);
            std::string signature(encoded->begin(), encoded->end());
            signature.append(32, '\0');
            if (opensslVerifies(manifest, signature, key))
                return std::make_pair(manifest, signature);
        }
    }
    return std::nullopt;
}

}  // namespace

// A degenerate key would let anyone sign updates: OpenSSL's check takes
// forged signatures for points of small order. Every key of the list is
// refused with its reason, by the signature check, by the manifest check
// and where the build's key is read (a build with such a key is one
// without a key); the keys beside them are not.
TEST(KRBundleVerifier, RefusesDegenerateKeys) {
    const auto keys = refusedKeys();
    ASSERT_FALSE(keys.empty());
    for (const auto& k : keys) {
        SCOPED_TRACE(k.hex + " " + k.what);
        auto key = KRBundleVerifier::keyFromHex(k.hex);
        ASSERT_TRUE(key);
        std::string why = KRBundleVerifier::refusedKeyReason(*key);
        EXPECT_NE(why.find(k.kind == "small-order" ? "a point of small order"
                                                   : "not a canonical point encoding"),
                  std::string::npos)
            << why;

        auto forged = forgedManifest(*key);
        EXPECT_EQ(forged.has_value(), k.forged) << "OpenSSL alone takes a forged signature";
        if (forged) {
            EXPECT_FALSE(KRBundleVerifier::verifySignature(forged->first, forged->second, *key));
            std::string reason;
            EXPECT_FALSE(
                KRBundleVerifier::signedManifest(forged->first, forged->second, *key, reason));
            EXPECT_EQ(reason, "the update key is refused: " + why);
        }

        wntest::LogCapture log;
        KRBundleVerifier::useKeyOfTestBuild(k.hex);
        EXPECT_FALSE(KRBundleVerifier::builtInKey());
        EXPECT_TRUE(log.contains("the update key built in (" + k.hex + ") is refused: " + why));
        KRBundleVerifier::useKeyOfTestBuild("");
    }

    TestSigningKey genuine;
    EXPECT_EQ(KRBundleVerifier::refusedKeyReason(genuine.publicKey()), "");
    EXPECT_TRUE(KRBundleVerifier::verifySignature("m", genuine.sign("m"), genuine.publicKey()));
    for (const char* near :
         {"ebffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",   // y = p - 2
          "0200000000000000000000000000000000000000000000000000000000000000",   // y = 2
          "c8176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a"})  // beside order 8
        EXPECT_EQ(KRBundleVerifier::refusedKeyReason(*KRBundleVerifier::keyFromHex(near)), "")
            << near;
}

TEST(KRBundleVerifier, AcceptsABundleSignedWithTheKey) {
    TestSigningKey key;
    wntest::TempDir dir;
    std::string root = dir.file("Wavenest");
    makeBundleTree(root, "0.2.0", "2");
    signBundle(root, key, "Wavenest", "0.2.0", "2");
    std::string reason;
    auto manifest = KRBundleVerifier::verifyBundle(root, key.publicKey(), runningBuild1(), reason);
    ASSERT_TRUE(manifest) << reason;
    EXPECT_EQ(manifest->version, "0.2.0");
    EXPECT_EQ(manifest->build, "2");
    EXPECT_EQ(manifest->entries.front().path, "bin");
}

// Each case changes a correctly signed bundle, or the expectation, in one
// way; every one is refused with a reason naming the fault.
TEST(KRBundleVerifier, RefusesWhatTheSignatureDoesNotCover) {
    TestSigningKey otherKey;
    using Change = std::function<void(const std::string& root, const TestSigningKey& key)>;
    struct Case {
        Case(std::string n, Change c, std::string x, std::string b = "2",
             KRBundleVerifier::Expectation e = runningBuild1())
            : name(std::move(n)),
              change(std::move(c)),
              expected(std::move(x)),
              build(std::move(b)),
              expectation(std::move(e)) {}
        std::string name;
        Change change;
        std::string expected;
        std::string build;
        KRBundleVerifier::Expectation expectation;
    };
    const std::string sig = std::string("/") + KRBundleManifest::kSignaturePath;
    const std::string manifest = std::string("/") + KRBundleManifest::kManifestPath;
    auto otherName = runningBuild1();
    otherName.name = "Other";
    auto anyRelease = runningBuild1();
    anyRelease.releaseBuild.reset();
    auto release3 = runningBuild1();
    release3.releaseBuild = 3;
    std::vector<Case> cases = {
        {"bad signature",
         [&](const std::string& r, const TestSigningKey&) {
             std::string s;
             platform::readFile(r + sig, s);
             s[10] ^= 1;
             std::ofstream(r + sig, std::ios::binary) << s;
         },
         "not signed with the update key"},
        {"no signature", [&](const std::string& r, const TestSigningKey&) { fs::remove(r + sig); },
         "cannot read"},
        {"signed by another key",
         [&](const std::string& r, const TestSigningKey&) {
             signBundle(r, otherKey, "Wavenest", "0.2.0", "2");
         },
         "not signed with the update key"},
        {"manifest changed after signing",
         [&](const std::string& r, const TestSigningKey&) { append(r + manifest, "d 0755 zz\n"); },
         "not signed with the update key"},
        {"file changed",
         [](const std::string& r, const TestSigningKey&) { append(r + "/bin/wavenest", "x"); },
         "\"bin/wavenest\" differs"},
        {"file changed, same size",
         [](const std::string& r, const TestSigningKey&) {
             std::ofstream(r + "/share/wavenest/resources/defaults.plist", std::ios::binary)
                 << "<plizt/>\n";
         },
         "differs"},
        {"file added",
         [](const std::string& r, const TestSigningKey&) { append(r + "/bin/helper", "x"); },
         "\"bin/helper\" is not signed"},
        {"folder added",
         [](const std::string& r, const TestSigningKey&) { fs::create_directory(r + "/lib"); },
         "\"lib\" is not signed"},
        {"file missing",
         [](const std::string& r, const TestSigningKey&) {
             fs::remove(r + "/share/wavenest/resources/en.lproj/notes.txt");
         },
         "is missing"},
        {"mode changed",
         [](const std::string& r, const TestSigningKey&) {
             ::chmod((r + "/bin/wavenest").c_str(), 0775);
         },
         "another mode"},
        {"symlink in place of a file",
         [](const std::string& r, const TestSigningKey&) {
             fs::remove(r + "/share/wavenest/resources/defaults.plist");
             fs::create_symlink("/etc/passwd", r + "/share/wavenest/resources/defaults.plist");
         },
         "neither a file nor a folder"},
        {"older build signed correctly", nullptr, "not newer than the running build 1", "1"},
        {"same build signed correctly", nullptr, "not newer", "1", anyRelease},
        {"build other than the feed's", nullptr, "not the build 3", "2", release3},
        {"another application", nullptr, "not \"Other\"", "2", otherName},
        {"Info.plist disagrees",
         [](const std::string& r, const TestSigningKey& key) {
             signBundle(r, key, "Wavenest", "0.2.0", "5");
         },
         "Info.plist", "2",
         [] {
             auto e = runningBuild1();
             e.releaseBuild.reset();
             return e;
         }()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestSigningKey key;
        wntest::TempDir dir;
        std::string root = dir.file("Wavenest");
        makeBundleTree(root, "0.2.0", c.build);
        signBundle(root, key, "Wavenest", "0.2.0", c.build);
        if (c.change) c.change(root, key);
        std::string reason;
        EXPECT_FALSE(KRBundleVerifier::verifyBundle(root, key.publicKey(), c.expectation, reason));
        EXPECT_NE(reason.find(c.expected), std::string::npos) << reason;
    }
}

TEST(KRBundleManifest, RefusesMalformedManifests) {
    const std::string head = "wavenest-bundle-manifest 1\nname Wavenest\nversion 0.2.0\nbuild 2\n";
    const std::string sum(64, 'a');
    struct Case {
        std::string text;
        std::string expected;
    };
    std::vector<Case> cases = {
        {"", "line end"},
        {"wavenest-bundle-manifest 2\nname W\nversion 1\nbuild 2\n", "header"},
        {"wavenest-bundle-manifest 1\nname W\nversion 1\nbuild 2x\n", "not a number"},
        {head + "d 0777 bin\n", "folder mode"},
        {head + "d 0755 bin\nf 4755 1 " + sum + " bin/x\n", "file mode"},
        {head + "d 0755 bin\nf 0755 1 " + sum.substr(1) + " bin/x\n", "SHA-256"},
        {head + "d 0755 bin\nf 0755 -1 " + sum + " bin/x\n", "size"},
        {head + "d 0755 ../x\n", "\"..\""},
        {head + "d 0755 /abs\n", "absolute"},
        {head + "d 0755 b\nd 0755 a\n", "out of order"},
        {head + "d 0755 a\nd 0755 a\n", "out of order"},
        {head + "f 0644 1 " + sum + " x/y\n", "not listed"},
        {head + "l 0755 x\n", "unknown kind"},
        {head + "d 0755 share\nd 0755 share/wavenest\nf 0644 1 " + sum +
             " share/wavenest/MANIFEST\n",
         "lists itself"},
        {head + std::string(KRBundleManifest::kMaxManifestBytes, 'x') + "\n", "1 MiB"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 120));
        std::string reason;
        EXPECT_FALSE(KRBundleManifest::parse(c.text, reason));
        EXPECT_NE(reason.find(c.expected), std::string::npos) << reason;
    }
    std::string reason;
    auto good =
        KRBundleManifest::parse(head + "d 0755 bin\nf 0755 12 " + sum + " bin/wavenest\n", reason);
    ASSERT_TRUE(good) << reason;
    ASSERT_EQ(good->entries.size(), 2u);
    EXPECT_EQ(good->entries[1].size, 12u);
    EXPECT_EQ(good->entries[1].path, "bin/wavenest");
}

// The packing script signs with the openssl command line; what it makes
// passes the program's own extraction and check, so the two agree on the
// manifest format without sharing code. The feed entry it prints is one the
// program's feed parser reads, with the download link under the given base
// address.
TEST(KRBundleVerifier, AcceptsWhatThePackingScriptMakes) {
    if (::system("command -v openssl >/dev/null && command -v python3 >/dev/null") != 0)
        GTEST_SKIP() << "openssl or python3 missing";
    TestSigningKey key;
    wntest::TempDir dir;
    std::string prefix = dir.file("opt/wavenest");
    makeBundleTree(prefix, "0.2.0", "2");
    ::chmod((prefix + "/share/wavenest/resources/defaults.plist").c_str(), 0600);  // made 0644
    key.writePrivateKeyPem(dir.file("key.pem"));
    std::string command = std::string(WN_SOURCE_DIR) + "/scripts/make-update-archive '" + prefix +
                          "' '" + dir.file("key.pem") + "' '" + dir.file("u 1.tar.gz") +
                          "' https://updates.example.org/wavenest/ >'" + dir.file("entry.xml") +
                          "'";
    ASSERT_EQ(::system(command.c_str()), 0);
    fs::create_directory(dir.file("out"));
    std::string reason;
    auto bundle = KRUpdateArchive::extract(dir.file("u 1.tar.gz"), dir.file("out"), "Wavenest",
                                           key.publicKey(), reason);
    ASSERT_TRUE(bundle) << reason;
    EXPECT_EQ(*bundle, dir.file("out/Wavenest"));
    auto manifest =
        KRBundleVerifier::verifyBundle(*bundle, key.publicKey(), runningBuild1(), reason);
    ASSERT_TRUE(manifest) << reason;
    // 5 folders and 5 files (one with a UTF-8 name); MANIFEST not listed.
    EXPECT_EQ(manifest->entries.size(), 10u);
    EXPECT_FALSE(fs::exists(prefix + "/share/wavenest/MANIFEST"));  // the prefix unchanged

    // The manifest and its signature come first, so that they are read
    // without reading the rest.
    std::vector<std::string> first;
    KRArchiveExtractor::Limits twoEntries;
    twoEntries.maxEntries = 2;
    EXPECT_TRUE(KRArchiveExtractor::readLeadingFiles(
        dir.file("u 1.tar.gz"),
        {"Wavenest/share/wavenest/MANIFEST", "Wavenest/share/wavenest/MANIFEST.sig"}, 1 << 20,
        twoEntries, first, reason))
        << reason;
    EXPECT_EQ(first.size(), 2u);

    std::string entry = wntest::readFile(dir.file("entry.xml"));
    auto parser = KRReleaseParser::parserWithReleaseData(
        "<feed><AppName>Wavenest</AppName><Releases>" + entry + "</Releases></feed>");
    ASSERT_TRUE(parser->parse()) << parser->error() << "\n" << entry;
    auto releases = parser->parsedReleases();
    ASSERT_EQ(releases.size(), 1u) << entry;
    EXPECT_EQ(releases[0]->versionString, "0.2.0");
    EXPECT_EQ(releases[0]->bundleVersion, "2");
    EXPECT_FALSE(releases[0]->isBeta);
    EXPECT_TRUE(releases[0]->date) << entry;
    EXPECT_EQ(releases[0]->fileURL.value_or("(none)"),
              "https://updates.example.org/wavenest/u%201.tar.gz");

    // No base address, or one that is not http(s): no archive and no entry.
    for (const char* base : {"", "file:///srv/www", "updates.example.org"}) {
        std::string bad = std::string(WN_SOURCE_DIR) + "/scripts/make-update-archive '" + prefix +
                          "' '" + dir.file("key.pem") + "' '" + dir.file("v.tar.gz") + "' " +
                          (*base ? std::string("'") + base + "'" : "") + " >/dev/null 2>&1";
        EXPECT_NE(::system(bad.c_str()), 0) << base;
        EXPECT_FALSE(fs::exists(dir.file("v.tar.gz"))) << base;
    }
}

// The key comes from the build setting WAVENEST_UPDATE_PUBLIC_KEY: without
// one the program has none (and cannot install updates); the tests' seams
// put a key of their own, or none, in its place.
TEST(KRBundleVerifier, TheBuiltInKeyIsTheConfiguredOne) {
    EXPECT_TRUE(KRBundleVerifier::keyFromHex(std::string(64, 'A')));
    EXPECT_FALSE(KRBundleVerifier::keyFromHex(std::string(63, 'a')));
    EXPECT_FALSE(KRBundleVerifier::keyFromHex(std::string(62, 'a') + "zz"));
    const std::string configured = WN_CONFIGURED_UPDATE_KEY;
    auto expected = configured.empty() ? std::nullopt : KRBundleVerifier::keyFromHex(configured);
    EXPECT_EQ(KRBundleVerifier::builtInKey(), expected);
    KRBundleVerifier::useKeyOfTestBuild(std::string(64, 'a'));
    EXPECT_EQ(KRBundleVerifier::builtInKey(), KRBundleVerifier::keyFromHex(std::string(64, 'a')));
    KRBundleVerifier::useNoKeyForTesting();
    EXPECT_FALSE(KRBundleVerifier::builtInKey());
    KRBundleVerifier::useKeyOfTestBuild("");
    EXPECT_EQ(KRBundleVerifier::builtInKey(), expected);
}
