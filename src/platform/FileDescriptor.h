// An owned file descriptor (closed when dropped) and the listing of an
// open folder, for work through descriptors (openat and friends, never
// following links). Any thread.
#pragma once

#include <string>
#include <vector>

namespace platform {

class FileDescriptor {
  public:
    explicit FileDescriptor(int fd = -1) : fd_(fd) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    FileDescriptor& operator=(FileDescriptor&& other) noexcept;
    ~FileDescriptor();

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }

    // The names in the open folder `dirFd` (without "." and ".."); false
    // when it cannot be read.
    static bool listFolder(int dirFd, std::vector<std::string>& names);

  private:
    int fd_;
};

}  // namespace platform
