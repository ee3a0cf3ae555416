#include "VEDeduver/KRBundleInstaller.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>

#include "UpdaterTestSupport.h"
#include "platform/Paths.h"
#include "platform/PrivilegedRun.h"

namespace fs = std::filesystem;
using updatertest::makeBundleTree;
using updatertest::signBundle;
using updatertest::TestSigningKey;

namespace {

// Every entry below `root` with its kind, mode, size, inode and contents:
// equal fingerprints mean the same tree, not merely the same bytes.
std::map<std::string, std::string> fingerprint(const std::string& root) {
    std::map<std::string, std::string> out;
    struct stat st {};
    ::lstat(root.c_str(), &st);
    out["."] = std::to_string(st.st_ino);
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
         ++it) {
        ::lstat(it->path().c_str(), &st);
        std::string data;
        if (S_ISREG(st.st_mode)) platform::readFile(it->path().string(), data);
        out[fs::relative(it->path(), root).string()] = std::to_string(st.st_mode) + " " +
                                                       std::to_string(st.st_size) + " " +
                                                       std::to_string(st.st_ino) + " " + data;
    }
    return out;
}

std::vector<std::string> stagingLeftovers(const std::string& parent) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(parent)) {
        std::string name = e.path().filename().string();
        if (name.rfind(".wavenest.update-", 0) == 0) out.push_back(name);
    }
    return out;
}

KRBundleVerifier::Expectation running1() {
    KRBundleVerifier::Expectation e;
    e.name = "Wavenest";
    e.runningBuild = 1;
    e.releaseBuild = 2;
    return e;
}

struct Installation {
    TestSigningKey key;
    wntest::TempDir dir;
    std::string prefix = dir.file("opt/wavenest");
    std::string source = dir.file("downloads/Wavenest");
    Installation() {
        makeBundleTree(prefix, "0.1.0", "1");
        signBundle(prefix, key, "Wavenest", "0.1.0", "1");
        makeBundleTree(source, "0.2.0", "2");
        std::ofstream(source + "/share/wavenest/resources/NEW_BUILD_MARKER") << "2";
        signBundle(source, key, "Wavenest", "0.2.0", "2");
    }
};

}  // namespace

TEST(KRBundleInstaller, SwapsInTheCheckedCopyAndRemovesTheOldTree) {
    Installation in;
    fs::create_directory(in.dir.file("opt/.wavenest.update-crashed"));  // an earlier crash
    auto before = fingerprint(in.prefix);
    std::string reason;
    ASSERT_TRUE(KRBundleInstaller::installBundle(in.source, in.prefix, in.key.publicKey(),
                                                 running1(), reason))
        << reason;
    auto after = fingerprint(in.prefix);
    EXPECT_NE(after["."], before["."]);  // a new folder took the place
    EXPECT_TRUE(fs::exists(in.prefix + "/share/wavenest/resources/NEW_BUILD_MARKER"));
    std::string program;
    platform::readFile(in.prefix + "/bin/wavenest", program);
    EXPECT_NE(program.find("0.2.0"), std::string::npos);
    struct stat st {};
    ::stat(in.prefix.c_str(), &st);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_TRUE(stagingLeftovers(in.dir.file("opt")).empty());
    EXPECT_TRUE(fs::exists(in.source + "/bin/wavenest"));  // the source is copied, not moved
}

