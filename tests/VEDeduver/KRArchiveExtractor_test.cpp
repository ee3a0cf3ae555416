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

std::set<std::string> listTree(const std::string& root) {
    std::set<std::string> out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
         ++it) {
        out.insert(fs::relative(it->path(), root).string());
    }
    return out;
}

mode_t modeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

}  // namespace

TEST(KRArchiveExtractor, WritesFilesAndFoldersWithMaskedModes) {
    wntest::TempDir dir;
    std::string archive = dir.file("update.tar.gz");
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

TEST(KRArchiveExtractor, PlainAndXzArchivesAreRead) {
    wntest::TempDir dir;
    for (auto filter : {ARCHIVE_FILTER_NONE, ARCHIVE_FILTER_XZ}) {
        std::string name = "a" + std::to_string(filter);
        writeTar(dir.file(name + ".tar"), {ArchiveEntry::file(name + "/x", "bytes", 0644)}, false,
                 filter);
        std::string reason;
        EXPECT_TRUE(KRArchiveExtractor::extract(dir.file(name + ".tar"), dir.path(), reason))
            << reason;
        EXPECT_TRUE(fs::is_regular_file(dir.file(name + "/x")));
    }
}

// Every hostile or broken archive is refused as a whole: nothing stays in
// the destination and nothing appears outside it.
TEST(KRArchiveExtractor, RefusesHostileAndBrokenArchives) {
    const ArchiveEntry good = ArchiveEntry::file("Wavenest/bin/wavenest", "program", 0755);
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
    KRArchiveExtractor::Limits fewEntries;
    fewEntries.maxEntries = 2;
    KRArchiveExtractor::Limits fewBytes;
    fewBytes.maxTotalBytes = 1000;
    KRArchiveExtractor::Limits shallow;
    shallow.maxDepth = 3;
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
        {"cut inside a member", {ArchiveEntry::file("Wavenest/big", big, 0644)}, "read", 150000},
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
        {"too deep", {ArchiveEntry::file("Wavenest/a/b/c/d", "x", 0644)}, "deeper", -1, shallow},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        wntest::TempDir dir;
        std::string archive = dir.file("update.tar.gz");
        if (!c.raw.empty()) {
            std::ofstream(archive) << c.raw;
        } else {
            writeTar(archive, c.entries, c.name != "cut inside a member");
        }
        if (c.truncateTo >= 0) fs::resize_file(archive, static_cast<uintmax_t>(c.truncateTo));
        std::string out = dir.file("downloads/unique");
        fs::create_directories(out);
        std::string reason;
        EXPECT_FALSE(KRArchiveExtractor::extract(archive, out, reason, c.limits));
        EXPECT_NE(reason.find(c.expected), std::string::npos) << reason;
        EXPECT_FALSE(reason.empty());
        EXPECT_TRUE(listTree(out).empty()) << "left in the folder";
        EXPECT_EQ(listTree(dir.path()),
                  (std::set<std::string>{"update.tar.gz", "downloads", "downloads/unique"}));
    }
    EXPECT_FALSE(fs::exists("/tmp/canary-abs"));
}

// A folder that stood there before the extraction is not entered: an
// archive cannot write into what it did not make.
TEST(KRArchiveExtractor, DoesNotWriteIntoExistingEntries) {
    wntest::TempDir dir;
    fs::create_directories(dir.file("out/Wavenest"));
    writeTar(dir.file("u.tar"), {ArchiveEntry::file("Wavenest/x", "x", 0644)}, false);
    std::string reason;
    EXPECT_FALSE(KRArchiveExtractor::extract(dir.file("u.tar"), dir.file("out"), reason));
    EXPECT_NE(reason.find("exists already"), std::string::npos) << reason;
    EXPECT_TRUE(fs::is_directory(dir.file("out/Wavenest")));  // not ours: kept
    EXPECT_FALSE(fs::exists(dir.file("out/Wavenest/x")));
}
