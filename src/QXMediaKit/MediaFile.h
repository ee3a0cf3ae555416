// A read-only handle on a media file for the tag readers: opens regular
// files only (a FIFO, device or folder is refused without blocking), knows
// the file's size, and reads at explicit offsets. Closes on destruction.
// One owner; not shared between threads.
#pragma once

#include <cstdint>
#include <string>

class MediaFile {
  public:
    enum class OpenResult { Ok, CannotOpen, NotRegular };

    MediaFile() = default;
    ~MediaFile();
    MediaFile(const MediaFile&) = delete;
    MediaFile& operator=(const MediaFile&) = delete;

    OpenResult open(const std::string& path);
    uint64_t size() const { return size_; }

    // Reads up to `length` bytes at `offset` into `out`; the bytes that
    // came (fewer at the end of the file, none on an error).
    size_t readAt(uint64_t offset, size_t length, std::string& out) const;

  private:
    int fd_ = -1;
    uint64_t size_ = 0;
};
