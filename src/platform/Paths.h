// Where things live on Linux: the user's folders (XDG base directories),
// the program's bundled resources and the temporary folder.
#pragma once

#include <cstddef>
#include <string>

namespace platform {

std::string homeDirectory();       // $HOME, else the password entry
std::string configHome();          // $XDG_CONFIG_HOME or ~/.config
std::string cacheHome();           // $XDG_CACHE_HOME or ~/.cache
std::string dataHome();            // $XDG_DATA_HOME or ~/.local/share
std::string temporaryDirectory();  // $TMPDIR or /tmp
std::string executablePath();      // /proc/self/exe, read once

// The folder of bundled resources: $WAVENEST_RESOURCES when set, else
// "../share/wavenest/resources" beside the executable when it exists, else
// the source tree's resources/ (a build that was not installed). The
// latter two are decided once, at the first call (start-up), and kept.
std::string resourcesDirectory();
std::string resourcePath(const std::string& name);

// "~" and "~/..." become the home folder; "~name" and "~name/..." the home
// folder of that user from the password database, when there is one.
// Anything else, an unknown user included, comes back as it is.
std::string expandingTildeInPath(const std::string& path);

// The login name of the effective user (password entry, else $USER, else
// "user") and this machine's host name (else "localhost").
std::string loginName();
std::string hostName();

// Joins two path pieces with exactly one "/" between them.
std::string joinPath(const std::string& a, const std::string& b);

// mkdir -p; true when the folder exists afterwards.
bool createDirectories(const std::string& path, unsigned mode = 0755);

// Writes all `size` bytes to `fd` (going on after interrupted and partial
// writes); false on the first failure, with errno set.
bool writeAll(int fd, const void* data, size_t size);

// Writes the file through a temporary file in the same folder, fsync and
// rename, so a reader sees the old or the new contents, never a mix.
bool writeFileAtomically(const std::string& path, const std::string& contents,
                         unsigned mode = 0644);

// Reads a whole file, refusing files larger than `maxBytes`.
bool readFile(const std::string& path, std::string& out, size_t maxBytes = 64u << 20);

}  // namespace platform
