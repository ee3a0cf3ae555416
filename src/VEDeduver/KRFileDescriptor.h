// An owned file descriptor (closed when dropped) and the listing of an
// open folder, for the updater's work through descriptors (openat and
// friends, never following links). Any thread.
#pragma once

#include <string>
#include <vector>

class KRFileDescriptor {
  public:
    explicit KRFileDescriptor(int fd = -1) : fd_(fd) {}
    KRFileDescriptor(const KRFileDescriptor&) = delete;
    KRFileDescriptor& operator=(const KRFileDescriptor&) = delete;
    KRFileDescriptor(KRFileDescriptor&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    KRFileDescriptor& operator=(KRFileDescriptor&& other) noexcept;
    ~KRFileDescriptor();

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }

    // The names in the open folder `dirFd` (without "." and ".."); false
    // when it cannot be read.
    static bool listFolder(int dirFd, std::vector<std::string>& names);

    // Removes the entry `name` of the open folder `dirFd`, a folder with
    // everything in it, never following a link (a link is removed itself)
    // and never entering a folder of another file system or deeper than
    // 256 levels (such a folder stays, and so do the folders that hold
    // it). False when anything of it stayed.
    static bool removeAt(int dirFd, const std::string& name);

  private:
    int fd_;
};
