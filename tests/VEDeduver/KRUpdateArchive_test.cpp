#include "VEDeduver/KRUpdateArchive.h"

#include <archive.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <vector>

#include "UpdaterTestSupport.h"
#include "platform/Paths.h"

namespace fs = std::filesystem;
using updatertest::TestSigningKey;

namespace {

// Records the names the extraction is about to write, while alive.
class WrittenNames {
  public:
    WrittenNames() {
        KRArchiveExtractor::setWillWriteHookForTesting([this](const std::string& name) {
            std::lock_guard<std::mutex> lock(mutex_);
            names_.push_back(name);
        });
    }
    ~WrittenNames() { KRArchiveExtractor::setWillWriteHookForTesting(nullptr); }
    std::vector<std::string> names() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return names_;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<std::string> names_;
};

}  // namespace

// A genuine release extracts into its folder and passes the full check.
TEST(KRUpdateArchive, ExtractsASignedRelease) {
    TestSigningKey key;
    wntest::TempDir dir;
    updatertest::makeBundleTree(dir.file("new/Wavenest"), "0.2.0", "2");
    updatertest::signBundle(dir.file("new/Wavenest"), key, "Wavenest", "0.2.0", "2");
    updatertest::packWithTar(dir.file("new"), {"Wavenest"}, dir.file("u.tar.gz"));
    fs::create_directory(dir.file("out"));
    std::string reason;
    auto bundle = KRUpdateArchive::extract(dir.file("u.tar.gz"), dir.file("out"), "Wavenest",
                                           key.publicKey(), reason);
    ASSERT_TRUE(bundle) << reason;
    KRBundleVerifier::Expectation expectation;
    expectation.name = "Wavenest";
    expectation.runningBuild = 1;
    EXPECT_TRUE(KRBundleVerifier::verifyBundle(*bundle, key.publicKey(), expectation, reason))
        << reason;
}

