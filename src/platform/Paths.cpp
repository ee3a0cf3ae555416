/*
 * Works out the user's folders from environment variables with fallbacks, locates the running
 * program and its resources, and creates, writes and reads files. The XDG getters build on
 * homeDirectory and joinPath, and resourcesDirectory starts from executablePath. Environment
 * variables are read again on each call, while the executable's path and the resource folder found
 * without an override are kept from first use. The file helpers report failure through their bool
 * result.
 */
#include "platform/Paths.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <vector>

#include "platform/ProgramBundle.h"

namespace platform {

namespace {
std::string envOr(const char* name, const std::string& fallback) {
    const char* v = std::getenv(name);
    if (v && *v == '/') return v;  // XDG: relative values are ignored
    return fallback;
}
}  // namespace

std::string homeDirectory() {
    const char* h = std::getenv("HOME");
    if (h && *h) return h;
    if (passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
    return "/";
}

std::string expandingTildeInPath(const std::string& path) {
    if (path.empty() || path[0] != '~') return path;
    size_t slash = path.find('/');
    // For "~bob/x" the slash is at 4, so user takes 3 characters, "bob", and rest is "/x". For
    // "~/x" it is at 1 and user is empty.
    std::string user = path.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
    std::string rest = slash == std::string::npos ? std::string() : path.substr(slash);
    std::string home;
    if (user.empty()) {
        home = homeDirectory();
    } else {
        struct passwd pw;
        struct passwd* found = nullptr;
        std::vector<char> buf(16384);
        // An unknown user gives 0 with found left null, so both are tested. The entry's strings
        // lie in buf, hence the copy into home before buf goes away.
        if (getpwnam_r(user.c_str(), &pw, buf.data(), buf.size(), &found) != 0 || !found)
            return path;
        home = found->pw_dir;
    }
    while (home.size() > 1 && home.back() == '/') home.pop_back();
    return home + rest;
}

std::string loginName() {
    if (passwd* pw = getpwuid(geteuid()); pw && pw->pw_name && *pw->pw_name) return pw->pw_name;
    const char* user = std::getenv("USER");
    return user && *user ? user : "user";
}

std::string hostName() {
    // The last byte is withheld from gethostname and stays zero, so a name cut to fit is still
    // terminated.
    char host[256] = {};
    if (gethostname(host, sizeof host - 1) != 0) return "localhost";
    return host;
}

std::string configHome() { return envOr("XDG_CONFIG_HOME", joinPath(homeDirectory(), ".config")); }
std::string cacheHome() { return envOr("XDG_CACHE_HOME", joinPath(homeDirectory(), ".cache")); }
std::string dataHome() { return envOr("XDG_DATA_HOME", joinPath(homeDirectory(), ".local/share")); }
std::string temporaryDirectory() { return envOr("TMPDIR", "/tmp"); }

std::string executablePath() {
    // Fixed at first use: once an update has swapped the installed tree,
    // /proc/self/exe names the moved or deleted old file.
    static const std::string path = [] {
        std::error_code ec;
        auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
        return ec ? std::string() : p.string();
    }();
    return path;
}

std::string resourcesDirectory() {
    if (const char* r = std::getenv("WAVENEST_RESOURCES"); r && *r) return r;
    // Fixed at first use (start-up), for the same reason.
    static const std::string fixed = [] {
        std::error_code ec;
        auto exe = std::filesystem::path(executablePath());
        // For /usr/bin/app the two parent_path calls give /usr, and kBundleResources is looked up
        // below it.
        auto installed = exe.parent_path().parent_path() / kBundleResources;
        if (!exe.empty() && std::filesystem::is_directory(installed, ec)) return installed.string();
#ifdef WN_SOURCE_RESOURCES_DIR
        return std::string(WN_SOURCE_RESOURCES_DIR);
#else
        return std::string("resources");
#endif
    }();
    return fixed;
}

std::string resourcePath(const std::string& name) { return joinPath(resourcesDirectory(), name); }

// A leading slash in b does not restart the path, unlike the / operator of std::filesystem: "/a"
// and "/b" give "/a/b".
std::string joinPath(const std::string& a, const std::string& b) {
    if (a.empty()) return b;
    if (b.empty()) return a;
    bool aSlash = a.back() == '/';
    bool bSlash = b.front() == '/';
    if (aSlash && bSlash) return a + b.substr(1);
    if (aSlash || bSlash) return a + b;
    return a + "/" + b;
}

bool createDirectories(const std::string& path, unsigned mode) {
    if (path.empty()) return false;
    std::string partial;
    size_t pos = 0;
    while (pos != std::string::npos) {
        // Searching from pos + 1 skips a leading slash: "/a/b" yields "/a", then "/a/b" when no
        // slash is left.
        pos = path.find('/', pos + 1);
        partial = path.substr(0, pos);
        if (partial.empty()) continue;
        // mkdir can fail with another error on a folder that already exists, for instance on a
        // read-only file system, so stat decides. EEXIST may also mean a plain file, which the
        // final stat catches.
        if (mkdir(partial.c_str(), mode) != 0 && errno != EEXIST) {
            struct stat st {};
            if (stat(partial.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
        }
    }
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool writeAll(int fd, const void* data, size_t size) {
    auto* p = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t n = ::write(fd, p, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool writeFileAtomically(const std::string& path, const std::string& contents, unsigned mode) {
    auto slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
    // Without a slash, slash + 1 wraps to 0 and the whole path is the file name. The process id
    // and random number keep concurrent writers apart, and O_EXCL refuses a name already taken.
    std::string tmp =
        joinPath(dir, "." + path.substr(slash + 1) + ".tmp" + std::to_string(getpid()) + "-" +
                          std::to_string(std::random_device{}()));
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) return false;
    if (!writeAll(fd, contents.data(), contents.size())) {
        ::close(fd);
        ::unlink(tmp.c_str());
        return false;
    }
    // The data must reach the disk before the rename, or a crash could leave the new name on
    // incomplete contents.
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
        ::unlink(tmp.c_str());
        return false;
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        ::unlink(tmp.c_str());
        return false;
    }
    return true;
}

bool readFile(const std::string& path, std::string& out, size_t maxBytes) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    in.seekg(0, std::ios::end);
    auto size = in.tellg();
    // Tested before the resize, so a refused file leaves out unchanged. tellg gives -1 on failure,
    // which the cast would turn into a huge size.
    if (size < 0 || static_cast<unsigned long long>(size) > maxBytes) return false;
    in.seekg(0);
    out.resize(static_cast<size_t>(size));
    in.read(out.data(), size);
    return static_cast<bool>(in) || in.eof();
}

}  // namespace platform
