#include "VEDeduver/KRRelauncher.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "UpdaterTestSupport.h"
#include "VEDeduver/VEDeduver.h"
#include "platform/Paths.h"

namespace fs = std::filesystem;

namespace {

// A prefix whose "program" records its arguments, one a line, and whether
// the process that started the helper was gone by then.
std::string standInPrefix(const wntest::TempDir& dir, const std::string& record) {
    std::string prefix = dir.file("opt/wavenest");
    fs::create_directories(prefix + "/bin");
    std::ofstream(prefix + "/bin/wavenest")
        << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >'" << record << ".tmp'\n"
        << "mv '" << record << ".tmp' '" << record << "'\n";
    ::chmod((prefix + "/bin/wavenest").c_str(), 0755);
    return prefix;
}

bool waitForFile(const std::string& path, int tenths) {
    for (int i = 0; i < tenths; ++i) {
        if (fs::exists(path)) return true;
        ::usleep(100000);
    }
    return fs::exists(path);
}

}  // namespace

// The helper starts the new program only once the process that asked for
// the relaunch has ended, with its arguments as they were, and removes the
// download folder.
TEST(KRRelauncher, StartsTheProgramAfterTheProcessEndedWithItsArguments) {
    wntest::TempDir dir;
    std::string record = dir.file("record");
    std::string prefix = standInPrefix(dir, record);
    std::string downloads = dir.file("tmp/" + VEDeduver::downloadsFolderName() + "/run 1");
    fs::create_directories(downloads + "/Wavenest");
    int gate[2];
    ASSERT_EQ(::pipe(gate), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::string reason;
        pid_t helper =
            KRRelauncher::relaunch(prefix, downloads, {"--no-window", "a b;$(touch x)"}, reason);
        char go;
        // Stays alive until the test has looked.
        if (helper > 0 && ::read(gate[0], &go, 1) == 1) ::_exit(0);
        ::_exit(1);
    }
    ::close(gate[0]);
    ::usleep(500000);
    EXPECT_FALSE(fs::exists(record)) << "started while the process was alive";
    EXPECT_TRUE(fs::exists(downloads));
    ASSERT_EQ(::write(gate[1], "g", 1), 1);
    ::close(gate[1]);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_TRUE(waitForFile(record, 100)) << "not started after the process ended";
    std::string args;
    platform::readFile(record, args);
    EXPECT_EQ(args, "--no-window\na b;$(touch x)\n");
    EXPECT_FALSE(fs::exists(downloads));
    EXPECT_TRUE(fs::exists(dir.file("tmp/" + VEDeduver::downloadsFolderName())));
    EXPECT_FALSE(fs::exists("x"));
}

// While the process lives past the bound, nothing is started; a folder
// outside the downloads is never removed.
TEST(KRRelauncher, StartsNothingWhileTheProcessOutlivesTheBound) {
    wntest::TempDir dir;
    std::string record = dir.file("record");
    std::string prefix = standInPrefix(dir, record);
    std::string folder = dir.file("not-downloads");
    fs::create_directories(folder);
    std::string reason;
    pid_t helper = KRRelauncher::relaunch(prefix, folder, {}, reason, 1);
    ASSERT_GT(helper, 0) << reason;
    int status = 0;
    ASSERT_EQ(::waitpid(helper, &status, 0), helper);  // the helper gave up
    EXPECT_FALSE(fs::exists(record));
    EXPECT_TRUE(fs::exists(folder));
}