// What the signed manifest does not allow is refused before anything of it
// is written (so never hashed either): extra files of any announced size,
// sparse or not, a file of another size, anything beside the bundle folder,
// and every entry of an archive whose manifest is missing or signed by
// another key.
TEST(KRUpdateArchive, RefusesWhatTheManifestDoesNotAllowBeforeWritingIt) {
    TestSigningKey key;
    TestSigningKey otherKey;
    constexpr uint64_t GiB = 1ull << 30;
    struct Case {
        std::string name;
        std::function<void(const std::string& folder)> change;  // after signing
        std::vector<std::string> members;
        std::string expected;      // part of the reason
        std::string neverWritten;  // no written name contains this; "" = nothing written
    };
    const std::string bundle = "Wavenest";
    const std::vector<Case> cases = {
        {"40 unlisted sparse files of 1 GiB",
         [&](const std::string& f) {
             for (int i = 0; i < 40; ++i)
                 updatertest::makeSparseFile(f + "/Wavenest/bin/sparse-" + std::to_string(i), GiB);
         },
         {bundle},
         "bin/sparse-",
         "sparse"},
        {"one unlisted sparse file within the limit",
         [&](const std::string& f) {
             updatertest::makeSparseFile(f + "/Wavenest/bin/sparse", GiB / 2);
         },
         {bundle},
         "\"bin/sparse\" is not signed",
         "sparse"},
        {"an unlisted file of zeros",
         [&](const std::string& f) {
             std::ofstream(f + "/Wavenest/share/zeros", std::ios::binary)
                 << std::string(16 << 20, '\0');
         },
         {bundle},
         "\"share/zeros\" is not signed",
         "zeros"},
        {"a listed file of another size",
         [&](const std::string& f) {
             std::ofstream(f + "/Wavenest/bin/wavenest", std::ios::app) << "more";
         },
         {bundle},
         "\"bin/wavenest\" differs from the signed contents",
         "bin/wavenest"},
        {"an entry beside the bundle folder",
         [&](const std::string& f) { updatertest::makeSparseFile(f + "/Other/x", 10); },
         {"Other", bundle},
         "outside the folder Wavenest",
         "Other"},
        {"no manifest",
         [&](const std::string& f) {
             fs::remove(f + "/Wavenest/" + KRBundleManifest::kManifestPath);
             fs::remove(f + "/Wavenest/" + KRBundleManifest::kSignaturePath);
         },
         {bundle},
         "entry 1 of the archive is not \"Wavenest/share/wavenest/MANIFEST\"",
         ""},
        {"signed by another key",
         [&](const std::string& f) {
             updatertest::signBundle(f + "/Wavenest", otherKey, "Wavenest", "0.2.0", "2");
         },
         {bundle},
         "not signed with the update key",
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        wntest::TempDir dir;
        updatertest::makeBundleTree(dir.file("new/Wavenest"), "0.2.0", "2");
        updatertest::signBundle(dir.file("new/Wavenest"), key, "Wavenest", "0.2.0", "2");
        c.change(dir.file("new"));
        updatertest::packWithTar(dir.file("new"), c.members, dir.file("u.tar.gz"));
        fs::create_directory(dir.file("out"));
        std::string reason;
        WrittenNames written;
        EXPECT_FALSE(KRUpdateArchive::extract(dir.file("u.tar.gz"), dir.file("out"), "Wavenest",
                                              key.publicKey(), reason));
        EXPECT_NE(reason.find(c.expected), std::string::npos) << reason;
        for (const auto& name : written.names()) {
            EXPECT_FALSE(c.neverWritten.empty()) << "written: " << name;
            if (!c.neverWritten.empty()) {
                EXPECT_EQ(name.find(c.neverWritten), std::string::npos) << "written: " << name;
            }
        }
        EXPECT_TRUE(fs::is_empty(dir.file("out"))) << "left in the folder";
    }
}

// Archives that cost memory or time before their manifest could be
// checked: an xz stream whose 1.5 GiB dictionary the decoder fills with
// the zeros it unpacks, and entries with 1 MB pax headers each placed
// before the manifest (in xz, and in gzip), and a genuine release packed
// with its manifest elsewhere. Each is refused at its start, by what comes
// first: its compression, or its first entry. (bench/updater_hostile_archives.sh
// measures the memory and time of the full-size ones.)
TEST(KRUpdateArchive, RefusesArchivesThatDoNotBeginWithTheManifest) {
    using updatertest::ArchiveEntry;
    TestSigningKey key;
    const std::string manifestName = std::string("Wavenest/") + KRBundleManifest::kManifestPath;
    std::vector<ArchiveEntry> paddedEntries;
    for (int i = 0; i < 20; ++i) {
        paddedEntries.push_back(ArchiveEntry::file("Wavenest/pad-" + std::to_string(i), "", 0644));
        paddedEntries.back().headerPadding = 1000000;
    }
    paddedEntries.push_back(ArchiveEntry::file(manifestName, "wavenest-bundle-manifest 1\n", 0644));
    struct Case {
        std::string name;
        std::function<void(const std::string& archive, const std::string& folder)> make;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"xz with a 1.5 GiB dictionary",
         [](const std::string& archive, const std::string&) {
             updatertest::writeTar(
                 archive, {ArchiveEntry::file("Wavenest/zeros", std::string(8 << 20, '\0'), 0644)},
                 false, ARCHIVE_FILTER_XZ);
             updatertest::setXzDictionarySize(archive, 37);
         },
         "not a gzip-compressed tar archive"},
        {"xz with 1 MB pax headers before the manifest",
         [&](const std::string& archive, const std::string&) {
             updatertest::writeTar(archive, paddedEntries, false, ARCHIVE_FILTER_XZ);
         },
         "not a gzip-compressed tar archive"},
        {"gzip with 1 MB pax headers before the manifest",
         [&](const std::string& archive, const std::string&) {
             updatertest::writeTar(archive, paddedEntries, true);
         },
         "the headers of entry 1 are larger than 8192 bytes"},
        {"a signed release packed in folder order",
         [&](const std::string& archive, const std::string& folder) {
             std::string tar = "tar -C '" + folder + "' -czf '" + archive + "' Wavenest";
             ASSERT_EQ(::system(tar.c_str()), 0);
         },
         "entry 1 of the archive is not \"" + manifestName + "\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        wntest::TempDir dir;
        updatertest::makeBundleTree(dir.file("new/Wavenest"), "0.2.0", "2");
        updatertest::signBundle(dir.file("new/Wavenest"), key, "Wavenest", "0.2.0", "2");
        c.make(dir.file("u.tar"), dir.file("new"));
        fs::create_directory(dir.file("out"));
        std::string reason;
        WrittenNames written;
        EXPECT_FALSE(KRUpdateArchive::extract(dir.file("u.tar"), dir.file("out"), "Wavenest",
                                              key.publicKey(), reason));
        EXPECT_EQ(reason, c.expected);
        EXPECT_TRUE(written.names().empty());
        EXPECT_TRUE(fs::is_empty(dir.file("out")));
    }
}

namespace {

std::string octal(uint64_t value, int digits) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%0*llo", digits, static_cast<unsigned long long>(value));
    return buf;
}

// The header block with its checksum filled in.
std::string checksummed(std::string h) {
    h.replace(148, 8, std::string(8, ' '));
    unsigned sum = 0;
    for (unsigned char c : h) sum += c;
    h.replace(148, 8, octal(sum, 6) + std::string("\0 ", 2));
    return h;
}

// A tar header block of `type`: ustar, or old GNU ("ustar  ") when `gnu`.
std::string tarHeader(const std::string& name, uint64_t size, char type, bool gnu = false) {
    std::string h(512, '\0');
    auto put = [&h](size_t at, const std::string& text) { h.replace(at, text.size(), text); };
    put(0, name);
    put(100, octal(0644, 7));
    put(108, octal(0, 7));
    put(116, octal(0, 7));
    put(124, octal(size, 11));
    put(136, octal(0, 11));
    h[156] = type;
    put(257, gnu ? std::string("ustar  \0", 8)
                 : std::string("ustar\0"
                               "00",
                               8));
    return checksummed(h);
}

std::string padded(std::string data) {
    data.resize((data.size() + 511) / 512 * 512, '\0');
    return data;
}

std::string tarFile(const std::string& name, const std::string& data) {
    return tarHeader(name, data.size(), '0') + padded(data);
}

// An old GNU sparse entry ('S') of 512 stored bytes whose map goes on in
// `extensions` blocks of 21 pieces each (the "extended" flag set in the
// header and in every block but the last), then its data.
std::string oldGnuSparseEntry(const std::string& name, size_t extensions) {
    const std::string piece = std::string(
        "00000000000\0"
        "00000001000",
        24);  // at 0, 512 bytes
    std::string header = tarHeader(name, 512, 'S', true);
    for (int i = 0; i < 4; ++i) header.replace(386 + 24 * i, 24, piece);
    header[482] = extensions > 0 ? 1 : 0;
    header.replace(483, 12, std::string("00000001000", 12));  // the file's size
    header = checksummed(header);
    std::string block(512, '\0');
    for (int i = 0; i < 21; ++i) block.replace(24 * i, 24, piece);
    std::string out = header;
    out.reserve(512 * (extensions + 3));
    for (size_t i = 0; i < extensions; ++i) {
        block[504] = i + 1 < extensions ? 1 : 0;
        out += block;
    }
    return out + std::string(512, 'x');
}

// Records the bytes of the tar stream the last read took, while alive.
class TakenBytes {
  public:
    TakenBytes() {
        KRArchiveExtractor::setTakenBytesHookForTesting([this](uint64_t bytes) {
            std::lock_guard<std::mutex> lock(mutex_);
            bytes_ = bytes;
        });
    }
    ~TakenBytes() { KRArchiveExtractor::setTakenBytesHookForTesting(nullptr); }
    uint64_t bytes() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return bytes_;
    }

  private:
    mutable std::mutex mutex_;
    uint64_t bytes_ = 0;
};

}  // namespace

