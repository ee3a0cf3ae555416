#include "OrvelDB/QXKit/QXFileManagerSecurity.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>

#include "OrvelDB/QXKit/QXString.h"
#include "platform/Paths.h"
#include "platform/PrivilegedRun.h"
#include "platform/SystemLog.h"
#include "platform/Trash.h"

namespace QXFileManager {
namespace {

namespace fs = std::filesystem;

std::mutex checkMutex;
std::function<bool(const std::string&)> writableCheck;  // guarded by checkMutex

bool isWritable(const std::string& path) {
    {
        std::lock_guard<std::mutex> lock(checkMutex);
        if (writableCheck) return writableCheck(path);
    }
    return ::access(path.c_str(), W_OK) == 0;
}

bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

std::string absolute(const std::string& path) {
    std::error_code ec;
    fs::path p = fs::absolute(path, ec);
    return (ec ? fs::path(path) : p).lexically_normal().string();
}

std::string parentOf(const std::string& path) {
    return fs::path(absolute(path)).parent_path().string();
}

// rename(2) that never replaces what is at `to`.
bool renameNoReplace(const std::string& from, const std::string& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return true;
    if (errno != EINVAL && errno != ENOSYS) return false;
    // A filesystem without the flag.
    if (exists(to)) {
        errno = EEXIST;
        return false;
    }
    return ::rename(from.c_str(), to.c_str()) == 0;
}

bool removeItem(const std::string& path) {
    std::error_code ec;
    fs::remove_all(path, ec);
    return !ec;
}

// A name beside `destination` that nothing uses.
std::string stagingPathFor(const std::string& destination) {
    fs::path dst(destination);
    return (dst.parent_path() / ("." + dst.filename().string() + ".copy-" + QXString::UUID()))
        .string();
}

// Takes the set-user-ID and set-group-ID bits off `path` and, for a
// folder, off everything below it (links are not followed). False on the
// first failure, with errno set.
bool clearSetIdBits(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return false;
    if (!S_ISLNK(st.st_mode) && (st.st_mode & (S_ISUID | S_ISGID)) != 0 &&
        ::chmod(path.c_str(), st.st_mode & 07777 & ~(S_ISUID | S_ISGID)) != 0)
        return false;
    if (!S_ISDIR(st.st_mode)) return true;
    std::error_code ec;
    for (auto it = fs::directory_iterator(path, ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
        if (!clearSetIdBits(it->path().string())) return false;
    }
    if (ec) errno = ec.value();
    return !ec;
}

// A copy of the file, link or folder `from` at `to` (which must not
// exist): modes kept but for the set-user-ID and set-group-ID bits, links
// copied as links. The copy is made in a private folder beside `to` and
// moved in whole, so neither a partial copy nor a set-ID file is ever seen
// at `to` (as root, a user's set-ID program would otherwise become root's
// for as long as the copy takes); a failed copy leaves nothing.
bool copyItem(const std::string& from, const std::string& to) {
    if (exists(to)) return false;
    std::string nest = stagingPathFor(to);
    if (::mkdir(nest.c_str(), 0700) != 0) {
        platform::systemLogf("could not copy %s: cannot create %s", from.c_str(), nest.c_str());
        return false;
    }
    std::string copy = nest + "/item";
    std::error_code ec;
    fs::copy(from, copy, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
    if (!ec && (!clearSetIdBits(copy) || !renameNoReplace(copy, to)))
        ec.assign(errno, std::generic_category());
    if (ec)
        platform::systemLogf("could not copy %s to %s: %s", from.c_str(), to.c_str(),
                             ec.message().c_str());
    removeItem(nest);
    return !ec;
}

// Moves `from` to `to` (which must not exist), copying across
// filesystems. Once a complete copy stands at `to` the move is done: a
// source that cannot be removed after it is logged and left, for a failure
// answered then would leave the caller believing the old item still in
// place (and the replace mode's backup in the way of the next run).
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

// Owner and group of everything below `path`, links themselves included
// but never followed.
bool chownTree(const std::string& path, uid_t uid, gid_t gid) {
    if (::lchown(path.c_str(), uid, gid) != 0) return false;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return false;
    if (!S_ISDIR(st.st_mode)) return true;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(path, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (::lchown(it->path().c_str(), uid, gid) != 0) return false;
    }
    return !ec;
}

bool isKind(const std::string& path, mode_t kind) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && (st.st_mode & S_IFMT) == kind;
}

// The names in `folder`; none when it cannot be listed.
std::optional<std::set<std::string>> namesIn(const std::string& folder) {
    std::set<std::string> names;
    std::error_code ec;
    for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator();
         it.increment(ec))
        names.insert(it->path().filename().string());
    if (ec) return std::nullopt;
    return names;
}

// True when `path` holds this program alone, as `cmake --install` lays it
// out: bin/wavenest, a file, and share/wavenest with resources/Info.plist;
// nothing else at its top, in bin or in share, and none of them a link.
bool isProgramBundle(const std::string& path) {
    using Names = std::set<std::string>;
    std::string resources = path + "/share/wavenest/resources";
    return isKind(path, S_IFDIR) && namesIn(path) == Names{"bin", "share"} &&
           isKind(path + "/bin", S_IFDIR) && namesIn(path + "/bin") == Names{"wavenest"} &&
           isKind(path + "/bin/wavenest", S_IFREG) && isKind(path + "/share", S_IFDIR) &&
           namesIn(path + "/share") == Names{"wavenest"} &&
           isKind(path + "/share/wavenest", S_IFDIR) && isKind(resources, S_IFDIR) &&
           isKind(resources + "/Info.plist", S_IFREG);
}

// True when nobody but root and the user running this can change which
// item `path` names while it is replaced: no link on the way, and every
// folder above it belongs to root or to this user and lets nobody else
// write, unless it is sticky (as /tmp is) and the next item on the way
// belongs to root or to this user. Otherwise a folder on the way could be
// swapped for a link after the checks, and the replacement land elsewhere.
bool isSettledPath(const fs::path& path) {
    uid_t me = ::geteuid();
    fs::path at;
    bool sharedAbove = false;
    for (const auto& part : path) {
        at /= part;
        struct stat st {};
        if (::lstat(at.c_str(), &st) != 0) return errno == ENOENT && at == path;
        bool ours = st.st_uid == 0 || st.st_uid == me;
        if (sharedAbove && !ours) return false;
        if (at == path) return true;
        if (!S_ISDIR(st.st_mode) || !ours) return false;
        sharedAbove = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
        if (sharedAbove && (st.st_mode & S_ISVTX) == 0) return false;
    }
    return false;
}

// Why the replace mode may not put `source` (or a copy) in the place of
// `destination` (both absolute and normal), or "" when it may. Run as root
// it could otherwise replace or fill any path it is given, so it only ever
// replaces a bundle of this program by another one: the source must be
// one, and the destination one too, or missing.
std::string refusalFor(const std::string& source, const std::string& destination) {
    static const char* bundle = "a bundle of this program (bin/wavenest and share/wavenest alone)";
    if (!isProgramBundle(source)) return source + " is not " + bundle;
    if (exists(destination) && !isProgramBundle(destination))
        return destination + " is not " + bundle;
    if (!isSettledPath(destination))
        return "the way to " + destination +
               " holds a link, a missing folder or a folder that others may change";
    return "";
}

int replaceMove(const std::string& source, const std::string& destination) {
    std::string backup = backupPathForPath(destination);
    struct stat dst {};
    if (!exists(source) || exists(backup) || ::lstat(destination.c_str(), &dst) != 0) return 2;
    if (!renameNoReplace(destination, backup)) return 3;
    if (!moveItem(source, destination)) {
        return renameNoReplace(backup, destination) ? 4 : 5;
    }
    bool removed = removeItem(backup);
    bool owned = chownTree(destination, dst.st_uid, dst.st_gid);
    return removed && owned ? 0 : 6;
}

int replaceCopy(const std::string& source, const std::string& destination) {
    std::string backup = backupPathForPath(destination);
    if (!exists(source) || exists(backup)) return 2;
    // Whatever stands at the destination is kept aside until the copy is
    // complete, so a failed copy can be undone.
    bool hadDestination = exists(destination);
    if (hadDestination && !renameNoReplace(destination, backup)) return 3;
    if (!copyItem(source, destination)) {
        if (!hadDestination) return 3;
        return renameNoReplace(backup, destination) ? 4 : 5;
    }
    return !hadDestination || removeItem(backup) ? 0 : 6;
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
    std::string refusal = refusalFor(source, destination);
    if (!refusal.empty()) {
        platform::systemLogf("ERROR replace mode: refused: %s", refusal.c_str());
        return 2;
    }
    int status = arguments[0] == "move" ? replaceMove(source, destination)
                                        : replaceCopy(source, destination);
    if (status != 0)
        platform::systemLogf("ERROR replace mode: %s %s %s ended with status %d",
                             arguments[0].c_str(), source.c_str(), destination.c_str(), status);
    return status;
}

void setWritableCheckForTesting(std::function<bool(const std::string& path)> check) {
    std::lock_guard<std::mutex> lock(checkMutex);
    writableCheck = std::move(check);
}

}  // namespace QXFileManager
