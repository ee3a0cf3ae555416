#include "VEDeduver/KRBundleInstaller.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <random>
#include <set>

#include "OrvelDB/QXKit/QXBundle.h"
#include "VEDeduver/KRFileDescriptor.h"
#include "platform/Bundle.h"
#include "platform/Paths.h"
#include "platform/PrivilegedRun.h"
#include "platform/SystemLog.h"

#ifndef RENAME_EXCHANGE
#define RENAME_EXCHANGE (1 << 1)
#endif

namespace {

std::mutex hookMutex;
KRBundleInstaller::FaultHook faultHook;  // guarded by hookMutex

bool stepAllowed(const std::string& step) {
    std::lock_guard<std::mutex> lock(hookMutex);
    return !faultHook || faultHook(step);
}

using Fd = KRFileDescriptor;

std::string errnoText(const std::string& what) { return what + ": " + std::strerror(errno); }

std::set<std::string> listFolder(const std::string& path, bool& ok) {
    std::set<std::string> names;
    std::error_code ec;
    ok = true;
    for (auto it = std::filesystem::directory_iterator(path, ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
        names.insert(it->path().filename().string());
    if (ec) ok = false;
    return names;
}

std::string randomSuffix() {
    std::random_device rd;
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (int i = 0; i < 12; ++i) s += digits[rd() & 15];
    return s;
}

struct Owner {
    bool chown = false;
    uid_t uid = 0;
    gid_t gid = 0;
};

// Copies the folder `from` into the (empty, existing) folder `to`: files
// and folders only, modes without setuid/setgid/sticky and group or other
// write, every file synced.
bool copyTree(int from, int to, const Owner& owner, int depth, std::string& reason) {
    if (depth > 64) {
        reason = "the new bundle is nested too deep";
        return false;
    }
    std::vector<std::string> names;
    if (!KRFileDescriptor::listFolder(from, names)) {
        reason = errnoText("cannot list the new bundle");
        return false;
    }
    for (const auto& name : names) {
        struct stat st {};
        if (::fstatat(from, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            reason = errnoText("cannot read \"" + name + "\"");
            return false;
        }
        mode_t mode = st.st_mode & 0755;
        if (S_ISDIR(st.st_mode)) {
            if (::mkdirat(to, name.c_str(), 0700) != 0) {
                reason = errnoText("cannot create \"" + name + "\"");
                return false;
            }
            Fd src(::openat(from, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            Fd dst(::openat(to, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (src.get() < 0 || dst.get() < 0) {
                reason = errnoText("cannot open \"" + name + "\"");
                return false;
            }
            if (!copyTree(src.get(), dst.get(), owner, depth + 1, reason)) return false;
            if ((owner.chown && ::fchown(dst.get(), owner.uid, owner.gid) != 0) ||
                ::fchmod(dst.get(), mode) != 0 || ::fsync(dst.get()) != 0) {
                reason = errnoText("cannot finish \"" + name + "\"");
                return false;
            }
        } else if (S_ISREG(st.st_mode)) {
            Fd src(::openat(from, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
            Fd dst(::openat(to, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                            0600));
            if (src.get() < 0 || dst.get() < 0) {
                reason = errnoText("cannot copy \"" + name + "\"");
                return false;
            }
            std::string buf(1 << 16, '\0');
            while (true) {
                ssize_t n = ::read(src.get(), buf.data(), buf.size());
                if (n < 0 && errno == EINTR) continue;
                if (n < 0) {
                    reason = errnoText("cannot read \"" + name + "\"");
                    return false;
                }
                if (n == 0) break;
                for (ssize_t done = 0; done < n;) {
                    ssize_t w =
                        ::write(dst.get(), buf.data() + done, static_cast<size_t>(n - done));
                    if (w < 0 && errno == EINTR) continue;
                    if (w < 0) {
                        reason = errnoText("cannot write \"" + name + "\"");
                        return false;
                    }
                    done += w;
                }
            }
            if ((owner.chown && ::fchown(dst.get(), owner.uid, owner.gid) != 0) ||
                ::fchmod(dst.get(), mode) != 0 || ::fsync(dst.get()) != 0) {
                reason = errnoText("cannot finish \"" + name + "\"");
                return false;
            }
        } else {
            reason = "\"" + name + "\" in the new bundle is neither a file nor a folder";
            return false;
        }
    }
    return true;
}

void removeTree(const std::string& path) {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
    if (ec)
        platform::systemLogf("updater: could not remove %s: %s", path.c_str(),
                             ec.message().c_str());
}

// The new tree at P: the program a regular 0755 file, the resources giving
// the build just installed.
bool looksInstalled(const std::string& prefix, const std::string& build, std::string& reason) {
    struct stat st {};
    std::string program = prefix + "/bin/wavenest";
    if (::lstat(program.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
        (st.st_mode & 07777) != 0755) {
        reason = "the new tree has no program";
        return false;
    }
    auto info = platform::Bundle::atPath(prefix + "/share/wavenest/resources");
    if (QXBundle::bundleVersion(info).value_or("") != build) {
        reason = "the new tree does not give build " + build;
        return false;
    }
    return true;
}

}  // namespace

void KRBundleInstaller::setFaultHookForTesting(FaultHook hook) {
    std::lock_guard<std::mutex> lock(hookMutex);
    faultHook = std::move(hook);
}

std::optional<std::string> KRBundleInstaller::installedPrefix(const std::string& executablePath) {
    namespace fs = std::filesystem;
    fs::path exe(executablePath);
    if (exe.empty() || exe.parent_path().filename() != "bin") return std::nullopt;
    fs::path prefix = exe.parent_path().parent_path();
    std::error_code ec;
    if (!fs::is_regular_file(prefix / "share/wavenest/resources/Info.plist", ec))
        return std::nullopt;
    return prefix.string();
}

bool KRBundleInstaller::isSelfContained(const std::string& prefix, std::string& reason) {
    bool ok1, ok2, ok3;
    auto top = listFolder(prefix, ok1);
    auto bin = listFolder(prefix + "/bin", ok2);
    auto share = listFolder(prefix + "/share", ok3);
    if (!ok1 || !ok2 || !ok3 || top != std::set<std::string>{"bin", "share"} ||
        bin != std::set<std::string>{"wavenest"} || share != std::set<std::string>{"wavenest"}) {
        reason = prefix +
                 " holds more than this program (bin/wavenest and share/wavenest); "
                 "only a prefix of its own can be updated";
        return false;
    }
    return true;
}

bool KRBundleInstaller::canReplaceDirectly(const std::string& prefix) {
    std::string parent = std::filesystem::path(prefix).parent_path().string();
    return ::access(prefix.c_str(), W_OK) == 0 && ::access(parent.c_str(), W_OK) == 0;
}

bool KRBundleInstaller::installBundle(const std::string& source, const std::string& prefix,
                                      const KRPublicKey& key,
                                      const KRBundleVerifier::Expectation& expectation,
                                      std::string& reason) {
    namespace fs = std::filesystem;
    fs::path p(prefix);
    std::string name = p.filename().string();
    std::string parent = p.parent_path().string();
    if (!p.is_absolute() || name.empty() || name == "." || name == ".." || parent.empty()) {
        reason = "the prefix \"" + prefix + "\" is not an absolute path of a folder";
        return false;
    }
    if (!isSelfContained(prefix, reason)) return false;

    Fd parentFd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (parentFd.get() < 0) {
        reason = errnoText("cannot open " + parent);
        return false;
    }
    if (::flock(parentFd.get(), LOCK_EX | LOCK_NB) != 0) {
        reason = errno == EWOULDBLOCK ? "another installation is running"
                                      : errnoText("cannot lock " + parent);
        return false;
    }
    struct stat prefixStat {};
    if (::fstatat(parentFd.get(), name.c_str(), &prefixStat, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISDIR(prefixStat.st_mode)) {
        reason = prefix + " is not a folder";
        return false;
    }

    // Leftovers of an installation that crashed: ours only.
    std::string stagingPrefix = "." + name + ".update-";
    bool listed;
    for (const auto& entry : listFolder(parent, listed)) {
        struct stat st {};
        if (entry.compare(0, stagingPrefix.size(), stagingPrefix) == 0 &&
            ::fstatat(parentFd.get(), entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISDIR(st.st_mode) && st.st_uid == ::geteuid())
            removeTree(parent + "/" + entry);
    }

    std::string stagingName = stagingPrefix + randomSuffix();
    std::string staging = parent + "/" + stagingName;
    if (::mkdirat(parentFd.get(), stagingName.c_str(), 0700) != 0) {
        reason = errnoText("cannot create " + staging);
        return false;
    }
    auto fail = [&](const std::string& why) {
        reason = why;
        removeTree(staging);
        return false;
    };
    Fd stagingFd(::openat(parentFd.get(), stagingName.c_str(),
                          O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat stagingStat {};
    if (stagingFd.get() < 0 || ::fstat(stagingFd.get(), &stagingStat) != 0)
        return fail(errnoText("cannot open " + staging));
    if (stagingStat.st_dev != prefixStat.st_dev)
        return fail("the staging folder is not on the filesystem of " + prefix);

    Owner owner;
    owner.chown = ::geteuid() == 0;
    owner.uid = prefixStat.st_uid;
    owner.gid = prefixStat.st_gid;
    Fd sourceFd(::open(source.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (sourceFd.get() < 0) return fail(errnoText("cannot open " + source));
    if (!stepAllowed("copy")) return fail("cannot copy: stopped by the test");
    std::string why;
    if (!copyTree(sourceFd.get(), stagingFd.get(), owner, 0, why)) return fail(why);

    // The copy is what gets installed, so the copy is what is checked: a
    // source changed after an earlier check cannot slip through.
    auto manifest = KRBundleVerifier::verifyBundle(staging, key, expectation, why);
    if (!manifest) return fail(why);
    if ((owner.chown && ::fchown(stagingFd.get(), owner.uid, owner.gid) != 0) ||
        ::fchmod(stagingFd.get(), 0755) != 0 || ::fsync(stagingFd.get()) != 0)
        return fail(errnoText("cannot finish " + staging));

    if (!stepAllowed("exchange")) return fail("cannot exchange: stopped by the test");
    std::string oldName = stagingName;
    if (::renameat2(parentFd.get(), stagingName.c_str(), parentFd.get(), name.c_str(),
                    RENAME_EXCHANGE) != 0) {
        if (errno != EINVAL && errno != ENOSYS)
            return fail(errnoText("cannot exchange " + staging + " and " + prefix));
        // A filesystem without the exchange: two renames, undone on failure.
        oldName = stagingName + "-old";
        if (::renameat(parentFd.get(), name.c_str(), parentFd.get(), oldName.c_str()) != 0)
            return fail(errnoText("cannot move " + prefix + " aside"));
        if (::renameat(parentFd.get(), stagingName.c_str(), parentFd.get(), name.c_str()) != 0) {
            why = errnoText("cannot move the new tree to " + prefix);
            ::renameat(parentFd.get(), oldName.c_str(), parentFd.get(), name.c_str());
            return fail(why);
        }
    }
    std::string old = parent + "/" + oldName;
    if (!stepAllowed("post-swap") || !looksInstalled(prefix, manifest->build, why)) {
        if (why.empty()) why = "the new tree failed its check after the swap: stopped by the test";
        bool back;
        if (oldName == stagingName) {
            back = ::renameat2(parentFd.get(), stagingName.c_str(), parentFd.get(), name.c_str(),
                               RENAME_EXCHANGE) == 0;
        } else {
            back = ::renameat(parentFd.get(), name.c_str(), parentFd.get(), stagingName.c_str()) ==
                       0 &&
                   ::renameat(parentFd.get(), oldName.c_str(), parentFd.get(), name.c_str()) == 0;
        }
        if (!back) {
            reason = why + "; and the old tree could not be put back: it is at " + old;
            return false;
        }
        return fail(why);
    }
    ::fsync(parentFd.get());
    removeTree(old);
    return true;
}

int KRBundleInstaller::runInstallMode(const std::string& source) {
    auto prefix = installedPrefix(platform::executablePath());
    auto key = KRBundleVerifier::builtInKey();
    std::string reason;
    if (!prefix) {
        reason = "this program is not an installed bundle";
    } else if (!key) {
        reason = "no update key built in";
    } else {
        auto bundle = platform::Bundle::atPath(*prefix + "/share/wavenest/resources");
        KRBundleVerifier::Expectation expectation;
        expectation.name = QXBundle::bundleName(bundle).value_or("");
        std::string build = QXBundle::bundleVersion(bundle).value_or("");
        expectation.runningBuild =
            !build.empty() && build.size() < 18 &&
                    build.find_first_not_of("0123456789") == std::string::npos
                ? std::stoll(build)
                : 0;
        if (expectation.name.empty()) {
            reason = "the installed bundle has no name";
        } else if (installBundle(source, *prefix, *key, expectation, reason)) {
            platform::systemLogf("updater: installed %s into %s", source.c_str(), prefix->c_str());
            return 0;
        }
    }
    platform::systemLogf("ERROR could not install the update: %s", reason.c_str());
    return 1;
}

std::vector<std::string> KRBundleInstaller::privilegedInstallArguments(const std::string& prefix,
                                                                       const std::string& source) {
    return platform::privilegedArguments(prefix + "/bin/wavenest", {"--install-update", source});
}

bool KRBundleInstaller::runPrivilegedInstall(const std::string& prefix, const std::string& source,
                                             std::string& reason) {
    return platform::runPrivileged(prefix + "/bin/wavenest", {"--install-update", source}, reason);
}