// An entry's headers are bounded before they are read: an old GNU sparse
// header whose map goes on in 20,000 extension blocks (10 MB, which the
// tar reader would take block by block, keeping every piece of the map in
// memory) is refused after a few KiB of it, whether it stands first, named
// as the manifest, or after the checked manifest. What the tar reader took
// of the decompressed stream is bounded by the headers' allowance and one
// block of the gzip layer, not by the chain.
TEST(KRUpdateArchive, BoundsTheBytesReadForAnEntrysHeaders) {
    TestSigningKey key;
    wntest::TempDir dir;
    updatertest::makeBundleTree(dir.file("new/Wavenest"), "0.2.0", "2");
    updatertest::signBundle(dir.file("new/Wavenest"), key, "Wavenest", "0.2.0", "2");
    const std::string manifestName = std::string("Wavenest/") + KRBundleManifest::kManifestPath;
    const std::string signatureName = std::string("Wavenest/") + KRBundleManifest::kSignaturePath;
    const std::string manifest = wntest::readFile(dir.file("new/") + manifestName);
    const std::string signature = wntest::readFile(dir.file("new/") + signatureName);
    constexpr size_t kExtensions = 20000;
    const std::string end(10240, '\0');
    struct Case {
        std::string name;
        std::string tar;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"first, named as the manifest", oldGnuSparseEntry(manifestName, kExtensions) + end,
         "the headers of entry 1 are larger than 8192 bytes"},
        {"after the checked manifest",
         tarFile(manifestName, manifest) + tarFile(signatureName, signature) +
             tarHeader("Wavenest/", 0, '5') +
             oldGnuSparseEntry("Wavenest/bin/wavenest", kExtensions) + end,
         "the headers of entry 4 are larger than 8192 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::ofstream(dir.file("u.tar.gz"), std::ios::binary | std::ios::trunc)
            << updatertest::gzip(c.tar);
        fs::create_directory(dir.file("out"));
        std::string reason;
        WrittenNames written;
        TakenBytes taken;
        EXPECT_FALSE(KRUpdateArchive::extract(dir.file("u.tar.gz"), dir.file("out"), "Wavenest",
                                              key.publicKey(), reason));
        EXPECT_NE(reason.find(c.expected), std::string::npos) << reason;
        EXPECT_GT(taken.bytes(), 0u);
        EXPECT_LE(taken.bytes(), 128u << 10);
        EXPECT_TRUE(fs::is_empty(dir.file("out")));
        fs::remove_all(dir.file("out"));
    }
}

