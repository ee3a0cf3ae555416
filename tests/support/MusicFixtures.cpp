#include "support/MusicFixtures.h"

#include <linux/capability.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>

#include "support/TestSupport.h"

#ifndef WN_FIXTURES_SCRIPT
#define WN_FIXTURES_SCRIPT ""
#endif

namespace wntest {

namespace fs = std::filesystem;

namespace {

struct Generated {
    std::unique_ptr<TempDir> dir;
    MusicFixtures status;
};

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
