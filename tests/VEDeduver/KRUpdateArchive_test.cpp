#include "VEDeduver/KRUpdateArchive.h"

#include <archive.h>
#include <gtest/gtest.h>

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
         "entry 1 of the archive is not \"" + manifestName + "\""},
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
