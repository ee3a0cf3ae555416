/*
 * Builds archives with writeTar(), runs KRArchiveExtractor on them and compares the folder
 * afterwards with what is expected. extract() has to write a good archive with normalised modes,
 * and on a refusal return false, give a reason and leave the destination as it was.
 * readLeadingFiles() has to return the first named files in order without looking further. The
 * work happens in temporary folders, so listTree() can show both leftovers and files that ended up
 * outside the destination.
 */
#include "VEDeduver/KRArchiveExtractor.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "UpdaterTestSupport.h"
#include "platform/Paths.h"

namespace fs = std::filesystem;
using updatertest::ArchiveEntry;
using updatertest::writeTar;

namespace {

// Paths are relative to root, root itself isn't listed, and an empty folder gives an empty set.
// Links to folders are listed but not followed.
std::set<std::string> listTree(const std::string& root) {
    std::set<std::string> out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
         ++it) {
        out.insert(fs::relative(it->path(), root).string());
    }
    return out;
}

// lstat looks at a link itself rather than its target. The mask keeps setuid, setgid and sticky
// next to the permissions, so a result equal to 0755 also shows those three unset.
mode_t modeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

}  // namespace

TEST(KRArchiveExtractor, WritesFilesAndFoldersWithMaskedModes) {
    wntest::TempDir dir;
    std::string archive = dir.file("update.tar.gz");
    // The stored modes differ from the results: folders with 0777 and 0700 both end as 0755, the
    // program's 0777 as 0755, and the files with 0600 and 0664 as 0644. Bits are thus added as
    // well as removed.
    writeTar(archive,
             {ArchiveEntry::folder("Wavenest/", 0777), ArchiveEntry::folder("Wavenest/bin/", 0700),
              ArchiveEntry::file("Wavenest/bin/wavenest", "#!program", 0777),
              ArchiveEntry::file("Wavenest/share/wavenest/resources/Info.plist", "plist", 0600),
              ArchiveEntry::file("Wavenest/share/empty", "", 0664)},
             true);
    fs::create_directory(dir.file("out"));
    std::string reason;
    ASSERT_TRUE(KRArchiveExtractor::extract(archive, dir.file("out"), reason)) << reason;
    std::string root = dir.file("out/Wavenest");
    std::string data;
    ASSERT_TRUE(platform::readFile(root + "/bin/wavenest", data));
    EXPECT_EQ(data, "#!program");
    ASSERT_TRUE(platform::readFile(root + "/share/wavenest/resources/Info.plist", data));
    EXPECT_EQ(data, "plist");
    EXPECT_EQ(modeOf(root), 0755u);
    EXPECT_EQ(modeOf(root + "/bin"), 0755u);
    EXPECT_EQ(modeOf(root + "/bin/wavenest"), 0755u);
    EXPECT_EQ(modeOf(root + "/share/wavenest/resources/Info.plist"), 0644u);
    EXPECT_EQ(modeOf(root + "/share/wavenest"), 0755u);  // made for a file's path
    EXPECT_EQ(modeOf(root + "/share/empty"), 0644u);
}

// Only what the release script writes is unpacked: one gzip layer. Plain
// tar, xz (whose stream may ask for a dictionary of up to 4 GiB) and gzip
// inside gzip are refused before anything of them is read.
TEST(KRArchiveExtractor, OnlyGzipArchivesAreRead) {
    wntest::TempDir dir;
    // All four archives hold the same entry, so only the compression around it can decide the
    // outcome.
    const std::vector<ArchiveEntry> entries = {ArchiveEntry::file("Wavenest/x", "bytes", 0644)};
    writeTar(dir.file("gzip.tar.gz"), entries, true);
    std::string reason;
    fs::create_directory(dir.file("gzip"));
    EXPECT_TRUE(KRArchiveExtractor::extract(dir.file("gzip.tar.gz"), dir.file("gzip"), reason))
        << reason;
    EXPECT_TRUE(fs::is_regular_file(dir.file("gzip/Wavenest/x")));

    writeTar(dir.file("plain.tar"), entries, false);
    writeTar(dir.file("xz.tar.xz"), entries, false, ARCHIVE_FILTER_XZ);
    // The unnamed stream closes at the end of the statement, so the file is complete before it is
    // read.
    std::ofstream(dir.file("double.tar.gz.gz"), std::ios::binary)
        << updatertest::gzip(wntest::readFile(dir.file("gzip.tar.gz")));
    for (const char* name : {"plain.tar", "xz.tar.xz", "double.tar.gz.gz"}) {
        SCOPED_TRACE(name);
        // Made anew for each name and removed at the end of the pass, so a leftover is blamed on
        // the archive that caused it.
        fs::create_directory(dir.file("out"));
        reason.clear();
        EXPECT_FALSE(KRArchiveExtractor::extract(dir.file(name), dir.file("out"), reason));
        EXPECT_EQ(reason, "not a gzip-compressed tar archive");
        std::vector<std::string> contents;
        EXPECT_FALSE(KRArchiveExtractor::readLeadingFiles(dir.file(name), {"Wavenest/x"}, 100, {},
                                                          contents, reason));
        EXPECT_EQ(reason, "not a gzip-compressed tar archive");
        EXPECT_TRUE(listTree(dir.file("out")).empty());
        fs::remove_all(dir.file("out"));
    }
}

