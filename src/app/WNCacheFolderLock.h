// An exclusive lock on the application's database folder, held for the
// life of the process, so that a second instance does not wipe the live
// database files of a running one. The lock is an flock on a file beside
// the folder (the folder itself is removed and made again at launch).
#pragma once

#include <memory>
#include <string>

class WNCacheFolderLock {
  public:
    // Nothing, with a reason in *error, when another process holds the lock
    // or the lock file cannot be made.
    static std::unique_ptr<WNCacheFolderLock> acquire(const std::string& folder,
                                                      std::string* error);
    ~WNCacheFolderLock();
    WNCacheFolderLock(const WNCacheFolderLock&) = delete;
    WNCacheFolderLock& operator=(const WNCacheFolderLock&) = delete;

  private:
    explicit WNCacheFolderLock(int fd) : fd_(fd) {}
    int fd_;
};
