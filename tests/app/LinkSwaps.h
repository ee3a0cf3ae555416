// Making a path name another file than the one it named, in one rename (as
// a file manager, or someone swapping files under a running instance, does
// it).
#pragma once

#include <filesystem>
#include <string>

namespace wntest {

// Puts a symbolic link to `other` where `path` was (a file or a link).
inline void replaceByLink(const std::string& path, const std::string& other) {
    const std::string temporary = path + ".swap";
    std::filesystem::create_symlink(other, temporary);
    std::filesystem::rename(temporary, path);
}

}  // namespace wntest