// The leading files are read as they come first, and nothing after them:
// the hostile third entry is never reached. Any other entry among them, a
// folder in their place or an archive that ends before them is refused.
TEST(KRArchiveExtractor, ReadsTheLeadingFilesAndNothingAfterThem) {
    const ArchiveEntry manifest = ArchiveEntry::file("W/MANIFEST", "list", 0644);
    const ArchiveEntry signature = ArchiveEntry::file("W/MANIFEST.sig", "sig", 0644);
    const ArchiveEntry other = ArchiveEntry::file("W/bin/x", "x", 0755);
    const ArchiveEntry hostile = ArchiveEntry::symlink("W/etc", "/etc");
    struct Case {
        std::string name;
        std::vector<ArchiveEntry> entries;
        std::string expected;  // the reason; "" = read
    };
    // The limit passed below is 100 bytes, and the last row has 101. Reasons count entries from 1.
    // The link in the first row is a kind of entry extract() refuses, so success here shows that
    // reading stopped before it.
    const std::vector<Case> cases = {
        {"first", {manifest, signature, hostile}, ""},
        {"after another entry",
         {other, manifest, signature},
         "entry 1 of the archive is not \"W/MANIFEST\""},
        {"the second is another",
         {manifest, other, signature},
         "entry 2 of the archive is not \"W/MANIFEST.sig\""},
        {"swapped", {signature, manifest}, "entry 1 of the archive is not \"W/MANIFEST\""},
        {"a folder in its place",
         {ArchiveEntry::folder("W/MANIFEST/", 0755), signature},
         "entry 1"},
        {"the archive ends", {manifest}, "the archive ends before \"W/MANIFEST.sig\""},
        {"too large",
         {ArchiveEntry::file("W/MANIFEST", std::string(101, 'm'), 0644), signature},
         "\"W/MANIFEST\" is larger than 100 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        wntest::TempDir dir;
        writeTar(dir.file("u.tar.gz"), c.entries, true);
        std::vector<std::string> contents;
        std::string reason;
        bool ok = KRArchiveExtractor::readLeadingFiles(
            dir.file("u.tar.gz"), {"W/MANIFEST", "W/MANIFEST.sig"}, 100, {}, contents, reason);
        // Success is expected exactly when the row names no reason; otherwise the reason only has
        // to contain the row's text, so "entry 1" is enough.
        EXPECT_EQ(ok, c.expected.empty()) << reason;
        if (ok) {
            EXPECT_EQ(contents, (std::vector<std::string>{"list", "sig"}));
        } else {
            EXPECT_NE(reason.find(c.expected), std::string::npos) << reason;
        }
    }
}

// Every hostile or broken archive is refused as a whole: nothing stays in
// the destination and nothing appears outside it.
TEST(KRArchiveExtractor, RefusesHostileAndBrokenArchives) {
    // Stands first in most rows, so the bad entry follows an acceptable one and the empty folder
    // at the end also shows that the earlier file didn't stay.
    const ArchiveEntry good = ArchiveEntry::file("Wavenest/bin/wavenest", "program", 0755);
    // These bytes must stay above 150,000 after gzip for the cut row; resize_file would lengthen a
    // shorter archive with zeros instead of cutting it.
    const std::string big = updatertest::noise(300000);
    struct Case {
        Case(std::string n, std::vector<ArchiveEntry> e, std::string x, long t = -1,
             KRArchiveExtractor::Limits l = {}, std::string r = "")
            : name(std::move(n)),
              entries(std::move(e)),
              expected(std::move(x)),
              truncateTo(t),
              limits(l),
              raw(std::move(r)) {}
        std::string name;
        std::vector<ArchiveEntry> entries;
        std::string expected;  // part of the reason
        long truncateTo;       // bytes kept of the written archive
        KRArchiveExtractor::Limits limits;
        std::string raw;  // written instead of an archive when set
    };
    // Each of these limits is set below what its row needs: 2 entries against 3, 1000 bytes
    // against 300,000, depth 3 against the five parts of Wavenest/a/b/c/d.
    KRArchiveExtractor::Limits fewEntries;
    fewEntries.maxEntries = 2;
    KRArchiveExtractor::Limits fewBytes;
    fewBytes.maxTotalBytes = 1000;
    KRArchiveExtractor::Limits shallow;
    shallow.maxDepth = 3;
    KRArchiveExtractor::Limits hundredKiB;
    // 102,400 bytes. The file data in this row is only 8 bytes, "program" plus "x", so it takes
    // the 300,000 bytes of header padding to pass the limit.
    hundredKiB.maxTotalBytes = 100 << 10;
    ArchiveEntry paddedHeader = ArchiveEntry::file("Wavenest/small", "x", 0644);
    paddedHeader.headerPadding = 300000;
    std::vector<Case> cases = {
        {"dot-dot", {good, ArchiveEntry::file("../canary", "x", 0644)}, "\"..\""},
        {"inner dot-dot", {good, ArchiveEntry::file("Wavenest/../../canary", "x", 0644)}, "\"..\""},
        {"absolute", {good, ArchiveEntry::file("/tmp/canary-abs", "x", 0644)}, "absolute"},
        {"symlink out", {good, ArchiveEntry::symlink("Wavenest/etc", "/etc")}, "a link"},
        {"symlink relative", {good, ArchiveEntry::symlink("Wavenest/up", "../../..")}, "a link"},
        {"hard link",
         {good, ArchiveEntry::hardlink("Wavenest/h", "Wavenest/bin/wavenest")},
         "a link"},
        {"fifo", {good, ArchiveEntry::special("Wavenest/fifo", AE_IFIFO)}, "neither"},
        {"character device", {good, ArchiveEntry::special("Wavenest/null", AE_IFCHR)}, "neither"},
        {"block device", {good, ArchiveEntry::special("Wavenest/sda", AE_IFBLK)}, "neither"},
        {"setuid", {good, ArchiveEntry::file("Wavenest/bin/su", "x", 04755)}, "setuid"},
        {"setgid folder", {good, ArchiveEntry::folder("Wavenest/g/", 02755)}, "setuid"},
        {"duplicate file", {good, good}, "exists already"},
        {"control character", {good, ArchiveEntry::file("Wavenest/a\nb", "x", 0644)}, "control"},
        {"plain tar", {good}, "not a gzip-compressed tar archive"},
        {"cut inside gzip", {good, ArchiveEntry::file("Wavenest/big", big, 0644)}, "read", 150000},
        {"an HTML page", {}, "", -1, {}, "<html><body>404 Not Found</body></html>\n"},
        {"empty file", {}, "", -1, {}, " "},
        {"too many entries",
         {good, ArchiveEntry::file("Wavenest/a", "a", 0644),
          ArchiveEntry::file("Wavenest/b", "b", 0644)},
         "entries",
         -1,
         fewEntries},
        {"too many bytes", {ArchiveEntry::file("Wavenest/big", big, 0644)}, "bytes", -1, fewBytes},
        // A byte of data behind 300 KB of headers: the headers count.
        {"too many header bytes",
         {good, paddedHeader},
         "more bytes than the limit (in the headers of entry 2)",
         -1,
         hundredKiB},
        {"too deep", {ArchiveEntry::file("Wavenest/a/b/c/d", "x", 0644)}, "deeper", -1, shallow},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        wntest::TempDir dir;
        std::string archive = dir.file("update.tar.gz");
        // An empty raw selects the archive, so the row named "empty file" writes a single space.
        if (!c.raw.empty()) {
            std::ofstream(archive) << c.raw;
        } else {
            // The row's name decides about gzip here: renaming "plain tar" would compress it and
            // change the expected result.
            writeTar(archive, c.entries, c.name != "plain tar");
        }
        if (c.truncateTo >= 0) fs::resize_file(archive, static_cast<uintmax_t>(c.truncateTo));
        // Two folders below the temporary one, so that "../canary" and "Wavenest/../../canary"
        // would both land in downloads, where the listing of dir.path() below sees them.
        std::string out = dir.file("downloads/unique");
        fs::create_directories(out);
        std::string reason;
        EXPECT_FALSE(KRArchiveExtractor::extract(archive, out, reason, c.limits));
        EXPECT_NE(reason.find(c.expected), std::string::npos) << reason;
        // The search above also succeeds for an empty expected text, so this is what demands a
        // reason in such rows.
        EXPECT_FALSE(reason.empty());
        EXPECT_TRUE(listTree(out).empty()) << "left in the folder";
        EXPECT_EQ(listTree(dir.path()),
                  (std::set<std::string>{"update.tar.gz", "downloads", "downloads/unique"}));
    }
    // The absolute path lies outside the temporary folders, so no listing covers it. A file of
    // that name that was there before would fail the test.
    EXPECT_FALSE(fs::exists("/tmp/canary-abs"));
}

// A folder that stood there before the extraction is not entered: an
// archive cannot write into what it did not make.
TEST(KRArchiveExtractor, DoesNotWriteIntoExistingEntries) {
    wntest::TempDir dir;
    // extract() didn't make this folder, so it may neither write into it nor remove it while
    // cleaning up.
    fs::create_directories(dir.file("out/Wavenest"));
    writeTar(dir.file("u.tar.gz"), {ArchiveEntry::file("Wavenest/x", "x", 0644)}, true);
    std::string reason;
    EXPECT_FALSE(KRArchiveExtractor::extract(dir.file("u.tar.gz"), dir.file("out"), reason));
    EXPECT_NE(reason.find("exists already"), std::string::npos) << reason;
    EXPECT_TRUE(fs::is_directory(dir.file("out/Wavenest")));  // not ours: kept
    EXPECT_FALSE(fs::exists(dir.file("out/Wavenest/x")));
}
