/*
 * Copies, restamps and removes folder trees relative to open folder descriptors, so that a path
 * swapped for a link midway is not followed. Copying recurses from item to folder to contents and
 * back, giving each folder its final owner and mode only after its entries are in. Restamping pins
 * each entry with a path descriptor before changing it, and removal empties a folder before
 * deleting it. Work stops at the first failure and what was done so far stays. Copies explain
 * themselves in a reason text, the other two through errno.
 */
#include "platform/FileTree.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/FileDescriptor.h"
#include "platform/Paths.h"

namespace platform {
namespace {

// Bounds the recursion, and with it the stack and the open descriptors. The starting level is 0,
// so a folder at depth 64 is still handled and one at 65 is refused.
constexpr int kMaxDepth = 64;

// Call it straight after the failed call, before anything else can change errno.
std::string errnoText(const std::string& what) { return what + ": " + std::strerror(errno); }

// Fails for a link or a plain file, so the result, when valid, is a real folder in dir.
FileDescriptor openFolderIn(int dir, const std::string& name) {
    return FileDescriptor(
        ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// Owner, mode and sync of a complete copy, through its descriptor.
bool finish(int fd, mode_t mode, const TreeCopyOptions& options) {
    // The owner goes first because changing it can clear the set-user-ID and set-group-ID bits.
    // The sync goes last so that it covers both changes.
    return (!options.setOwner || ::fchown(fd, options.uid, options.gid) == 0) &&
           ::fchmod(fd, mode & options.keptModeBits) == 0 && (!options.sync || ::fsync(fd) == 0);
}

// Copies content through two descriptors. An existing target is an error and is not overwritten.
bool copyFile(int from, const std::string& name, int to, const std::string& toName,
              const TreeCopyOptions& options, std::string& reason) {
    // Not blocking, so that a pipe put in the file's place cannot hold the
    // copy; what was opened is checked to be a file.
    FileDescriptor src(
        ::openat(from, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat st {};
    if (!src.valid() || ::fstat(src.get(), &st) != 0) {
        reason = errnoText("cannot read \"" + name + "\"");
        return false;
    }
    // The caller saw a regular file under this name, so another type here means it was replaced in
    // between.
    if (!S_ISREG(st.st_mode)) {
        reason = "\"" + name + "\" changed while it was copied";
        return false;
    }
    // Private to its owner until finish sets the mode, so nobody else can open a half-written
    // copy.
    FileDescriptor dst(
        ::openat(to, toName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!dst.valid()) {
        reason = errnoText("cannot create \"" + toName + "\"");
        return false;
    }
    std::vector<char> buffer(1 << 16);
    while (true) {
        ssize_t n = ::read(src.get(), buffer.data(), buffer.size());
        // A signal interrupted the read before any data came, so it is simply tried again.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            reason = errnoText("cannot read \"" + name + "\"");
            return false;
        }
        if (n == 0) break;
        if (!writeAll(dst.get(), buffer.data(), static_cast<size_t>(n))) {
            reason = errnoText("cannot write \"" + toName + "\"");
            return false;
        }
    }
    if (!finish(dst.get(), st.st_mode, options)) {
        reason = errnoText("cannot finish \"" + toName + "\"");
        return false;
    }
    return true;
}

bool copyLink(int from, const std::string& name, const struct stat& st, int to,
              const std::string& toName, const TreeCopyOptions& options, std::string& reason) {
    // One byte more than the size seen earlier, to notice a target that has grown: for 5 bytes the
    // buffer holds 6, and a result of 6 means the link changed and the text may be cut off.
    std::string target(static_cast<size_t>(st.st_size) + 1, '\0');
    ssize_t n = ::readlinkat(from, name.c_str(), target.data(), target.size());
    if (n < 0 || static_cast<size_t>(n) >= target.size()) {
        reason = n < 0 ? errnoText("cannot read the link \"" + name + "\"")
                       : "\"" + name + "\" changed while it was copied";
        return false;
    }
    target.resize(static_cast<size_t>(n));
    // The owner is set on the link itself, not on what it points to. A link gets no mode and no
    // sync.
    if (::symlinkat(target.c_str(), to, toName.c_str()) != 0 ||
        (options.setOwner &&
         ::fchownat(to, toName.c_str(), options.uid, options.gid, AT_SYMLINK_NOFOLLOW) != 0)) {
        reason = errnoText("cannot make the link \"" + toName + "\"");
        return false;
    }
    return true;
}

bool copyContents(int from, int to, const TreeCopyOptions& options, int depth, std::string& reason);

// Takes the source as an open descriptor, so the folder copied is the one the caller opened,
// whatever its name refers to now.
bool copyFolder(int folder, int to, const std::string& toName, const TreeCopyOptions& options,
                int depth, std::string& reason) {
    struct stat st {};
    if (depth > kMaxDepth) {
        reason = "\"" + toName + "\" is nested too deep";
        return false;
    }
    // Mode 0700 lets the copy be filled even when the source is read-only, such as 0555. An
    // existing target makes mkdirat fail, so trees are not merged here.
    if (::fstat(folder, &st) != 0 || ::mkdirat(to, toName.c_str(), 0700) != 0) {
        reason = errnoText("cannot create \"" + toName + "\"");
        return false;
    }
    FileDescriptor made = openFolderIn(to, toName);
    if (!made.valid()) {
        reason = errnoText("cannot open \"" + toName + "\"");
        return false;
    }
    if (!copyContents(folder, made.get(), options, depth + 1, reason)) return false;
    // Done after the contents, as the final mode may forbid adding entries.
    if (!finish(made.get(), st.st_mode, options)) {
        reason = errnoText("cannot finish \"" + toName + "\"");
        return false;
    }
    return true;
}

// Chooses by the type of the entry itself, links not followed. Pipes, sockets and devices are
// refused, and so are links unless copyLinks is set.
bool copyItem(int from, const std::string& name, int to, const std::string& toName,
              const TreeCopyOptions& options, int depth, std::string& reason) {
    struct stat st {};
    if (::fstatat(from, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        reason = errnoText("cannot read \"" + name + "\"");
        return false;
    }
    if (S_ISREG(st.st_mode)) return copyFile(from, name, to, toName, options, reason);
    if (S_ISLNK(st.st_mode) && options.copyLinks)
        return copyLink(from, name, st, to, toName, options, reason);
    if (!S_ISDIR(st.st_mode)) {
        reason = "\"" + name + "\" is neither a file nor a folder";
        return false;
    }
    FileDescriptor folder = openFolderIn(from, name);
    if (!folder.valid()) {
        reason = errnoText("cannot open \"" + name + "\"");
        return false;
    }
    return copyFolder(folder.get(), to, toName, options, depth, reason);
}

// Lists all names before copying any, then keeps each name in the target. The depth passes
// unchanged, since copyFolder has already counted this level.
bool copyContents(int from, int to, const TreeCopyOptions& options, int depth,
                  std::string& reason) {
    std::vector<std::string> names;
    if (!FileDescriptor::listFolder(from, names)) {
        reason = errnoText("cannot list a folder");
        return false;
    }
    for (const auto& name : names)
        if (!copyItem(from, name, to, name, options, depth, reason)) return false;
    return true;
}

bool restamp(int item, uid_t uid, gid_t gid, mode_t clearedBits, int depth);

// The entries of the open folder `folder`, each opened as a path (no link
// followed) and restamped through that descriptor.
bool restampContents(int folder, uid_t uid, gid_t gid, mode_t clearedBits, int depth) {
    std::vector<std::string> names;
    if (!FileDescriptor::listFolder(folder, names)) return false;
    for (const auto& name : names) {
        // O_PATH needs no read permission on the entry and does not really open it, so a pipe
        // cannot block here and a device is not touched.
        FileDescriptor item(::openat(folder, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        if (!item.valid() || !restamp(item.get(), uid, gid, clearedBits, depth)) return false;
    }
    return true;
}

// `item` is an O_PATH descriptor: whatever it names stays that item.
bool restamp(int item, uid_t uid, gid_t gid, mode_t clearedBits, int depth) {
    struct stat st {};
    if (::fstat(item, &st) != 0) return false;
    if (S_ISDIR(st.st_mode)) {
        if (depth > kMaxDepth) {
            // No system call failed here, so errno is set by hand for the caller.
            errno = ELOOP;
            return false;
        }
        // A path descriptor cannot be listed or given to fchmod; opening "." through it yields a
        // usable descriptor of the same folder.
        FileDescriptor folder(::openat(item, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        // The folder is restamped before its entries. The mode keeps its other bits: 0777 with 022
        // cleared becomes 0755.
        return folder.valid() && ::fchown(folder.get(), uid, gid) == 0 &&
               ::fchmod(folder.get(), st.st_mode & 07777 & ~clearedBits) == 0 &&
               restampContents(folder.get(), uid, gid, clearedBits, depth + 1);
    }
    // An empty path with AT_EMPTY_PATH means the descriptor's own item, which works for links as
    // well.
    if (::fchownat(item, "", uid, gid, AT_EMPTY_PATH) != 0) return false;
    // Links have no mode of their own to change, and chmod would follow one.
    if (S_ISLNK(st.st_mode) || (st.st_mode & clearedBits) == 0) return true;
    // fchmod does not take a path descriptor; its /proc name is that very
    // item, not a path that could be changed.
    std::string self = "/proc/self/fd/" + std::to_string(item);
    return ::chmod(self.c_str(), st.st_mode & 07777 & ~clearedBits) == 0;
}

// Something already gone counts as removed, also when it vanishes between the look and the
// removal. A link is deleted itself and its target left alone.
bool removeItem(int dir, const std::string& name, int depth) {
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
    if (!S_ISDIR(st.st_mode)) return ::unlinkat(dir, name.c_str(), 0) == 0 || errno == ENOENT;
    if (depth > kMaxDepth) {
        errno = ELOOP;
        return false;
    }
    FileDescriptor folder = openFolderIn(dir, name);
    std::vector<std::string> names;
    if (!folder.valid() || !FileDescriptor::listFolder(folder.get(), names)) return false;
    for (const auto& entry : names)
        if (!removeItem(folder.get(), entry, depth + 1)) return false;
    // Only an empty folder can be removed, so this fails if an entry was added after the listing.
    return ::unlinkat(dir, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT;
}

}  // namespace

bool copyItemAt(int from, const std::string& name, int to, const std::string& toName,
                const TreeCopyOptions& options, std::string& reason) {
    return copyItem(from, name, to, toName, options, 0, reason);
}

// For a source already held open; copyItemAt looks its source up by name instead.
bool copyFolderAt(int folder, int to, const std::string& toName, const TreeCopyOptions& options,
                  std::string& reason) {
    return copyFolder(folder, to, toName, options, 0, reason);
}

// The target folder must exist already, and its own owner and mode are left as they are.
bool copyFolderContents(int from, int to, const TreeCopyOptions& options, std::string& reason) {
    return copyContents(from, to, options, 0, reason);
}

// Unlike removal, this fails when the item is missing.
bool restampTreeAt(int dir, const std::string& name, uid_t uid, gid_t gid, mode_t clearedBits) {
    FileDescriptor item(::openat(dir, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    return item.valid() && restamp(item.get(), uid, gid, clearedBits, 0);
}

bool removeTreeAt(int dir, const std::string& name) { return removeItem(dir, name, 0); }

}  // namespace platform
