// Whole trees of files and folders handled through descriptors: copied,
// given an owner, removed. No link is ever followed, and every folder is
// opened once and worked on through that descriptor, so an item renamed or
// swapped for a link while the work runs cannot lead it elsewhere. Any
// thread; the caller's thread blocks until the work is done.
#pragma once

#include <sys/types.h>

#include <string>

namespace platform {

struct TreeCopyOptions {
    // Links are copied as links (their targets as they are); otherwise a
    // link fails the copy.
    bool copyLinks = false;
    // The mode bits a copy keeps of its original's.
    mode_t keptModeBits = 07777;
    // Every copy is given this owner and group (which takes root).
    bool setOwner = false;
    uid_t uid = 0;
    gid_t gid = 0;
    // Every file and folder is synced once complete.
    bool sync = false;
};

// Copies the item `name` of the open folder `from` (a file, a folder with
// everything below it, or a link when the options let links be copied) to
// the new item `toName` in the open folder `to`. Anything else (a pipe, a
// device, a socket), a tree nested more than 64 folders deep, or a failure
// ends the copy: false with the reason, and whatever was made is left for
// the caller to remove. Files are made 0600 and folders 0700 and get their
// modes (and owner) once complete.
bool copyItemAt(int from, const std::string& name, int to, const std::string& toName,
                const TreeCopyOptions& options, std::string& reason);

// The same for the open folder `folder`, copied as the new folder `toName`
// in the open folder `to`.
bool copyFolderAt(int folder, int to, const std::string& toName, const TreeCopyOptions& options,
                  std::string& reason);

// Copies everything in the open folder `from` into the open folder `to`;
// `to` itself keeps its mode and owner.
bool copyFolderContents(int from, int to, const TreeCopyOptions& options, std::string& reason);

// Gives the item `name` of the open folder `dir`, and everything below it,
// the owner `uid` and group `gid`, links themselves included, and takes the
// mode bits `clearedBits` off every item but the links. A folder is given
// its owner before what is in it, so once it is given to root nobody else
// can change what it holds. False on the first failure, with errno set.
bool restampTreeAt(int dir, const std::string& name, uid_t uid, gid_t gid, mode_t clearedBits);

// Removes the item `name` of the open folder `dir` and everything below
// it. False when something could not be removed, with errno set.
bool removeTreeAt(int dir, const std::string& name);

}  // namespace platform
