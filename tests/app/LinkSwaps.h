// Making a path name another file than the one it named, in one rename (as
// a file manager, or someone swapping files under a running instance, does
// it).
#pragma once

#include <filesystem>
#include <string>

#include "support/TestSupport.h"

namespace wntest {

// Puts a symbolic link to `other` where `path` was (a file or a link).
inline void replaceByLink(const std::string& path, const std::string& other) {
    const std::string temporary = path + ".swap";
    std::filesystem::create_symlink(other, temporary);
    std::filesystem::rename(temporary, path);
}

// A music folder whose link.mp3 leads to a song elsewhere (the import
// follows links), with plain.mp3 and renamed.mp3 beside it, and a file
// elsewhere that is nobody's song.
struct LinkedMusic {
    std::string music, target, secret;

    LinkedMusic(const std::string& musicFolder, const std::string& elsewhere)
        : music(musicFolder), target(elsewhere + "/real.mp3"), secret(elsewhere + "/secret.txt") {
        std::filesystem::create_directories(music);
        std::filesystem::create_directories(elsewhere);
        writeFile(secret, "SECRET");
        writeFile(target, "LINKED SONG");
        writeFile(music + "/plain.mp3", "PLAIN SONG");
        writeFile(music + "/renamed.mp3", "RENAMED SONG");
        std::filesystem::create_symlink(target, music + "/link.mp3");
    }
    // The link's target becomes a link to the secret file (nothing in the
    // music folder's names changes), and renamed.mp3 is renamed over by
    // such a link.
    void swapInTheSecret() const {
        replaceByLink(target, secret);
        replaceByLink(music + "/renamed.mp3", secret);
    }
};

}  // namespace wntest
