#include "support/MusicFixtures.h"

#include <linux/capability.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>

#include "support/TestSupport.h"

#ifndef WN_FIXTURES_SCRIPT
#define WN_FIXTURES_SCRIPT ""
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

// Runs each fixture script once per test program.
const Generated& generated(const std::string& script) {
    static std::mutex mutex;
    static std::map<std::string, Generated> done;
    std::lock_guard lock(mutex);
    auto [it, fresh] = done.try_emplace(script);
    Generated& g = it->second;
    if (!fresh) return g;
    g.dir = std::make_unique<TempDir>();
    std::string out = g.dir->file("music");
    std::string err = g.dir->file("stderr.txt");
    // Both paths come from mkdtemp and the script path from the build.
    std::string cmd = "'" + script + "' '" + out + "' 2>'" + err + "'";
    int rc = std::system(cmd.c_str());
    int code = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    g.status.ok = code == 0;
    g.status.toolMissing = code == 77;
    if (!g.status.ok)
        g.status.message = fs::path(script).filename().string() + " exited with " +
                           std::to_string(code) + ": " + readFile(err);
    return g;
}

MusicFixtures copyFixtures(const std::string& script, const std::string& folder) {
    const Generated& g = generated(script);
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

}  // namespace

MusicFixtures makeMusicFixtures(const std::string& folder) {
    return copyFixtures(WN_FIXTURES_SCRIPT, folder);
}

MusicFixtures makePlayFixtures(const std::string& folder) {
    return copyFixtures(WN_PLAY_FIXTURES_SCRIPT, folder);
}

WithoutFileAccessOverride::WithoutFileAccessOverride() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    if (syscall(SYS_capget, &header, data) != 0) return;
    saved_[0] = data[0].effective;
    saved_[1] = data[1].effective;
    data[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
    changed_ = syscall(SYS_capset, &header, data) == 0;
}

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
