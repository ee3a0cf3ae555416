// The desktop's Trash, laid out as file managers expect it: an item moved to
// the trash of its own filesystem, the home trash ($XDG_DATA_HOME/Trash)
// when it is on the home trash's filesystem, else $topdir/.Trash-$uid, with
// an info/<name>.trashinfo file (made first, exclusively) holding its
// original path and the deletion date. Any thread.
#pragma once

#include <optional>
#include <string>

namespace platform {

// Moves the file or folder at `path` (absolute) to the Trash. Its path in
// the Trash, or none when it could not be moved (it is then where it was
// and no info file is left).
std::optional<std::string> moveToTrash(const std::string& path);

// Puts an item that moveToTrash moved back at `originalPath` (never over
// something there) and removes its info file. False when it could not.
bool restoreFromTrash(const std::string& trashedPath, const std::string& originalPath);

}  // namespace platform
