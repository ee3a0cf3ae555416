/*
 * Finds files along the XDG search folders and gives the process its own temporary folder. A
 * lookup lists the folders of one kind, the user's first, and returns the first place where the
 * name exists. The temporary folder's name parts are fixed by the first call and shared by all
 * threads, while the folder itself is requested again on each call.
 */
#include "OrvelDB/QXKit/QXFileManager.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <sstream>
#include <vector>

#include "OrvelDB/QXKit/QXString.h"
#include "platform/Paths.h"
#include "platform/PrivateFolder.h"

namespace QXFileManager {

namespace {
std::vector<std::string> splitColon(const char* value, const char* fallback) {
    // A variable set to empty text counts as unset and takes the fallback.
    std::string text = value && *value ? value : fallback;
    std::vector<std::string> out;
    std::stringstream ss(text);
    std::string piece;
    while (std::getline(ss, piece, ':')) {
        // Relative and empty entries are dropped: "/a::b:/c" gives /a and /c.
        if (!piece.empty() && piece.front() == '/') out.push_back(piece);
    }
    return out;
}

}  // namespace

std::vector<std::string> searchPathFolders(SearchPath kind) {
    std::vector<std::string> out;
    switch (kind) {
        case SearchPath::ApplicationSupport:
            out.push_back(platform::dataHome());
            for (auto& d : splitColon(std::getenv("XDG_DATA_DIRS"), "/usr/local/share:/usr/share"))
                out.push_back(d);
            break;
        case SearchPath::Caches:
            out.push_back(platform::cacheHome());
            break;
        case SearchPath::Configuration:
            out.push_back(platform::configHome());
            for (auto& d : splitColon(std::getenv("XDG_CONFIG_DIRS"), "/etc/xdg")) out.push_back(d);
            break;
    }
    return out;
}

bool createDirectoryRecursiveAtPath(const std::string& path) {
    return platform::createDirectories(path, 0755);
}

std::optional<std::string> pathToFile(const std::string& fileName, SearchPath kind) {
    for (const auto& dir : searchPathFolders(kind)) {
        std::string candidate = platform::joinPath(dir, fileName);
        struct stat st {};
        // stat follows links and accepts any kind of item, so a folder matches too and a dangling
        // link is passed over.
        if (stat(candidate.c_str(), &st) == 0) return candidate;
    }
    return std::nullopt;
}

std::optional<std::string> temporaryDirectoryWithName(const std::string& name) {
    static std::once_flag once;
    static std::string folderName, unique;
    // Other threads wait here until both strings are set; afterwards they are only read, so no
    // lock is needed.
    std::call_once(once, [&name] {
        folderName = name;
        unique = QXString::UUID() + "-" + std::to_string(getpid());
    });
    // The folder it goes in is chosen at every call: another user may have
    // taken its name in the shared temporary folder since.
    return platform::privateTemporarySubfolder(folderName, unique, true);
}

}  // namespace QXFileManager
