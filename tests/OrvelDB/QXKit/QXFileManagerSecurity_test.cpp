// Replacing a file or folder by another: the unprivileged way through the
// Trash, the privileged way through this program's replace mode started by
// pkexec (a test runner takes pkexec's place and runs the mode in this
// process, so no authorisation is asked), and the replace mode itself.
#include "OrvelDB/QXKit/QXFileManagerSecurity.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>

#include "platform/Paths.h"
#include "platform/PrivilegedRun.h"
#include "support/MountNamespace.h"
#include "support/TestSupport.h"

namespace {

namespace fs = std::filesystem;

// Names a path may hold; none of them may reach a shell.
const char* const kOddNames[] = {"Player.app",  "My Player.app",      "it's \"quoted\".app",
                                 "a;b&c|d.app", "$(touch pwned).app", "line\nfeed.app"};

// Inside a bundle of the program, the folder that tells its version.
const char* const kResources = "/share/wavenest/resources";

// A bundle of the program as `cmake --install` lays it out (the only kind
// the privileged replacement takes): the program, its resources with a
// version file and a link to it.
void makeBundle(const std::string& path, const std::string& version) {
    std::string resources = path + kResources;
    fs::create_directories(path + "/bin");
    fs::create_directories(resources);
    wntest::writeFile(path + "/bin/wavenest", "#!/bin/sh\n");
    fs::permissions(path + "/bin/wavenest", fs::perms(0755));
    wntest::writeFile(resources + "/Info.plist", "<plist><dict/></plist>\n");
    wntest::writeFile(resources + "/version", version);
    fs::create_symlink("version", resources + "/current");
}

std::string versionAt(const std::string& path) {
    std::string file = path + kResources + "/version";
    return fs::exists(file) ? wntest::readFile(file) : "";
}

// Every item below `folder` (links not followed), one line each: its path
// there, its kind, its mode in octal and its owner; sorted.
std::string listing(const std::string& folder) {
    std::vector<std::string> lines;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        struct stat st {};
        if (::lstat(entry.path().c_str(), &st) != 0) continue;
        char line[64];
        std::snprintf(line, sizeof line, " %c %04o %u",
                      S_ISDIR(st.st_mode)   ? 'd'
                      : S_ISLNK(st.st_mode) ? 'l'
                                            : 'f',
                      static_cast<unsigned>(st.st_mode & 07777), static_cast<unsigned>(st.st_uid));
        lines.push_back(entry.path().lexically_relative(folder).string() + line);
    }
    std::sort(lines.begin(), lines.end());
    std::string text;
    for (const auto& line : lines) text += line + "\n";
    return text;
}