// Every failure, wherever it strikes, leaves the prefix as it was (same
// inodes, same bytes) and no staging folder behind.
TEST(KRBundleInstaller, EveryFailureLeavesThePrefixAsItWas) {
    struct Case {
        std::string name;
        std::function<void(Installation&)> prepare;
        std::string failingStep;
        std::string expected;
    };
    int lockFd = -1;
    std::vector<Case> cases = {
        {"copy fails", nullptr, "copy", "stopped by the test"},
        {"exchange fails", nullptr, "exchange", "stopped by the test"},
        {"new tree fails its check after the swap", nullptr, "post-swap", "after the swap"},
        {"source changed after signing",
         [](Installation& in) { std::ofstream(in.source + "/bin/wavenest", std::ios::app) << "x"; },
         "", "differs"},
        {"source with an unsigned file",
         [](Installation& in) { std::ofstream(in.source + "/bin/extra") << "x"; }, "",
         "not signed"},
        {"source with a symlink",
         [](Installation& in) { fs::create_symlink("/etc", in.source + "/share/etc"); }, "",
         "neither a file nor a folder"},
        {"older build signed correctly",
         [](Installation& in) {
             fs::remove_all(in.source);
             makeBundleTree(in.source, "0.0.9", "0");
             signBundle(in.source, in.key, "Wavenest", "0.0.9", "0");
         },
         "", "not newer"},
        {"shared prefix",
         [](Installation& in) { std::ofstream(in.prefix + "/bin/other-tool") << "x"; }, "",
         "only a prefix of its own"},
        {"a prefix whose program folder is a link",
         [](Installation& in) {
             fs::rename(in.prefix + "/bin", in.dir.file("opt/bin"));
             fs::create_directory_symlink("../bin", in.prefix + "/bin");
         },
         "", "only a prefix of its own"},
        {"another installation holds the lock",
         [&lockFd](Installation& in) {
             lockFd = ::open(in.dir.file("opt").c_str(), O_RDONLY | O_DIRECTORY);
             ::flock(lockFd, LOCK_EX);
         },
         "", "another installation is running"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Installation in;
        if (c.prepare) c.prepare(in);
        auto before = fingerprint(in.prefix);
        KRBundleInstaller::setFaultHookForTesting(
            [&](const std::string& step) { return step != c.failingStep; });
        std::string reason;
        EXPECT_FALSE(KRBundleInstaller::installBundle(in.source, in.prefix, in.key.publicKey(),
                                                      running1(), reason));
        KRBundleInstaller::setFaultHookForTesting(nullptr);
        EXPECT_NE(reason.find(c.expected), std::string::npos) << reason;
        EXPECT_EQ(fingerprint(in.prefix), before);
        EXPECT_TRUE(stagingLeftovers(in.dir.file("opt")).empty());
        if (lockFd >= 0) {
            ::close(lockFd);
            lockFd = -1;
        }
    }
}

TEST(KRBundleInstaller, FindsTheInstalledPrefix) {
    wntest::TempDir dir;
    makeBundleTree(dir.file("opt/wavenest"), "0.1.0", "1");
    EXPECT_EQ(KRBundleInstaller::installedPrefix(dir.file("opt/wavenest/bin/wavenest")),
              dir.file("opt/wavenest"));
    EXPECT_FALSE(KRBundleInstaller::installedPrefix(dir.file("build/wavenest")));
    EXPECT_FALSE(KRBundleInstaller::installedPrefix(dir.file("opt/wavenest/libexec/wavenest")));
}

// The administrator's authorisation runs the installed program's own
// install mode: an argument vector, no shell, the paths as arguments.
TEST(KRBundleInstaller, PrivilegedInstallIsAnArgumentVector) {
    std::string odd = "/tmp/HalvorixDownloads/x y;$(touch z)'\"/Wavenest";
    EXPECT_EQ(KRBundleInstaller::privilegedInstallArguments("/opt/wavenest", odd),
              (std::vector<std::string>{"/usr/bin/pkexec", "--disable-internal-agent",
                                        "/opt/wavenest/bin/wavenest", "--install-update", odd}));
}

// The run goes through the one privileged runner of the program (the file
// replacement uses it too); its statuses become the reasons shown.
TEST(KRBundleInstaller, PrivilegedInstallRunsThroughTheSharedRunner) {
    std::vector<std::vector<std::string>> runs;
    int answer = 0;
    platform::setPrivilegedRunnerForTesting([&](const std::vector<std::string>& argv) {
        runs.push_back(argv);
        return answer;
    });
    std::string reason;
    EXPECT_TRUE(KRBundleInstaller::runPrivilegedInstall("/opt/wavenest", "/tmp/new", reason));
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0], KRBundleInstaller::privilegedInstallArguments("/opt/wavenest", "/tmp/new"));
    struct Case {
        int status;
        const char* reason;
    } cases[] = {
        {126 << 8, "the authorisation was dismissed (status 126)"},
        {127 << 8, "not authorised, or no authorisation service (status 127)"},
        {1 << 8, "the privileged program refused (status 1)"},
        {9, "the privileged program ended by signal 9"},
    };
    for (const auto& c : cases) {
        answer = c.status;
        EXPECT_FALSE(KRBundleInstaller::runPrivilegedInstall("/opt/wavenest", "/tmp/new", reason));
        EXPECT_EQ(reason, c.reason);
    }
    platform::setPrivilegedRunnerForTesting({});
}
