// A machine's temporary folders in miniature, for tests of what another
// local user can do to them: "tmp" shared by every user (mode 01777, as
// /tmp), and this user's own "run" (0700, as $XDG_RUNTIME_DIR) and "cache",
// all inside a TempDir of the test. While the object lives, TMPDIR,
// XDG_RUNTIME_DIR and XDG_CACHE_HOME name them; their old values come back
// when it goes, and so does everything made in them.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/TestSupport.h"

namespace wntest {

// A user other than root for the tests that act as a second user
// ("nobody"; it need not exist in the password database).
constexpr uid_t kOtherUser = 65534;

// True when this process may act as another user (it runs as root).
bool canActAsOtherUser();

// Runs `action` in a forked child that has become `uid` (group `uid`, no
// supplementary groups), with a descriptor of `folder` opened before the
// change, so that the folders above it need not be open to that user. The
// child is a fork of a threaded process: `action` may only make
// async-signal-safe calls (mkdirat, symlinkat, openat...). True when the
// change of user worked and `action` returned true.
bool runAsUser(uid_t uid, const std::string& folder,
               const std::function<bool(int folderFd)>& action);

class TemporaryFolders {
  public:
    TemporaryFolders();
    ~TemporaryFolders();
    TemporaryFolders(const TemporaryFolders&) = delete;
    TemporaryFolders& operator=(const TemporaryFolders&) = delete;

    // The folder that holds the three.
    const std::string& root() const { return dir_.path(); }
    const std::string& tmp() const { return tmp_; }
    const std::string& run() const { return run_; }
    const std::string& cache() const { return cache_; }

    // Another user makes the folder `name` (mode 0700) in the shared "tmp"
    // first; true when it did.
    bool takeAsOtherUser(const std::string& name) const;

  private:
    TempDir dir_;
    std::string tmp_, run_, cache_;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace wntest
