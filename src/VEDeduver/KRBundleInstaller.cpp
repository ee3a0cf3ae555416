/*
 * Replaces an installed program folder with a new one and can undo the swap. installBundle locks
 * the parent folder, clears earlier leftovers, copies the source into a staging folder beside the
 * prefix, has KRBundleVerifier check that copy, and only then exchanges the two names. The tree
 * now at the prefix is checked once more before the old one is deleted; a failed check swaps the
 * names back. runInstallMode feeds installBundle from the running program's own location, key and
 * build, and the privileged functions start that mode through platform code. The mutex-guarded
 * test hook is the only state shared between calls.
 */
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

#include "OrvelDB/QXKit/QXBundle.h"
#include "VEDeduver/KRFileDescriptor.h"
#include "platform/Bundle.h"
#include "platform/FileTree.h"
#include "platform/Paths.h"
#include "platform/PrivilegedRun.h"
#include "platform/ProgramBundle.h"
#include "platform/SystemLog.h"

#ifndef RENAME_EXCHANGE
#define RENAME_EXCHANGE (1 << 1)
#endif

namespace {

std::mutex hookMutex;
KRBundleInstaller::FaultHook faultHook;  // guarded by hookMutex

// An empty hook allows each step. The hook runs with hookMutex held, and std::mutex is not
// recursive, so a hook must not call setFaultHookForTesting itself.
bool stepAllowed(const std::string& step) {
    std::lock_guard<std::mutex> lock(hookMutex);
    return !faultHook || faultHook(step);
}

using Fd = KRFileDescriptor;

// Reads errno at the time of the call, so it has to run before any cleanup that could overwrite
// errno.
std::string errnoText(const std::string& what) { return what + ": " + std::strerror(errno); }

// Twelve hex digits of four random bits each give 48 bits, enough to keep staging names from
// colliding in practice; mkdirat still refuses a name that exists.
std::string randomSuffix() {
    std::random_device rd;
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (int i = 0; i < 12; ++i) s += digits[rd() & 15];
    return s;
}

// A failure is only logged, because the callers have already settled their result. remove_all
// deletes a symbolic link itself, not its target, and a path that does not exist is no error.
void removeTree(const std::string& path) {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
    if (ec)
        platform::systemLogf("updater: could not remove %s: %s", path.c_str(),
                             ec.message().c_str());
}

// The new tree at P (opened through P's folder, no link followed): a
// bundle of this program alone, the program a 0755 file, the resources
// giving the build just installed.
bool looksInstalled(int parent, const std::string& name, const std::string& prefix,
                    const std::string& build, std::string& reason) {
    Fd tree(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    std::string problem = tree.valid() ? platform::programBundleProblem(tree.get()) : "missing";
    // A tree that could not be opened has the problem "missing", so the short circuit keeps
    // fstatat from running on an invalid descriptor. The mask 07777 includes the set-ID and sticky
    // bits: 04755 is refused as well.
    if (!problem.empty() ||
        ::fstatat(tree.get(), platform::kBundleProgram, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        (st.st_mode & 07777) != 0755) {
        reason = "the new tree is not this program's bundle" +
                 (problem.empty() ? std::string(" (the program is not mode 0755)")
                                  : " (" + problem + ")");
        return false;
    }
    auto info = platform::Bundle::atPath(prefix + "/" + platform::kBundleResources);
    // A version that cannot be read becomes "", which cannot equal the build, since the manifest
    // parser refuses an empty one.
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
    return platform::bundlePrefixOf(executablePath);
}

bool KRBundleInstaller::isSelfContained(const std::string& prefix, std::string& reason) {
    // With O_NOFOLLOW a prefix that is itself a symbolic link fails to open and is refused; the
    // swap would otherwise exchange the link and not the folder behind it.
    Fd folder(::open(prefix.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    std::string problem =
        folder.valid() ? platform::programBundleProblem(folder.get()) : "it cannot be opened";
    if (!problem.empty()) {
        reason = prefix +
                 " is not this program alone (bin/wavenest and share/wavenest): " + problem +
                 "; only a prefix of its own can be updated";
        return false;
    }
    return true;
}

// The parent counts because the swap renames entries in it, and P because its contents are deleted
// afterwards. access() tests the real user, not the effective one.
bool KRBundleInstaller::canReplaceDirectly(const std::string& prefix) {
    std::string parent = std::filesystem::path(prefix).parent_path().string();
    return ::access(prefix.c_str(), W_OK) == 0 && ::access(parent.c_str(), W_OK) == 0;
}

bool KRBundleInstaller::installBundle(const std::string& source, const std::string& prefix,
                                      const KRPublicKey& key,
                                      const KRBundleVerifier::Expectation& expectation,
                                      std::string& reason) {
    namespace fs = std::filesystem;
    // "/opt/wavenest" gives the name "wavenest" and the parent "/opt". "/opt/wavenest/" has an
    // empty filename and is refused, as is "/".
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
    // The lock belongs to this open description of the parent, so parentFd has to stay open until
    // the swap and the cleanup are over. LOCK_NB makes a second installer fail at once instead of
    // waiting.
    if (::flock(parentFd.get(), LOCK_EX | LOCK_NB) != 0) {
        reason = errno == EWOULDBLOCK ? "another installation is running"
                                      : errnoText("cannot lock " + parent);
        return false;
    }
    struct stat prefixStat {};
    // Taken under the lock: the device is compared with that of the staging folder below, and the
    // owner and group are given to the new tree when running as root.
    if (::fstatat(parentFd.get(), name.c_str(), &prefixStat, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISDIR(prefixStat.st_mode)) {
        reason = prefix + " is not a folder";
        return false;
    }

    // Leftovers of an installation that crashed: ours only.
    std::string stagingPrefix = "." + name + ".update-";
    std::vector<std::string> entries;
    Fd::listFolder(parentFd.get(), entries);
    for (const auto& entry : entries) {
        struct stat st {};
        // Holding the lock means that no other installer using it is still working in these
        // folders. Links, plain files and folders of other users are left alone even when the name
        // matches.
        if (entry.compare(0, stagingPrefix.size(), stagingPrefix) == 0 &&
            ::fstatat(parentFd.get(), entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISDIR(st.st_mode) && st.st_uid == ::geteuid())
            removeTree(parent + "/" + entry);
    }

    std::string stagingName = stagingPrefix + randomSuffix();
    std::string staging = parent + "/" + stagingName;
    // Mode 0700 keeps other users out while the tree is incomplete; it is widened to 0755 just
    // before the swap.
    if (::mkdirat(parentFd.get(), stagingName.c_str(), 0700) != 0) {
        reason = errnoText("cannot create " + staging);
        return false;
    }
    // Once the staging folder exists, failures leave through here so that it is removed. The
    // message is built before the call, so removeTree cannot disturb the errno in it.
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
    // A rename cannot cross filesystems. The two differ when P is itself a mount point, for
    // example, and it is better to find out before copying.
    if (stagingStat.st_dev != prefixStat.st_dev)
        return fail("the staging folder is not on the filesystem of " + prefix);

    // Files and folders only, without set-ID, sticky or group and other
    // write bits; as root, P's owner and group throughout.
    platform::TreeCopyOptions copying;
    // As a mask, 0755 turns 04775 into 0755 and 0664 into 0644.
    copying.keptModeBits = 0755;
    copying.setOwner = ::geteuid() == 0;
    copying.uid = prefixStat.st_uid;
    copying.gid = prefixStat.st_gid;
    copying.sync = true;
    Fd sourceFd(::open(source.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (sourceFd.get() < 0) return fail(errnoText("cannot open " + source));
    if (!stepAllowed("copy")) return fail("cannot copy: stopped by the test");
    std::string why;
    if (!platform::copyFolderContents(sourceFd.get(), stagingFd.get(), copying, why))
        return fail("cannot copy the new bundle: " + why);

    // The copy is what gets installed, so the copy is what is checked: a
    // source changed after an earlier check cannot slip through.
    auto manifest = KRBundleVerifier::verifyBundle(staging, key, expectation, why);
    if (!manifest) return fail(why);
    // The staging folder becomes P itself, and the manifest lists only what lies below it, so its
    // owner and mode are set here. The fsync comes before the swap so that P does not get a folder
    // whose metadata is still unwritten.
    if ((copying.setOwner && ::fchown(stagingFd.get(), copying.uid, copying.gid) != 0) ||
        ::fchmod(stagingFd.get(), 0755) != 0 || ::fsync(stagingFd.get()) != 0)
        return fail(errnoText("cannot finish " + staging));

    if (!stepAllowed("exchange")) return fail("cannot exchange: stopped by the test");
    // After an exchange the staging name holds the old tree; only the fallback below gives it a
    // name of its own.
    std::string oldName = stagingName;
    if (::renameat2(parentFd.get(), stagingName.c_str(), parentFd.get(), name.c_str(),
                    RENAME_EXCHANGE) != 0) {
        if (errno != EINVAL && errno != ENOSYS)
            return fail(errnoText("cannot exchange " + staging + " and " + prefix));
        // A filesystem without the exchange: two renames, undone on failure.
        oldName = stagingName + "-old";
        // Between these two renames nothing exists at P. If this first one fails, P has not moved
        // and only the staging folder needs removing.
        if (::renameat(parentFd.get(), name.c_str(), parentFd.get(), oldName.c_str()) != 0)
            return fail(errnoText("cannot move " + prefix + " aside"));
        if (::renameat(parentFd.get(), stagingName.c_str(), parentFd.get(), name.c_str()) != 0) {
            // Built now because the rename that puts the old tree back may change errno.
            why = errnoText("cannot move the new tree to " + prefix);
            ::renameat(parentFd.get(), oldName.c_str(), parentFd.get(), name.c_str());
            return fail(why);
        }
    }
    std::string old = parent + "/" + oldName;
    if (!stepAllowed("post-swap") ||
        !looksInstalled(parentFd.get(), name, prefix, manifest->build, why)) {
        if (why.empty()) why = "the new tree failed its check after the swap: stopped by the test";
        bool back;
        // Exchanging again puts the new tree back under the staging name, where fail() removes it.
        if (oldName == stagingName) {
            back = ::renameat2(parentFd.get(), stagingName.c_str(), parentFd.get(), name.c_str(),
                               RENAME_EXCHANGE) == 0;
        } else {
            // The new tree has to leave P first, since a folder cannot be renamed onto one that is
            // not empty.
            back = ::renameat(parentFd.get(), name.c_str(), parentFd.get(), stagingName.c_str()) ==
                       0 &&
                   ::renameat(parentFd.get(), oldName.c_str(), parentFd.get(), name.c_str()) == 0;
        }
        if (!back) {
            // Does not go through fail(): after an exchange the staging path may still hold the
            // old tree, and removing it would destroy the only working copy.
            reason = why + "; and the old tree could not be put back: it is at " + old;
            return false;
        }
        return fail(why);
    }
    ::fsync(parentFd.get());
    // This ends the possibility of going back, so it comes after the check and the sync of the
    // parent. If the removal fails the installation still counts as done, and the leftover scan of
    // a later run can pick the folder up.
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
        auto bundle = platform::Bundle::atPath(*prefix + "/" + platform::kBundleResources);
        KRBundleVerifier::Expectation expectation;
        expectation.name = QXBundle::bundleName(bundle).value_or("");
        std::string build = QXBundle::bundleVersion(bundle).value_or("");
        // Fewer than 18 digits always fit a long long, so stoll cannot throw. Anything else counts
        // as build 0, which every build from 1 up exceeds.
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

// Has to give the same program and arguments as runPrivilegedInstall, which passes them on
// separately.
std::vector<std::string> KRBundleInstaller::privilegedInstallArguments(const std::string& prefix,
                                                                       const std::string& source) {
    return platform::privilegedArguments(platform::joinPath(prefix, platform::kBundleProgram),
                                         {"--install-update", source});
}

bool KRBundleInstaller::runPrivilegedInstall(const std::string& prefix, const std::string& source,
                                             std::string& reason) {
    return platform::runPrivileged(platform::joinPath(prefix, platform::kBundleProgram),
                                   {"--install-update", source}, reason);
}