// The headers' allowance holds what the packing script writes for names
// near the longest allowed (each in a pax header of GNU tar's): such a
// release extracts whole.
TEST(KRUpdateArchive, ExtractsThePackingScriptsLongestNames) {
    if (::system("command -v openssl >/dev/null && command -v python3 >/dev/null") != 0)
        GTEST_SKIP() << "openssl or python3 missing";
    TestSigningKey key;
    wntest::TempDir dir;
    const std::string prefix = dir.file("opt/wavenest");
    updatertest::makeBundleTree(prefix, "0.2.0", "2");
    // Folders of 250 bytes' names down to a file whose name in the archive
    // takes 4,000 bytes ("Wavenest/" and the path below the prefix).
    std::string path;
    for (char c = 'a'; path.size() + 251 < 3900; ++c) path += std::string(250, c) + "/";
    path += std::string(4000 - 9 - path.size(), 'z');
    ASSERT_EQ(path.size() + 9, 4000u);
    fs::create_directories(fs::path(prefix + "/" + path).parent_path());
    std::ofstream(prefix + "/" + path) << "long";
    key.writePrivateKeyPem(dir.file("key.pem"));
    const std::string command = std::string(WN_SOURCE_DIR) + "/scripts/make-update-archive '" +
                                prefix + "' '" + dir.file("key.pem") + "' '" +
                                dir.file("u.tar.gz") + "' http://127.0.0.1:9/ >/dev/null";
    ASSERT_EQ(::system(command.c_str()), 0);
    fs::create_directory(dir.file("out"));
    std::string reason;
    auto bundle = KRUpdateArchive::extract(dir.file("u.tar.gz"), dir.file("out"), "Wavenest",
                                           key.publicKey(), reason);
    ASSERT_TRUE(bundle) << reason;
    EXPECT_EQ(wntest::readFile(*bundle + "/" + path), "long");
}
