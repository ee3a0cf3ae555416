// Folders of this user's alone for temporary files. A temporary folder
// such as /tmp is shared by every user of the machine, and any of them may
// create a name there first: a folder of ours is used only when it really
// is ours, and another place of ours is taken when it is not. Any thread;
// nothing is kept between calls.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace platform {

// Makes `path` a folder of the effective user's alone (mode 0700). One that
// exists already is taken only when `mayExist`, and only when it is a
// folder (not a link) owned by this user; a wider mode is narrowed to 0700.
// False with the reason otherwise.
bool makePrivateFolder(const std::string& path, bool mayExist, std::string& why);

// This user's own folder named `name` for temporary files, made when
// missing: the first of
//   $TMPDIR/<name>                (/tmp without $TMPDIR; missing parents made)
//   $XDG_RUNTIME_DIR/<name>       (when set; the runtime folder is not made)
//   <cacheHome()>/wavenest/<name> (missing parents made)
// that makePrivateFolder accepts. A name that another user took first in a
// shared temporary folder, or a link or file in its place, therefore sends
// this user to the next place instead of failing. The place is chosen
// again at every call. None, with every place's reason in `why`, when no
// place will do.
std::optional<std::string> privateTemporaryFolder(const std::string& name, std::string& why);

// The places above for `name`, in that order, as they would be chosen now;
// nothing is made or checked.
std::vector<std::string> privateTemporaryFolderPlaces(const std::string& name);

// "<privateTemporaryFolder(name)>/<leaf>", made (0700) when missing; one
// that exists already is taken when `leafMayExist` and makePrivateFolder
// accepts it. None, with the log line "ERROR could not create tmp directory
// for downloads (should be <path>): <reason>", when it cannot be made.
std::optional<std::string> privateTemporarySubfolder(const std::string& name,
                                                     const std::string& leaf, bool leafMayExist);

}  // namespace platform
