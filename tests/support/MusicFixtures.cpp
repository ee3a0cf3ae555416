/*
 * Makes audio files by running shell scripts and copies them into the folder a test names, so a
 * test changes only its own copy. One set is generated once per process in a temporary folder; the
 * other is kept in the build tree, where a stamp and a file lock let processes share it. Results
 * travel as a status with a message instead of exceptions. A separate guard drops file-access
 * capabilities from the calling thread and puts them back.
 */
#include "support/MusicFixtures.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>

#include "support/TestSupport.h"

#ifndef WN_FIXTURES_SCRIPT
#define WN_FIXTURES_SCRIPT ""
#endif
#ifndef WN_TEST_BINARY_DIR
#define WN_TEST_BINARY_DIR "."
#endif
#ifndef WN_PLAY_FIXTURES_SCRIPT
#define WN_PLAY_FIXTURES_SCRIPT ""
#endif

namespace wntest {

namespace fs = std::filesystem;

namespace {

struct Generated {
    std::unique_ptr<TempDir> dir;
    MusicFixtures status;
};

// The function-local statics keep the result, success or failure, until the process exits, so a
// failed script is not tried again. The folder is removed when the statics are destroyed.
const Generated& generated() {
    static Generated g;
    static std::once_flag once;
    std::call_once(once, [] {
        g.dir = std::make_unique<TempDir>();
        std::string out = g.dir->file("music");
        std::string err = g.dir->file("stderr.txt");
        // Both paths come from mkdtemp and the script path from the build.
        std::string cmd = "'" + std::string(WN_FIXTURES_SCRIPT) + "' '" + out + "' 2>'" + err + "'";
        int rc = std::system(cmd.c_str());
        // When the shell did not exit normally, or could not be started, the code becomes -1: a
        // failure, but not a missing tool.
        int code = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
        g.status.ok = code == 0;
        g.status.toolMissing = code == 77;
        if (!g.status.ok)
            g.status.message =
                "make-music-fixtures.sh exited with " + std::to_string(code) + ": " + readFile(err);
    });
    return g;
}

}  // namespace

MusicFixtures makeMusicFixtures(const std::string& folder) {
    const Generated& g = generated();
    if (!g.status.ok) return g.status;
    std::error_code ec;
    fs::create_directories(folder, ec);
    fs::copy(g.dir->file("music"), folder,
             fs::copy_options::overwrite_existing | fs::copy_options::recursive, ec);
    MusicFixtures r;
    r.ok = !ec;
    if (ec) r.message = "copying the fixtures failed: " + ec.message();
    return r;
}

// The playback fixtures take seconds of encoding: they are made once per
// build tree (again when the script changes) in <build>/test-play-fixtures;
// the test processes that ctest runs side by side take turns through a file
// lock.
MusicFixtures makePlayFixtures(const std::string& folder) {
    std::string script = WN_PLAY_FIXTURES_SCRIPT;
    std::string root = std::string(WN_TEST_BINARY_DIR) + "/test-play-fixtures";
    std::error_code ec;
    fs::create_directories(root, ec);
    // The stamp is a hash of the script's text, so editing the script makes the stored stamp
    // differ and the files are built again.
    std::string stamp = std::to_string(std::hash<std::string>{}(readFile(script)));
    MusicFixtures r;
    int lock = ::open((root + "/.lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644);
    if (lock < 0) {
        r.message = "cannot open " + root + "/.lock";
        return r;
    }
    // Take the lock before looking at the stamp: a process that waited here then finds the
    // finished stamp and skips the build.
    flock(lock, LOCK_EX);
    if (readFile(root + "/stamp") != stamp) {
        fs::remove_all(root + "/files", ec);
        // The paths come from the build.
        std::string cmd = "'" + script + "' '" + root + "/files' >'" + root + "/make.log' 2>&1";
        int rc = std::system(cmd.c_str());
        int code = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
        // Written last and only on success, so files from a run that failed or was cut short are
        // not taken for finished ones.
        if (code == 0) writeFile(root + "/stamp", stamp);
        r.toolMissing = code == 77;
        r.message = "make-play-fixtures.sh exited with " + std::to_string(code) + ": " +
                    readFile(root + "/make.log");
    }
    // Reading the stamp back serves both paths: files found ready and files just built.
    r.ok = readFile(root + "/stamp") == stamp;
    flock(lock, LOCK_UN);
    ::close(lock);
    if (!r.ok) return r;
    fs::create_directories(folder, ec);
    fs::copy(root + "/files", folder,
             fs::copy_options::overwrite_existing | fs::copy_options::recursive, ec);
    r.ok = !ec;
    // This also clears the text that a successful build left in the message.
    r.message = ec ? "copying the fixtures failed: " + ec.message() : "";
    return r;
}

WithoutFileAccessOverride::WithoutFileAccessOverride() {
    // Pid 0 means the calling thread. Version 3 passes capabilities as two 32-bit words, hence the
    // array of two.
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    if (syscall(SYS_capget, &header, data) != 0) return;
    saved_[0] = data[0].effective;
    saved_[1] = data[1].effective;
    // The two bits are 1 and 2, so the mask clears 0x6 in the first word. Only the effective set
    // changes; the permitted set keeps them, which is what lets the destructor raise them again.
    data[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
    changed_ = syscall(SYS_capset, &header, data) == 0;
}

// Must run on the thread that built the object, since both calls act on the calling thread.
WithoutFileAccessOverride::~WithoutFileAccessOverride() {
    if (!changed_) return;
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    if (syscall(SYS_capget, &header, data) != 0) return;
    data[0].effective = saved_[0];
    data[1].effective = saved_[1];
    syscall(SYS_capset, &header, data);
}

}  // namespace wntest