// Runs `act` in a forked child as the user `uid` (group `uid` too); true
// when it answered true. Root only. What the child needs, it opens before.
bool asUser(uid_t uid, const std::function<bool()>& act) {
    pid_t child = ::fork();
    if (child < 0) return false;
    if (child == 0) {
        bool done =
            ::setgroups(0, nullptr) == 0 && ::setgid(uid) == 0 && ::setuid(uid) == 0 && act();
        ::_exit(done ? 0 : 1);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Exchanges the items `a` and `b` of the open folder `dir` in one step, as
// an attacker would.
bool exchange(int dir, const char* a, const char* b) {
    return ::renameat2(dir, a, dir, b, RENAME_EXCHANGE) == 0;
}

std::string unescaped(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

class QXFileManagerSecurityTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // A Trash of this test's own.
        oldDataHome_ = platform::dataHome();
        setenv("XDG_DATA_HOME", dataHome_.path().c_str(), 1);
        // pkexec's place: records the argument vector and runs the
        // replace mode here, or answers the status of `answer`.
        platform::setPrivilegedRunnerForTesting([this](const std::vector<std::string>& argv) {
            runs_.push_back(argv);
            if (answer_) return *answer_ << 8;
            if (argv.size() < 4 || argv[3] != QXFileManager::kReplacePathOption) return 1 << 8;
            return QXFileManager::runReplacePathMode(
                       std::vector<std::string>(argv.begin() + 4, argv.end()))
                   << 8;
        });
    }
    void TearDown() override {
        setenv("XDG_DATA_HOME", oldDataHome_.c_str(), 1);
        platform::setPrivilegedRunnerForTesting({});
        QXFileManager::setWritableCheckForTesting({});
        QXFileManager::setReplaceStepHookForTesting({});
    }
    // The destination's folder may not be written by this user.
    void denyWritingIn(const std::string& folder) {
        QXFileManager::setWritableCheckForTesting(
            [folder](const std::string& path) { return path.rfind(folder, 0) != 0; });
    }
    std::string trashed(const std::string& name) {
        return platform::dataHome() + "/Trash/files/" + name;
    }

    wntest::TempDir dir_, dataHome_;
    std::string oldDataHome_;
    std::vector<std::vector<std::string>> runs_;
    std::optional<int> answer_;
};

TEST_F(QXFileManagerSecurityTest, TheBackupPathKeepsTheExtensionLast) {
    struct Case {
        const char* destination;
        const char* backup;
    } cases[] = {
        {"/Applications/Player.app", "/Applications/Player.old.app"},
        {"/opt/wavenest", "/opt/wavenest.old"},
        {"/opt/wavenest/", "/opt/wavenest.old"},
        {"/opt/a.b.tar", "/opt/a.b.old.tar"},
        {"/home/u/.config", "/home/u/.config.old"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(QXFileManager::backupPathForPath(c.destination), c.backup) << c.destination;
}

TEST_F(QXFileManagerSecurityTest, AWritableDestinationGoesToTheTrashAndTheSourceMovesIn) {
    for (const char* name : kOddNames) {
        SCOPED_TRACE(name);
        std::string source = dir_.file(std::string("new-") + name);
        std::string destination = dir_.file(name);
        makeBundle(source, "2");
        makeBundle(destination, "1");
        ASSERT_TRUE(QXFileManager::movePathWithAuthentication(source, destination));
        EXPECT_EQ(versionAt(destination), "2");
        EXPECT_FALSE(fs::exists(source));
        EXPECT_TRUE(fs::is_symlink(destination + kResources + "/current"));
        // The old bundle in the Trash, with where it came from.
        std::string old = trashed(name);
        EXPECT_EQ(versionAt(old), "1");
        std::string info =
            wntest::readFile(platform::dataHome() + "/Trash/info/" + name + ".trashinfo");
        ASSERT_EQ(info.rfind("[Trash Info]\nPath=", 0), 0u) << info;
        size_t start = info.find("Path=") + 5;
        std::string escaped = info.substr(start, info.find('\n', start) - start);
        EXPECT_EQ(unescaped(escaped), destination);
        EXPECT_EQ(escaped.find_first_of(" \"'$;"), std::string::npos) << escaped;
        EXPECT_NE(info.find("\nDeletionDate=2"), std::string::npos) << info;
        fs::remove_all(old);
        fs::remove(platform::dataHome() + "/Trash/info/" + name + ".trashinfo");
    }
    EXPECT_TRUE(runs_.empty()) << "no authorisation asked";
}

TEST_F(QXFileManagerSecurityTest, AFailedUnprivilegedReplacementLeavesTheDestinationInPlace) {
    std::string destination = dir_.file("Player.app");
    makeBundle(destination, "1");
    // The move: no source. The old bundle comes back from the Trash.
    EXPECT_FALSE(QXFileManager::movePathWithAuthentication(dir_.file("missing.app"), destination));
    EXPECT_EQ(versionAt(destination), "1");
    EXPECT_FALSE(fs::exists(trashed("Player.app")));
    // The copy: a source that cannot be copied (a pipe inside).
    std::string source = dir_.file("odd.app");
    makeBundle(source, "2");
    ASSERT_EQ(mkfifo((source + "/share/wavenest/pipe").c_str(), 0600), 0);
    EXPECT_FALSE(QXFileManager::copyPathWithAuthentication(source, destination));
    EXPECT_EQ(versionAt(destination), "1");
    EXPECT_FALSE(fs::exists(trashed("Player.app")));
    // Nothing of the copy left beside the destination.
    size_t entries = 0;
    for (const auto& entry : fs::directory_iterator(dir_.path())) {
        (void)entry;
        ++entries;
    }
    EXPECT_EQ(entries, 2u);
    EXPECT_TRUE(runs_.empty());
}

TEST_F(QXFileManagerSecurityTest, AWritableFolderGetsACopyAndKeepsTheSource) {
    std::string source = dir_.file("new.app");
    std::string destination = dir_.file("Player.app");
    makeBundle(source, "2");
    // No destination yet, then one to replace.
    ASSERT_TRUE(QXFileManager::copyPathWithAuthentication(source, destination));
    EXPECT_EQ(versionAt(destination), "2");
    wntest::writeFile(source + kResources + "/version", "3");
    ASSERT_TRUE(QXFileManager::copyPathWithAuthentication(source, destination));
    EXPECT_EQ(versionAt(destination), "3");
    EXPECT_EQ(versionAt(source), "3");
    EXPECT_EQ(versionAt(trashed("Player.app")), "2");
    EXPECT_EQ(fs::status(destination + "/bin/wavenest").permissions() & fs::perms::all,
              fs::perms(0755));
    EXPECT_TRUE(runs_.empty());
}

TEST_F(QXFileManagerSecurityTest, AProtectedDestinationIsReplacedByTheReplaceModeAsRoot) {
    denyWritingIn(dir_.path());
    for (const char* name : kOddNames) {
        SCOPED_TRACE(name);
        runs_.clear();
        std::string source = dir_.file(std::string("new-") + name);
        std::string destination = dir_.file(name);
        makeBundle(source, "2");
        makeBundle(destination, "1");
        bool root = ::geteuid() == 0;
        if (root) {
            for (const auto& entry : fs::recursive_directory_iterator(destination))
                ASSERT_EQ(::lchown(entry.path().c_str(), 1234, 1235), 0);
            ASSERT_EQ(::lchown(destination.c_str(), 1234, 1235), 0);
        }
        ASSERT_TRUE(QXFileManager::movePathWithAuthentication(source, destination));
        // One privileged run of this program, every path one argument.
        ASSERT_EQ(runs_.size(), 1u);
        EXPECT_EQ(runs_[0],
                  (std::vector<std::string>{platform::kPkexecPath, "--disable-internal-agent",
                                            platform::executablePath(), "--replace-path", "move",
                                            source, destination}));
        EXPECT_EQ(versionAt(destination), "2");
        EXPECT_FALSE(fs::exists(source));
        EXPECT_FALSE(fs::exists(QXFileManager::backupPathForPath(destination)));
        EXPECT_FALSE(fs::exists(trashed(name)));
        if (root) {
            // The old owner and group throughout, the link itself included.
            struct stat st {};
            for (const auto& entry : fs::recursive_directory_iterator(destination)) {
                ASSERT_EQ(::lstat(entry.path().c_str(), &st), 0);
                EXPECT_EQ(st.st_uid, 1234u) << entry.path();
                EXPECT_EQ(st.st_gid, 1235u) << entry.path();
            }
            ASSERT_EQ(::stat((destination + kResources + "/version").c_str(), &st), 0);
        }
        EXPECT_FALSE(fs::exists(dir_.path() + "/pwned"));
    }
}

TEST_F(QXFileManagerSecurityTest, ThePrivilegedMoveAsksNothingWhenItCannotWork) {
    denyWritingIn(dir_.path());
    std::string source = dir_.file("new.app");
    std::string destination = dir_.file("Player.app");
    makeBundle(source, "2");
    makeBundle(destination, "1");
    // An existing backup, a missing source or destination: no run at all.
    fs::create_directory(dir_.file("Player.old.app"));
    EXPECT_FALSE(QXFileManager::movePathWithAuthentication(source, destination));
    fs::remove(dir_.file("Player.old.app"));
    EXPECT_FALSE(QXFileManager::movePathWithAuthentication(dir_.file("none.app"), destination));
    EXPECT_FALSE(QXFileManager::movePathWithAuthentication(source, dir_.file("none.app")));
    EXPECT_TRUE(runs_.empty());
    // The user dismisses the dialog, or is refused: nothing changes.
    for (int status : {126, 127}) {
        answer_ = status;
        EXPECT_FALSE(QXFileManager::movePathWithAuthentication(source, destination));
        EXPECT_EQ(versionAt(destination), "1");
        EXPECT_EQ(versionAt(source), "2");
    }
    EXPECT_EQ(runs_.size(), 2u);
}

TEST_F(QXFileManagerSecurityTest, AProtectedFolderGetsTheCopyThroughTheReplaceMode) {
    denyWritingIn(dir_.path());
    std::string source = dir_.file("new app.app");
    std::string destination = dir_.file("Player.app");
    makeBundle(source, "2");
    makeBundle(destination, "1");
    ASSERT_TRUE(QXFileManager::copyPathWithAuthentication(source, destination));
    ASSERT_EQ(runs_.size(), 1u);
    EXPECT_EQ(std::vector<std::string>(runs_[0].begin() + 3, runs_[0].end()),
              (std::vector<std::string>{"--replace-path", "copy", source, destination}));
    EXPECT_EQ(versionAt(destination), "2");
    EXPECT_EQ(versionAt(source), "2");
    EXPECT_TRUE(fs::is_symlink(destination + kResources + "/current"));
    EXPECT_FALSE(fs::exists(dir_.file("Player.old.app")));

    // A backup in the way: logged, nothing asked.
    wntest::LogCapture log;
    fs::create_directory(dir_.file("Player.old.app"));
    EXPECT_FALSE(QXFileManager::copyPathWithAuthentication(source, destination));
    EXPECT_TRUE(log.contains("_copyPathWithForcedAuthentication: stat failed"));
    EXPECT_EQ(runs_.size(), 1u);
}

TEST_F(QXFileManagerSecurityTest, TheReplaceModeChecksAgainAndPutsTheOldItemBack) {
    std::string source = dir_.file("new.app");
    std::string destination = dir_.file("Player.app");
    makeBundle(source, "2");
    makeBundle(destination, "1");
    using Args = std::vector<std::string>;
    // Bad arguments.
    EXPECT_EQ(QXFileManager::runReplacePathMode(Args{"move", source}), 1);
    EXPECT_EQ(QXFileManager::runReplacePathMode(Args{"delete", source, destination}), 1);
    EXPECT_EQ(QXFileManager::runReplacePathMode(Args{"move", "new.app", destination}), 1);
    // A backup that appeared after the caller's check: refused, untouched.
    fs::create_directory(dir_.file("Player.old.app"));
    EXPECT_EQ(QXFileManager::runReplacePathMode(Args{"move", source, destination}), 2);
    EXPECT_EQ(QXFileManager::runReplacePathMode(Args{"copy", source, destination}), 2);
    EXPECT_TRUE(fs::is_empty(dir_.file("Player.old.app"))) << "nothing moved into it";
    fs::remove(dir_.file("Player.old.app"));
    // A copy that fails half-way: the old destination is put back.
    ASSERT_EQ(mkfifo((source + "/share/wavenest/pipe").c_str(), 0600), 0);
    EXPECT_EQ(QXFileManager::runReplacePathMode(Args{"copy", source, destination}), 4);
    EXPECT_EQ(versionAt(destination), "1");
    EXPECT_FALSE(fs::exists(dir_.file("Player.old.app")));
    EXPECT_FALSE(fs::exists(destination + "/share/wavenest/pipe"));
    // A move keeps the pipe (it is renamed, not copied).
    EXPECT_EQ(QXFileManager::runReplacePathMode(Args{"move", source, destination}), 0);
    EXPECT_EQ(versionAt(destination), "2");
    EXPECT_TRUE(fs::exists(destination + "/share/wavenest/pipe"));
}

// A move from another filesystem whose source cannot be removed after its
// complete copy (a read-only tmpfs, in a mount namespace of a child): the
// new bundle stands at the destination, so the move is done, and no backup
// is left in the way of the next replacement.
TEST_F(QXFileManagerSecurityTest, AMoveWhoseSourceCannotBeRemovedAfterItsCopyIsDone) {
    enum class Way { replaceMode, unprivileged, privileged };
    const struct {
        const char* name;
        Way way;
    } cases[] = {
        {"the replace mode", Way::replaceMode},
        {"the unprivileged move", Way::unprivileged},
        {"the privileged move", Way::privileged},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string base = dir_.file(c.name);
        std::string mount = base + "/other";
        std::string source = mount + "/new-wavenest";
        std::string destination = base + "/wavenest";
        fs::create_directories(mount);
        makeBundle(destination, "1");
        QXFileManager::setWritableCheckForTesting({});
        if (c.way == Way::privileged) denyWritingIn(base);
        auto seen = wntest::runInOwnMountNamespace([&]() -> std::string {
            if (!wntest::mountTmpfs(mount)) return "no tmpfs";
            makeBundle(source, "2");
            if (!wntest::remountReadOnly(mount)) return "no read-only remount";
            bool done = c.way == Way::replaceMode
                            ? QXFileManager::runReplacePathMode({"move", source, destination}) == 0
                            : QXFileManager::movePathWithAuthentication(source, destination);
            return std::string(done ? "done" : "failed") + ", the source " +
                   (versionAt(source) == "2" ? "left" : "damaged");
        });
        if (!seen) GTEST_SKIP() << "needs root and a mount namespace";
        EXPECT_EQ(*seen, "done, the source left");
        EXPECT_EQ(versionAt(destination), "2");
        EXPECT_FALSE(fs::exists(QXFileManager::backupPathForPath(destination)));
        std::string next = base + "/next-wavenest";
        makeBundle(next, "3");
        EXPECT_EQ(QXFileManager::runReplacePathMode({"move", next, destination}), 0);
        EXPECT_EQ(versionAt(destination), "3");
    }
}

// A set-user-ID program and set-group-ID items in the source: no way of
// copying carries those bits over (as root they would hand the user's
// program root's rights); the other mode bits stay.
TEST_F(QXFileManagerSecurityTest, NoCopyCarriesTheSetIdBitsOver) {
    const struct {
        const char* name;
        bool protectedFolder;
        bool destinationThere;
        std::function<bool(const std::string&, const std::string&)> copy;
    } cases[] = {
        {"the unprivileged copy", false, true, QXFileManager::copyPathWithAuthentication},
        {"the privileged copy", true, true, QXFileManager::copyPathWithAuthentication},
        {"the replace mode, into a new place", false, false,
         [](const std::string& source, const std::string& destination) {
             return QXFileManager::runReplacePathMode({"copy", source, destination}) == 0;
         }},
    };
    std::string source = dir_.file("new-wavenest");
    makeBundle(source, "2");
    fs::create_directory(source + "/share/wavenest/lib");
    wntest::writeFile(source + "/share/wavenest/helper", "#!/bin/sh\n");
    ASSERT_EQ(::chmod((source + "/bin/wavenest").c_str(), 04755), 0);
    ASSERT_EQ(::chmod((source + "/share/wavenest/helper").c_str(), 02711), 0);
    ASSERT_EQ(::chmod((source + "/share/wavenest/lib").c_str(), 02755), 0);
    // The source as it is, without the set-ID bits.
    std::string expected = listing(source);
    for (auto [from, to] : {std::pair{"4755", "0755"}, {"2711", "0711"}, {"2755", "0755"}}) {
        size_t at = expected.find(std::string(" ") + from + " ");
        ASSERT_NE(at, std::string::npos) << from << " in\n" << expected;
        expected.replace(at + 1, 4, to);
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string destination = dir_.file(std::string("Wavenest ") + c.name);
        if (c.destinationThere) makeBundle(destination, "1");
        if (c.protectedFolder) denyWritingIn(dir_.path());
        ASSERT_TRUE(c.copy(source, destination));
        QXFileManager::setWritableCheckForTesting({});
        EXPECT_EQ(listing(destination), expected);
    }
}

// Run as root, the replace mode puts a bundle of this program only in the
// place of another one (or, copying, where nothing is), on a path nobody
// else can change; anything else is refused before a thing is touched, and
// the public operations do not even ask.
TEST_F(QXFileManagerSecurityTest, TheReplaceModeReplacesOnlyABundleOfThisProgram) {
    using Paths = std::pair<std::string, std::string>;
    const struct {
        const char* name;
        const char* operation;
        bool needsRoot;
        int status;
        std::function<Paths(const std::string& base)> make;
    } cases[] = {
        {"a bundle over a bundle", "move", false, 0,
         [](const std::string& base) {
             makeBundle(base + "/new", "2");
             makeBundle(base + "/wavenest", "1");
             return Paths{base + "/new", base + "/wavenest"};
         }},
        {"a bundle where nothing is", "copy", false, 0,
         [](const std::string& base) {
             makeBundle(base + "/new", "2");
             return Paths{base + "/new", base + "/wavenest"};
         }},
        {"a bundle into a sticky shared folder", "copy", false, 0,
         [](const std::string& base) {
             makeBundle(base + "/new", "2");
             fs::create_directory(base + "/tmp");
             ::chmod((base + "/tmp").c_str(), 01777);
             return Paths{base + "/new", base + "/tmp/wavenest"};
         }},
        {"over a folder holding more than the program", "copy", false, 2,
         [](const std::string& base) {
             makeBundle(base + "/new", "2");
             makeBundle(base + "/usr", "1");
             fs::create_directory(base + "/usr/lib");
             wntest::writeFile(base + "/usr/lib/libc.so.6", "ELF");
             return Paths{base + "/new", base + "/usr"};
         }},
        {"over a folder of something else", "copy", false, 2,
         [](const std::string& base) {
             makeBundle(base + "/new", "2");
             fs::create_directory(base + "/etc");
             wntest::writeFile(base + "/etc/passwd", "root:x:0:0::/root:/bin/sh\n");
             return Paths{base + "/new", base + "/etc"};
         }},
        {"over a file", "move", false, 2,
         [](const std::string& base) {
             makeBundle(base + "/new", "2");
             wntest::writeFile(base + "/shadow", "root:*:1::::::\n");
             return Paths{base + "/new", base + "/shadow"};
         }},
        {"over a link to a bundle", "move", false, 2,
         [](const std::string& base) {
             makeBundle(base + "/new", "2");
             makeBundle(base + "/real", "1");
             fs::create_directory_symlink("real", base + "/wavenest");
             return Paths{base + "/new", base + "/wavenest"};
         }},
        {"over a bundle reached through a link", "move", false, 2,
         [](const std::string& base) {
             makeBundle(base + "/new", "2");
             makeBundle(base + "/real/wavenest", "1");
             fs::create_directory_symlink("real", base + "/via");
             return Paths{base + "/new", base + "/via/wavenest"};
         }},
        {"over a bundle in a folder others may write", "move", false, 2,
         [](const std::string& base) {
             makeBundle(base + "/new", "2");
             makeBundle(base + "/shared/wavenest", "1");
             ::chmod((base + "/shared").c_str(), 0777);
             return Paths{base + "/new", base + "/shared/wavenest"};
         }},
        {"over a bundle in a folder of another user", "move", true, 2,
         [](const std::string& base) {
             makeBundle(base + "/new", "2");
             makeBundle(base + "/home/wavenest", "1");
             ::chown((base + "/home").c_str(), 1234, 1234);
             return Paths{base + "/new", base + "/home/wavenest"};
         }},
        {"over another user's bundle in a sticky shared folder", "move", true, 2,
         [](const std::string& base) {
             makeBundle(base + "/new", "2");
             makeBundle(base + "/tmp/wavenest", "1");
             ::chmod((base + "/tmp").c_str(), 01777);
             ::chown((base + "/tmp/wavenest").c_str(), 1234, 1234);
             return Paths{base + "/new", base + "/tmp/wavenest"};
         }},
        {"a source reached through a link", "copy", false, 2,
         [](const std::string& base) {
             makeBundle(base + "/real/new", "2");
             fs::create_directory_symlink("real", base + "/via");
             return Paths{base + "/via/new", base + "/wavenest"};
         }},
        {"a source in a folder others may write", "move", false, 2,
         [](const std::string& base) {
             makeBundle(base + "/shared/new", "2");
             makeBundle(base + "/wavenest", "1");
             ::chmod((base + "/shared").c_str(), 0777);
             return Paths{base + "/shared/new", base + "/wavenest"};
         }},
        {"a source in a folder of another user", "copy", true, 2,
         [](const std::string& base) {
             makeBundle(base + "/home/new", "2");
             ::chown((base + "/home").c_str(), 1234, 1234);
             return Paths{base + "/home/new", base + "/wavenest"};
         }},
        {"a source that is no bundle", "copy", false, 2,
         [](const std::string& base) {
             fs::create_directory(base + "/payload");
             wntest::writeFile(base + "/payload/run", "#!/bin/sh\n");
             return Paths{base + "/payload", base + "/wavenest"};
         }},
        {"a source holding more than the program", "copy", false, 2,
         [](const std::string& base) {
             makeBundle(base + "/new", "2");
             fs::create_directory(base + "/new/etc");
             return Paths{base + "/new", base + "/wavenest"};
         }},
        {"a source whose program is a link", "move", false, 2,
         [](const std::string& base) {
             makeBundle(base + "/new", "2");
             fs::remove(base + "/new/bin/wavenest");
             fs::create_symlink("/bin/sh", base + "/new/bin/wavenest");
             makeBundle(base + "/wavenest", "1");
             return Paths{base + "/new", base + "/wavenest"};
         }},
    };
    bool root = ::geteuid() == 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needsRoot && !root) continue;
        std::string base = dir_.file(c.name);
        fs::create_directory(base);
        auto [source, destination] = c.make(base);
        std::string before = listing(base);
        wntest::LogCapture log;
        EXPECT_EQ(QXFileManager::runReplacePathMode({c.operation, source, destination}), c.status);
        if (c.status == 0) {
            EXPECT_EQ(versionAt(destination), "2");
            continue;
        }
        EXPECT_TRUE(log.contains("ERROR replace mode: refused: "))
            << ::testing::PrintToString(log.lines());
        EXPECT_EQ(listing(base), before);
        // The public operations refuse it before asking for authorisation.
        runs_.clear();
        denyWritingIn(base);
        bool copy = std::string(c.operation) == "copy";
        EXPECT_FALSE(copy ? QXFileManager::copyPathWithAuthentication(source, destination)
                          : QXFileManager::movePathWithAuthentication(source, destination));
        QXFileManager::setWritableCheckForTesting({});
        EXPECT_TRUE(runs_.empty());
        EXPECT_EQ(listing(base), before);
    }
}

// Root's private folder that an attacker would like to have: a 0700
// folder holding a 0600 file, named like the source so that a path led
// astray reaches it.
void makeRootsSecret(const std::string& folder) {
    fs::create_directories(folder);
    ::chmod(folder.c_str(), 0700);
    wntest::writeFile(folder + "/key", "root's key");
    ::chmod((folder + "/key").c_str(), 0600);
}

// The replace mode works on the items it checked. Between its check and
// its move (the test's hook runs there) the way to the source is changed
// in one exchange, so that the source's path names a private folder of
// root's instead: whether root itself or another user makes the exchange,
// root's folder stays where it is, and the destination gets the checked
// bundle or nothing.
TEST_F(QXFileManagerSecurityTest, AnExchangeBetweenTheCheckAndTheMoveCannotLeadTheReplaceModeAway) {
    if (::geteuid() != 0) GTEST_SKIP() << "the replace mode runs as root";
    const uid_t kUser = 65534;
    const struct {
        const char* name;
        const char* operation;
        // The source's folder (below the base), its owner, and the exchange
        // of the hook, run as `swapper` in the open base folder.
        const char* sourceFolder;
        uid_t owner;
        uid_t swapper;
        std::function<bool(int base)> swap;
        int status;
        const char* version;   // at the destination afterwards
        const char* secretAt;  // where root's folder is afterwards, below the base
    } cases[] = {
        {"root's folder above the source swapped for a link", "move", "in", 0, 0,
         [](int base) {
             return ::symlinkat("secret", base, "link") == 0 && exchange(base, "in", "link");
         },
         0, "2", "secret/new"},
        {"the same for a copy", "copy", "in", 0, 0,
         [](int base) {
             return ::symlinkat("secret", base, "link") == 0 && exchange(base, "in", "link");
         },
         0, "2", "secret/new"},
        {"the source itself exchanged with root's folder", "move", "in", 0, 0,
         [](int base) { return exchange(base, "in/new", "secret/new"); }, 4, "1", "in/new"},
        {"another user's folder above the source swapped for a link", "move", "home/in", kUser,
         kUser,
         [](int base) {
             return ::symlinkat("../secret", base, "home/link") == 0 &&
                    exchange(base, "home/in", "home/link");
         },
         2, "1", "secret/new"},
        {"the same for a copy", "copy", "home/in", kUser, kUser,
         [](int base) {
             return ::symlinkat("../secret", base, "home/link") == 0 &&
                    exchange(base, "home/in", "home/link");
         },
         2, "1", "secret/new"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + ", " + c.operation);
        std::string base = dir_.file(std::to_string(&c - cases));
        std::string source = base + "/" + c.sourceFolder + "/new";
        std::string destination = base + "/wavenest";
        makeBundle(source, "2");
        for (fs::path at = source; at != base; at = at.parent_path())
            ASSERT_EQ(::lchown(at.c_str(), c.owner, c.owner), 0);
        makeBundle(destination, "1");
        // The destination is that user's, so the owner a move hands out
        // would give it root's folder.
        for (const auto& entry : fs::recursive_directory_iterator(destination))
            ASSERT_EQ(::lchown(entry.path().c_str(), kUser, kUser), 0);
        ASSERT_EQ(::lchown(destination.c_str(), kUser, kUser), 0);
        makeRootsSecret(base + "/secret/new");
        int swaps = 0;
        QXFileManager::setReplaceStepHookForTesting([&](const std::string& step) {
            if (step != "checked") return;
            ++swaps;
            int fd = ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            bool swapped =
                c.swapper == 0 ? c.swap(fd) : asUser(c.swapper, [&] { return c.swap(fd); });
            ::close(fd);
            EXPECT_TRUE(swapped) << std::strerror(errno);
        });
        EXPECT_EQ(QXFileManager::runReplacePathMode({c.operation, source, destination}), c.status);
        QXFileManager::setReplaceStepHookForTesting({});
        EXPECT_EQ(swaps, c.status == 2 ? 0 : 1) << "the exchange came between check and move";
        EXPECT_EQ(versionAt(destination), c.version);
        EXPECT_FALSE(fs::exists(destination + "/key")) << "root's folder moved in";
        std::string secret = base + "/" + c.secretAt;
        struct stat st {};
        if (::lstat(secret.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            ADD_FAILURE() << "root's folder is no longer at " << c.secretAt;
            continue;
        }
        EXPECT_EQ(listing(secret), "key f 0600 0\n");
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_EQ(st.st_mode & 07777, 0700u);
    }
}

// Started by pkexec, the replace mode takes a source in the folders of the
// user pkexec authorised (a bundle in the home folder), and still no other
// user's.
TEST_F(QXFileManagerSecurityTest, TheReplaceModeTakesASourceInTheFoldersOfTheUserWhoAsked) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    const uid_t kUser = 65534;
    std::string home = dir_.file("home");
    fs::create_directory(home);
    ASSERT_EQ(::chown(home.c_str(), kUser, kUser), 0);
    ASSERT_EQ(::chmod(home.c_str(), 0755), 0);
    std::string source = home + "/wavenest";
    makeBundle(source, "2");
    const struct {
        const char* asking;  // PKEXEC_UID; nullptr: unset
        int status;
    } cases[] = {{nullptr, 2}, {"65534", 0}, {"1234", 2}, {"65534x", 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.asking ? c.asking : "unset");
        std::string destination = dir_.file(std::string("copy-") + (c.asking ? c.asking : "unset"));
        if (c.asking) {
            ::setenv("PKEXEC_UID", c.asking, 1);
        } else {
            ::unsetenv("PKEXEC_UID");
        }
        EXPECT_EQ(QXFileManager::runReplacePathMode({"copy", source, destination}), c.status);
        EXPECT_EQ(fs::exists(destination + "/bin/wavenest"), c.status == 0);
    }
    ::unsetenv("PKEXEC_UID");
}

// What the replace mode moves or copies in is root's or the old owner's
// afterwards, so nothing of it may stay writable by others or run with its
// owner's rights: a bundle is a shape anyone can make.
TEST_F(QXFileManagerSecurityTest, TheReplaceModeLeavesNothingOthersMayChange) {
    for (const char* operation : {"move", "copy"}) {
        SCOPED_TRACE(operation);
        std::string base = dir_.file(operation);
        std::string source = base + "/new";
        std::string destination = base + "/wavenest";
        makeBundle(source, "2");
        makeBundle(destination, "1");
        fs::create_directory(source + "/share/wavenest/lib");
        wntest::writeFile(source + "/share/wavenest/lib/plugin.so", "ELF");
        const std::pair<const char*, mode_t> modes[] = {
            {"/bin/wavenest", 0777},
            {"/bin", 0777},
            {"/share/wavenest", 02775},
            {"/share/wavenest/lib", 03777},
            {"/share/wavenest/lib/plugin.so", 06777},
            {"", 0757},
        };
        for (const auto& [path, mode] : modes)
            ASSERT_EQ(::chmod((source + path).c_str(), mode), 0) << path;
        // The source as it is, without those bits (a link keeps its own).
        std::string expected, line;
        std::istringstream lines(listing(source));
        while (std::getline(lines, line)) {
            for (auto [from, to] : {std::pair{" 0777 ", " 0755 "},
                                    {" 2775 ", " 0755 "},
                                    {" 3777 ", " 1755 "},
                                    {" 6777 ", " 0755 "}}) {
                size_t at = line.find(from);
                if (at != std::string::npos && line.find(" l ") == std::string::npos)
                    line.replace(at, 6, to);
            }
            expected += line + "\n";
        }
        ASSERT_EQ(QXFileManager::runReplacePathMode({operation, source, destination}), 0);
        EXPECT_EQ(listing(destination), expected);
        struct stat st {};
        ASSERT_EQ(::lstat(destination.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0755u);
    }
}

}  // namespace
