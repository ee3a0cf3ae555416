/*
 * Finds or makes a folder that belongs to the effective user alone, trying a list of places until
 * one passes. places() builds the list, privateTemporaryFolder() walks it, and makePrivateFolder()
 * makes and checks each folder; a subfolder goes through the same check under the folder found.
 * Reasons for failure collect in a string passed along.
 */
#include "platform/PrivateFolder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include "platform/Paths.h"
#include "platform/SystemLog.h"

namespace platform {

// The result is read from why at the end, so why must be empty on entry, or a good folder counts
// as failed.
bool makePrivateFolder(const std::string& path, bool mayExist, std::string& why) {
    if (::mkdir(path.c_str(), 0700) != 0 && !(errno == EEXIST && mayExist)) {
        why = path + ": " + std::strerror(errno);
        return false;
    }
    // Checked through the opened folder itself, never through a link.
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st {};
    // The owner is checked before the mode is touched. The mode must be exactly 0700, so 0755 is
    // narrowed, and bits inherited from the parent or taken away by the umask are put right too.
    if (fd < 0 || ::fstat(fd, &st) != 0) {
        why = path + " is not a folder: " + std::strerror(errno);
    } else if (st.st_uid != ::geteuid()) {
        why = path + " belongs to user " + std::to_string(st.st_uid);
    } else if ((st.st_mode & 07777) != 0700 && ::fchmod(fd, 0700) != 0) {
        why = path + ": " + std::strerror(errno);
    }
    if (fd >= 0) ::close(fd);
    return why.empty();
}

namespace {

struct Place {
    std::string parent;
    std::string path;  // <parent>/<name>
    bool makeParent;
};

std::vector<Place> places(const std::string& name) {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    const Place candidates[] = {
        {temporaryDirectory(), "", true},
        // Relative values are ignored, as for every XDG variable.
        {runtime && *runtime == '/' ? runtime : "", "", false},
        {joinPath(cacheHome(), "wavenest"), "", true},
    };
    std::vector<Place> out;
    for (const auto& place : candidates) {
        if (place.parent.empty()) continue;
        out.push_back(place);
        // Works on the text alone, without looking at links: "/tmp//a/../b" becomes "/tmp/b".
        out.back().path =
            std::filesystem::path(joinPath(place.parent, name)).lexically_normal().string();
    }
    return out;
}

}  // namespace

std::optional<std::string> privateTemporaryFolder(const std::string& name, std::string& why) {
    why.clear();
    for (const auto& place : places(name)) {
        std::string reason;
        if (place.makeParent && !createDirectories(place.parent, 0700)) {
            reason = "cannot make " + place.parent + ": " + std::strerror(errno);
        } else if (makePrivateFolder(place.path, true, reason)) {
            // Drops the reasons of places that failed earlier; privateTemporarySubfolder() passes
            // the same string on to makePrivateFolder(), which needs it empty.
            why.clear();
            return place.path;
        }
        why += (why.empty() ? "" : "; ") + reason;
    }
    return std::nullopt;
}

std::vector<std::string> privateTemporaryFolderPlaces(const std::string& name) {
    std::vector<std::string> out;
    for (const auto& place : places(name)) out.push_back(place.path);
    return out;
}

std::optional<std::string> privateTemporarySubfolder(const std::string& name,
                                                     const std::string& leaf, bool leafMayExist) {
    std::string why;
    auto parent = privateTemporaryFolder(name, why);
    // Without a parent this path serves the log line only, as the test below then fails before
    // anything is made.
    std::string path = joinPath(parent.value_or(joinPath(temporaryDirectory(), name)), leaf);
    if (parent && makePrivateFolder(path, leafMayExist, why)) return path;
    systemLogf("ERROR could not create tmp directory for downloads (should be %s): %s",
               path.c_str(), why.c_str());
    return std::nullopt;
}

}  // namespace platform
