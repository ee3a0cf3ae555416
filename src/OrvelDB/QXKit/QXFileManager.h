// File helpers (the file-manager extension group). Any thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace QXFileManager {

// mkdir -p with default permissions; true when the folder was created or
// already exists. No error is handed back.
bool createDirectoryRecursiveAtPath(const std::string& path);

// The kinds of search-path folder, in XDG terms.
enum class SearchPath {
    ApplicationSupport,  // $XDG_DATA_HOME, then each of $XDG_DATA_DIRS
    Caches,              // $XDG_CACHE_HOME
    Configuration,       // $XDG_CONFIG_HOME, then each of $XDG_CONFIG_DIRS
};

// Every folder of that kind, in the order of precedence (the user's
// first); only absolute entries of the XDG lists are taken.
std::vector<std::string> searchPathFolders(SearchPath kind);

// The first folder of that kind, joined with `fileName`, at which a file
// exists; nothing when there is none.
std::optional<std::string> pathToFile(const std::string& fileName, SearchPath kind);

// The per-process temporary folder "<folder>/<unique per-process string>",
// <folder> being this user's private temporary folder named by the first
// call (platform::privateTemporaryFolder; later names are ignored), chosen
// and created (0700, this user's own) at every call. Nothing, with the log
// line "ERROR could not create tmp directory for downloads (should be
// <path>): <reason>", when it cannot be created; the next call tries again.
// Thread-safe.
std::optional<std::string> temporaryDirectoryWithName(const std::string& name);

}  // namespace QXFileManager
