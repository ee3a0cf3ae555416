#include "OrvelDB/QXKit/QXFileManagerSecurity.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <mutex>
#include <optional>
#include <vector>

#include "OrvelDB/QXKit/QXString.h"
#include "platform/FileDescriptor.h"
#include "platform/FileTree.h"
#include "platform/Paths.h"
#include "platform/PrivilegedRun.h"
#include "platform/ProgramBundle.h"
#include "platform/SystemLog.h"
#include "platform/Trash.h"

namespace QXFileManager {
namespace {

namespace fs = std::filesystem;

std::mutex checkMutex;
std::function<bool(const std::string&)> writableCheck;    // guarded by checkMutex
std::function<void(const std::string&)> replaceStepHook;  // guarded by checkMutex

using Fd = platform::FileDescriptor;

// What a copy never keeps; and what nothing the replace mode puts in place
// keeps either, for it works as root and hands the result to root or to
// the destination's owner: a file anyone could change, or one that runs
// with its owner's rights, would then be root's.
constexpr mode_t kSetIdBits = S_ISUID | S_ISGID;
constexpr mode_t kReplaceModeClearedBits = kSetIdBits | S_IWGRP | S_IWOTH;

bool isWritable(const std::string& path) {
    {
        std::lock_guard<std::mutex> lock(checkMutex);
        if (writableCheck) return writableCheck(path);
    }
    return ::access(path.c_str(), W_OK) == 0;
}

void replaceStep(const std::string& step) {
    std::function<void(const std::string&)> hook;
    {
        std::lock_guard<std::mutex> lock(checkMutex);
        hook = replaceStepHook;
    }
    if (hook) hook(step);
}

bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

bool existsAt(int dir, const std::string& name) {
    struct stat st {};
    return ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

std::string absolute(const std::string& path) {
    std::error_code ec;
    fs::path p = fs::absolute(path, ec);
    return (ec ? fs::path(path) : p).lexically_normal().string();
}

std::string parentOf(const std::string& path) {
    return fs::path(absolute(path)).parent_path().string();
}

// renameat(2) that never replaces what is at `to`.
bool renameAt(int fromDir, const std::string& from, int toDir, const std::string& to) {
    if (::renameat2(fromDir, from.c_str(), toDir, to.c_str(), RENAME_NOREPLACE) == 0) return true;
    if (errno != EINVAL && errno != ENOSYS) return false;
    // A filesystem without the flag.
    if (existsAt(toDir, to)) {
        errno = EEXIST;
        return false;
    }
    return ::renameat(fromDir, from.c_str(), toDir, to.c_str()) == 0;
}

bool renameNoReplace(const std::string& from, const std::string& to) {
    return renameAt(AT_FDCWD, from, AT_FDCWD, to);
}

bool removeItem(const std::string& path) {
    std::error_code ec;
    fs::remove_all(path, ec);
    return !ec;
}

// A name beside `name` that nothing uses.
std::string stagingNameFor(const std::string& name) {
    return "." + name + ".copy-" + QXString::UUID();
}

std::string stagingPathFor(const std::string& destination) {
    fs::path dst(destination);
    return (dst.parent_path() / stagingNameFor(dst.filename().string())).string();
}

Fd openFolder(const std::string& path) {
    return Fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

// Puts the copy that `make` makes (the item "item" in the open folder it
// is given) at `toName` in the open folder `toDir`, where nothing may be.
// The copy is made in a private folder beside it and moved in whole, so
// neither a partial copy nor one with modes not yet settled is ever seen
// there; a failed copy leaves nothing. `from` and `to` name both in the
// log.
bool copyInPlace(int toDir, const std::string& toName, const std::string& from,
                 const std::string& to,
                 const std::function<bool(int nest, std::string& why)>& make) {
    if (existsAt(toDir, toName)) return false;
    std::string nestName = stagingNameFor(toName);
    if (::mkdirat(toDir, nestName.c_str(), 0700) != 0) {
        platform::systemLogf("could not copy %s: cannot create %s beside %s", from.c_str(),
                             nestName.c_str(), to.c_str());
        return false;
    }
    Fd nest(::openat(toDir, nestName.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    std::string why;
    bool done =
        nest.valid() && make(nest.get(), why) && renameAt(nest.get(), "item", toDir, toName);
    if (!done) {
        if (why.empty()) why = std::strerror(errno);
        platform::systemLogf("could not copy %s to %s: %s", from.c_str(), to.c_str(), why.c_str());
    }
    platform::removeTreeAt(toDir, nestName);
    return done;
}

platform::TreeCopyOptions copyOptions(mode_t clearedBits) {
    platform::TreeCopyOptions options;
    options.copyLinks = true;
    options.keptModeBits = 07777 & ~clearedBits;
    return options;
}

// A copy of the file, link or folder `from` at `to` (which must not
// exist), links copied as links, modes kept but for the set-user-ID and
// set-group-ID bits (as root, a user's set-ID program would otherwise
// become root's).
bool copyItem(const std::string& from, const std::string& to) {
    fs::path src(absolute(from)), dst(absolute(to));
    Fd srcDir = openFolder(src.parent_path().string());
    Fd dstDir = openFolder(dst.parent_path().string());
    if (!srcDir.valid() || !dstDir.valid() || !src.has_filename()) return false;
    return copyInPlace(dstDir.get(), dst.filename().string(), from, to,
                       [&](int nest, std::string& why) {
                           return platform::copyItemAt(srcDir.get(), src.filename().string(), nest,
                                                       "item", copyOptions(kSetIdBits), why);
                       });
}

// Moves `from` to `to` (which must not exist), copying across
// filesystems. Once a complete copy stands at `to` the move is done: a
// source that cannot be removed after it is logged and left, for a failure
// answered then would leave the caller believing the old item still in
// place.
bool moveItem(const std::string& from, const std::string& to) {
    if (renameNoReplace(from, to)) return true;
    if (errno != EXDEV) return false;
    if (!copyItem(from, to)) return false;
    std::error_code ec;
    fs::remove_all(from, ec);
    if (ec)
        platform::systemLogf("copied %s to %s, but could not remove it: %s", from.c_str(),
                             to.c_str(), ec.message().c_str());
    return true;
}

// An item on a path of the replace mode, reached from / one folder at a
// time with no link followed, every folder on the way checked as it was
// opened and held open since: what is done later is done to what was
// checked, whatever happens to the path meanwhile.
struct SettledItem {
    Fd parent;         // the folder holding it
    std::string name;  // its name there
    bool exists = false;
    struct stat st {};  // the item, when it exists
    Fd folder;          // the item, when it is a folder
};

// The user who asked for the replace mode: run by pkexec as root, the
// user pkexec authorised (PKEXEC_UID, which pkexec sets); else the user
// running this.
uid_t askingUser() {
    const uid_t me = ::geteuid();
    const char* asking = me == 0 ? std::getenv("PKEXEC_UID") : nullptr;
    if (!asking || !*asking) return me;
    char* end = nullptr;
    errno = 0;
    const unsigned long uid = std::strtoul(asking, &end, 10);
    if (errno != 0 || *end != '\0' || uid > std::numeric_limits<uid_t>::max() - 1) return me;
    return static_cast<uid_t>(uid);
}

// Opens `path` (absolute and normal) into `item`. Refused (the reason
// returned; "" when not) when the way holds a link or a missing folder, or
// when anyone but root and the user `me` could change which item the path
// names: every folder on the way must belong to root or to `me` and let
// nobody else write, unless it is sticky (as /tmp is) and the next item on
// the way belongs to root or to `me`. The item itself may be missing.
std::string openSettled(const fs::path& path, SettledItem& item, uid_t me) {
    auto ours = [me](const struct stat& st) { return st.st_uid == 0 || st.st_uid == me; };
    std::vector<std::string> names;
    for (const auto& part : path.relative_path()) names.push_back(part.string());
    if (!path.is_absolute() || names.empty() || names.back().empty())
        return "is not an absolute path of an item";
    // The folders on the way are opened as paths: they need to be searched,
    // not read.
    const int wayFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    Fd at(::open("/", wayFlags));
    for (size_t i = 0;; ++i) {
        struct stat st {};
        if (!at.valid() || ::fstat(at.get(), &st) != 0) return "holds a link or a missing folder";
        if (!ours(st) || ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0))
            return "holds a folder that others may change";
        bool sharedAbove = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
        if (i + 1 == names.size()) {
            item.parent = std::move(at);
            item.name = names[i];
            if (::fstatat(item.parent.get(), item.name.c_str(), &item.st, AT_SYMLINK_NOFOLLOW) != 0)
                return errno == ENOENT ? "" : "holds an item that cannot be read";
            item.exists = true;
            if (sharedAbove && !ours(item.st)) return "ends in a shared folder at another's item";
            if (!S_ISDIR(item.st.st_mode)) return "";
            item.folder = Fd(::openat(item.parent.get(), item.name.c_str(),
                                      O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            struct stat opened {};
            if (!item.folder.valid() || ::fstat(item.folder.get(), &opened) != 0 ||
                opened.st_ino != item.st.st_ino || opened.st_dev != item.st.st_dev)
                return "holds a folder that cannot be opened as the one checked";
            return "";
        }
        at = Fd(::openat(at.get(), names[i].c_str(), wayFlags));
    }
}

// True when the item `name` of the open folder `dir` is the folder `folder`.
bool isThatFolder(int dir, const std::string& name, int folder) {
    struct stat there {};
    struct stat held {};
    return ::fstatat(dir, name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 &&
           ::fstat(folder, &held) == 0 && there.st_ino == held.st_ino &&
           there.st_dev == held.st_dev;
}

// Why the replace mode may not put `source` (or a copy) in the place of
// `destination` (both absolute and normal), or "" when it may; both are
// opened into `src` and `dst`. Run as root it could otherwise replace or
// fill any path it is given, so it only ever replaces a bundle of this
// program by another one: the source must be one, and the destination one
// too, or missing; and nobody else may change either path while it works.
std::string refusalFor(const std::string& source, const std::string& destination, SettledItem& src,
                       SettledItem& dst) {
    static const char* bundle = "a bundle of this program (bin/wavenest and share/wavenest alone)";
    static const char* unsettled =
        " holds a link, a missing folder or a folder that others may change";
    // The source may lie in the folders of the user who asked (a bundle
    // in the home folder): it is worked on through what was opened here.
    std::string why = openSettled(source, src, askingUser());
    if (!why.empty() || !src.exists) return "the way to " + source + unsettled + " (" + why + ")";
    if (!src.folder.valid() || !platform::programBundleProblem(src.folder.get()).empty())
        return source + " is not " + bundle;
    why = openSettled(destination, dst, ::geteuid());
    if (!why.empty()) return "the way to " + destination + unsettled + " (" + why + ")";
    if (dst.exists &&
        (!dst.folder.valid() || !platform::programBundleProblem(dst.folder.get()).empty()))
        return destination + " is not " + bundle;
    return "";
}

std::string refusalFor(const std::string& source, const std::string& destination) {
    SettledItem src, dst;
    return refusalFor(source, destination, src, dst);
}

// A copy of the checked source folder at the destination, made by root
// and kept root's, without the bits the replace mode never leaves.
bool copyCheckedFolder(const SettledItem& src, const SettledItem& dst, const std::string& source,
                       const std::string& destination) {
    return copyInPlace(dst.parent.get(), dst.name, source, destination,
                       [&](int nest, std::string& why) {
                           return platform::copyFolderAt(src.folder.get(), nest, "item",
                                                         copyOptions(kReplaceModeClearedBits), why);
                       });
}

int replaceMove(const SettledItem& src, const SettledItem& dst, const std::string& source,
                const std::string& destination) {
    std::string backup = fs::path(backupPathForPath(destination)).filename().string();
    if (!dst.exists || existsAt(dst.parent.get(), backup)) return 2;
    replaceStep("checked");
    int folder = dst.parent.get();
    if (!renameAt(folder, dst.name, folder, backup)) return 3;
    auto putBack = [&] { return renameAt(folder, backup, folder, dst.name) ? 4 : 5; };
    if (renameAt(src.parent.get(), src.name, folder, dst.name)) {
        // Only root could have put another item at the source's name, but
        // only the checked one is ever installed.
        if (!isThatFolder(folder, dst.name, src.folder.get())) {
            platform::systemLogf("ERROR replace mode: %s is no longer the item checked",
                                 source.c_str());
            if (!renameAt(folder, dst.name, src.parent.get(), src.name)) return 5;
            return putBack();
        }
    } else if (errno != EXDEV || !copyCheckedFolder(src, dst, source, destination)) {
        return putBack();
    } else if (!isThatFolder(src.parent.get(), src.name, src.folder.get()) ||
               !platform::removeTreeAt(src.parent.get(), src.name)) {
        // The copy is complete: the move is done.
        platform::systemLogf("copied %s to %s, but could not remove it: %s", source.c_str(),
                             destination.c_str(), std::strerror(errno));
    }
    bool removed = platform::removeTreeAt(folder, backup);
    // The old owner throughout, given folder by folder from the top, so the
    // source's owner loses each one before what it holds is looked at.
    bool owned = platform::restampTreeAt(folder, dst.name, dst.st.st_uid, dst.st.st_gid,
                                         kReplaceModeClearedBits);
    return removed && owned ? 0 : 6;
}

int replaceCopy(const SettledItem& src, const SettledItem& dst, const std::string& source,
                const std::string& destination) {
    std::string backup = fs::path(backupPathForPath(destination)).filename().string();
    if (existsAt(dst.parent.get(), backup)) return 2;
    replaceStep("checked");
    int folder = dst.parent.get();
    // Whatever stands at the destination is kept aside until the copy is
    // complete, so a failed copy can be undone.
    if (dst.exists && !renameAt(folder, dst.name, folder, backup)) return 3;
    if (!copyCheckedFolder(src, dst, source, destination)) {
        if (!dst.exists) return 3;
        return renameAt(folder, backup, folder, dst.name) ? 4 : 5;
    }
    return !dst.exists || platform::removeTreeAt(folder, backup) ? 0 : 6;
}

bool runReplaceMode(const char* operation, const std::string& source,
                    const std::string& destination, std::string& reason) {
    return platform::runPrivileged(
        platform::executablePath(),
        {kReplacePathOption, operation, absolute(source), absolute(destination)}, reason);
}

}  // namespace

std::string backupPathForPath(const std::string& destination) {
    fs::path dst = fs::path(destination).lexically_normal();
    if (!dst.has_filename()) dst = dst.parent_path();
    fs::path backup = dst.parent_path() / dst.stem();
    backup += ".old";
    backup += dst.extension();
    return backup.string();
}

bool movePathWithAuthentication(const std::string& source, const std::string& destination) {
    if (!(isWritable(destination) && isWritable(parentOf(destination))))
        return movePathWithForcedAuthentication(source, destination);
    std::string dst = absolute(destination);
    auto trashed = platform::moveToTrash(dst);
    if (!trashed) platform::systemLogf("could not move %s to the Trash", dst.c_str());
    bool moved = moveItem(source, dst);
    if (!moved) {
        platform::systemLogf("could not move %s to %s", source.c_str(), dst.c_str());
        if (trashed && !platform::restoreFromTrash(*trashed, dst))
            platform::systemLogf("could not put %s back from the Trash (%s)", dst.c_str(),
                                 trashed->c_str());
    }
    return trashed && moved;
}

bool copyPathWithAuthentication(const std::string& source, const std::string& destination) {
    if (!isWritable(parentOf(destination)))
        return copyPathWithForcedAuthentication(source, destination);
    std::string dst = absolute(destination);
    std::string staging = stagingPathFor(dst);
    if (!copyItem(source, staging)) return false;
    std::optional<std::string> trashed;
    if (exists(dst)) {
        trashed = platform::moveToTrash(dst);
        if (!trashed) platform::systemLogf("could not move %s to the Trash", dst.c_str());
    }
    if (renameNoReplace(staging, dst)) return true;
    platform::systemLogf("could not put the copy of %s at %s", source.c_str(), dst.c_str());
    removeItem(staging);
    if (trashed) platform::restoreFromTrash(*trashed, dst);
    return false;
}

bool movePathWithForcedAuthentication(const std::string& source, const std::string& destination) {
    if (!exists(source) || exists(backupPathForPath(absolute(destination))) || !exists(destination))
        return false;
    std::string reason = refusalFor(absolute(source), absolute(destination));
    if (!reason.empty()) {
        platform::systemLogf("_movePathWithForcedAuthentication: %s", reason.c_str());
        return false;
    }
    if (runReplaceMode("move", source, destination, reason)) return true;
    platform::systemLogf("_movePathWithForcedAuthentication: %s", reason.c_str());
    return false;
}

bool copyPathWithForcedAuthentication(const std::string& source, const std::string& destination) {
    if (!exists(source) || exists(backupPathForPath(absolute(destination)))) {
        platform::systemLogf("_copyPathWithForcedAuthentication: stat failed");
        return false;
    }
    std::string reason = refusalFor(absolute(source), absolute(destination));
    if (!reason.empty()) {
        platform::systemLogf("_copyPathWithForcedAuthentication: %s", reason.c_str());
        return false;
    }
    if (runReplaceMode("copy", source, destination, reason)) return true;
    platform::systemLogf("_copyPathWithForcedAuthentication: %s", reason.c_str());
    return false;
}

int runReplacePathMode(const std::vector<std::string>& arguments) {
    if (arguments.size() != 3 || (arguments[0] != "move" && arguments[0] != "copy") ||
        !fs::path(arguments[1]).is_absolute() || !fs::path(arguments[2]).is_absolute()) {
        platform::systemLogf("ERROR replace mode: wants move|copy SOURCE DESTINATION");
        return 1;
    }
    std::string source = fs::path(arguments[1]).lexically_normal().string();
    std::string destination = fs::path(arguments[2]).lexically_normal().string();
    SettledItem src, dst;
    std::string refusal = refusalFor(source, destination, src, dst);
    if (!refusal.empty()) {
        platform::systemLogf("ERROR replace mode: refused: %s", refusal.c_str());
        return 2;
    }
    int status = arguments[0] == "move" ? replaceMove(src, dst, source, destination)
                                        : replaceCopy(src, dst, source, destination);
    if (status != 0)
        platform::systemLogf("ERROR replace mode: %s %s %s ended with status %d",
                             arguments[0].c_str(), source.c_str(), destination.c_str(), status);
    return status;
}

void setWritableCheckForTesting(std::function<bool(const std::string& path)> check) {
    std::lock_guard<std::mutex> lock(checkMutex);
    writableCheck = std::move(check);
}

void setReplaceStepHookForTesting(std::function<void(const std::string& step)> hook) {
    std::lock_guard<std::mutex> lock(checkMutex);
    replaceStepHook = std::move(hook);
}

}  // namespace QXFileManager
