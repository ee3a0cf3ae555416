#include "platform/Trash.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <ctime>
#include <filesystem>

#include "platform/FileDescriptor.h"
#include "platform/Paths.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

// The Path= value: the path with every byte but unreserved characters and
// "/" percent-escaped.
std::string escapedPath(const std::string& path) {
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : path) {
        if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += digits[c >> 4];
            out += digits[c & 15];
        }
    }
    return out;
}

std::string deletionDate() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
    return text;
}

// A trash folder and its files/ and info/, open: everything is made
// through these descriptors, so nothing put in their place later can lead
// it elsewhere.
struct TrashFolder {
    std::string path;
    FileDescriptor files, info;
};

// The folder `name` in the open folder `dir`, made when missing; none when
// it is a link, no folder or someone else's.
FileDescriptor ownFolderAt(int dir, const char* name) {
    if (dir < 0 || (::mkdirat(dir, name, 0700) != 0 && errno != EEXIST)) return FileDescriptor();
    FileDescriptor folder(::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!folder.valid() || ::fstat(folder.get(), &st) != 0 || st.st_uid != ::geteuid())
        return FileDescriptor();
    return folder;
}

// A trash folder with files/ and info/, made when missing. A trash folder,
// files/ or info/ that is a link or someone else's is not used, and
// nothing is made in it.
std::optional<TrashFolder> prepareTrash(const std::string& trash) {
    if (!createDirectories(trash, 0700)) return std::nullopt;
    fs::path path(trash);
    FileDescriptor parent(::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    FileDescriptor top = ownFolderAt(parent.get(), path.filename().c_str());
    TrashFolder folder{trash, ownFolderAt(top.get(), "files"), ownFolderAt(top.get(), "info")};
    if (!top.valid() || !folder.files.valid() || !folder.info.valid()) return std::nullopt;
    return folder;
}

// The trash folder for an item on the device `device` whose parent folder
// is `parent`.
std::optional<TrashFolder> trashFor(dev_t device, const std::string& parent) {
    auto home = prepareTrash(dataHome() + "/Trash");
    struct stat st {};
    if (home && ::fstat(home->files.get(), &st) == 0 && st.st_dev == device) return home;
    // The top folder of the item's filesystem.
    fs::path top(parent);
    while (top.has_parent_path() && top.parent_path() != top) {
        struct stat up {};
        if (::stat(top.parent_path().c_str(), &up) != 0 || up.st_dev != device) break;
        top = top.parent_path();
    }
    return prepareTrash((top / (".Trash-" + std::to_string(::geteuid()))).string());
}

}  // namespace

std::optional<std::string> moveToTrash(const std::string& path) {
    fs::path item = fs::path(path).lexically_normal();
    if (!item.is_absolute() || item.filename().empty()) return std::nullopt;
    struct stat st {};
    if (::lstat(item.c_str(), &st) != 0) return std::nullopt;
    auto trash = trashFor(st.st_dev, item.parent_path().string());
    if (!trash) return std::nullopt;
    std::string base = item.filename().string();
    std::string info = "[Trash Info]\nPath=" + escapedPath(item.string()) +
                       "\nDeletionDate=" + deletionDate() + "\n";
    for (int n = 1; n < 10000; ++n) {
        std::string name = n == 1 ? base : base + "." + std::to_string(n);
        std::string infoName = name + ".trashinfo";
        int fd = ::openat(trash->info.get(), infoName.c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            return std::nullopt;
        }
        bool written = writeAll(fd, info.data(), info.size());
        written = ::close(fd) == 0 && written;
        if (written && ::renameat2(AT_FDCWD, item.c_str(), trash->files.get(), name.c_str(),
                                   RENAME_NOREPLACE) == 0)
            return trash->path + "/files/" + name;
        int error = errno;
        ::unlinkat(trash->info.get(), infoName.c_str(), 0);
        if (written && error == EEXIST) continue;
        return std::nullopt;
    }
    return std::nullopt;
}

bool restoreFromTrash(const std::string& trashedPath, const std::string& originalPath) {
    if (::renameat2(AT_FDCWD, trashedPath.c_str(), AT_FDCWD, originalPath.c_str(),
                    RENAME_NOREPLACE) != 0)
        return false;
    fs::path trashed(trashedPath);
    fs::path info =
        trashed.parent_path().parent_path() / "info" / (trashed.filename().string() + ".trashinfo");
    ::unlink(info.c_str());
    return true;
}

}  // namespace platform
