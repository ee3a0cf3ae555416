// Putting a file or folder (in practice the application's bundle) in the
// place of another one, also where the user may not write (the file-manager
// security group). Where the user may write, the old item goes to the
// Trash and the new one is moved or copied in; otherwise this program's
// replace mode does the work as root, started through pkexec with the paths
// as arguments (platform/PrivilegedRun.h), never through a shell.
//
// The backup path of a destination is the destination without its
// extension, ".old", and the extension again (/opt/Player.app gives
// /opt/Player.old.app); an existing backup blocks the privileged
// operations before anything is asked.
//
// Every operation blocks the calling thread (the privileged ones until the
// user has answered and the replace mode has ended) and answers false on
// any failure; nothing throws.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace QXFileManager {

std::string backupPathForPath(const std::string& destination);

// True when the source now stands at the destination (both must exist);
// the source is gone. Unprivileged: the destination to the Trash, then the
// source moved in (the old item is put back when the move fails); the
// result is true only when both succeeded. Across filesystems the source
// is copied and then removed; a source that cannot be removed after its
// complete copy is logged and left, and the move counts as done.
bool movePathWithAuthentication(const std::string& source, const std::string& destination);
// True when a copy of the source now stands at the destination. When the
// destination's folder is writable: the copy is made beside it first, then
// the old item goes to the Trash and the copy takes its place; a failed
// copy leaves the destination untouched. No copy carries the set-user-ID
// and set-group-ID bits over; other modes are kept.
bool copyPathWithAuthentication(const std::string& source, const std::string& destination);

// The privileged operations replace only a bundle of this program by
// another one (a folder holding bin/wavenest and share/wavenest alone, as
// `cmake --install` lays it out); a source or destination of another kind
// is refused with a log line before anything is asked, and again by the
// replace mode. What the replace mode puts in place keeps no set-user-ID,
// set-group-ID, group-write or other-write bit.
//
// The privileged move: source and destination must exist and the backup
// must not (else false without a log line); as root the destination goes
// to the backup path, the source takes its place, the backup is removed
// and the destination given the old owner and group, recursively (links
// are not followed). A failed step puts the old destination back.
bool movePathWithForcedAuthentication(const std::string& source, const std::string& destination);
// The privileged copy: the source must exist and the backup must not (else
// "_copyPathWithForcedAuthentication: stat failed" is logged); as root an
// existing destination goes to the backup path, the source is copied in
// (links kept, modes as said above), and the backup is removed. The copy
// is root's.
bool copyPathWithForcedAuthentication(const std::string& source, const std::string& destination);

// The replace mode of the program: `wavenest --replace-path move|copy
// SOURCE DESTINATION` (absolute paths), which the privileged operations run
// as root. It checks the preconditions again: the source a bundle of this
// program, the destination one too or (for a copy) missing, and no folder
// on the way to either a link or changeable by anyone but root and the
// user running it (a sticky folder such as /tmp may be shared when the next
// item on the way is root's or that user's). Both are opened once, one
// folder at a time without following a link, and the work is done through
// those descriptors: on the very items checked, whatever happens to the
// paths meanwhile. Its exit status:
// 0 done, 1 bad arguments, 2 a precondition failed, 3 nothing was changed,
// 4 failed and the old destination was put back, 5 failed and the old
// destination is at the backup path, 6 replaced but the backup could not
// be removed or the owner or modes not set. Never 126 or 127, which pkexec
// uses.
inline constexpr const char* kReplacePathOption = "--replace-path";
int runReplacePathMode(const std::vector<std::string>& arguments);

// Tests: stands in for the check whether this user may write a path
// (as root every path is writable); an empty check restores access(2).
void setWritableCheckForTesting(std::function<bool(const std::string& path)> check);
// Tests: called by the replace mode with "checked" once both items are
// checked, before anything is changed; an empty hook removes it.
void setReplaceStepHookForTesting(std::function<void(const std::string& step)> hook);

}  // namespace QXFileManager
