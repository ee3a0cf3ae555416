// The ID3 tag of an MP3 file: the ID3v2 tag at the start of the file
// (major versions 2, 3 and 4) as a list of frames, or the 128-byte ID3v1
// trailer at its end.
//
// The reader opens regular files only and reads only the tag: never more
// than the file, the tag header or a frame header says is there (and at
// most 64 MiB). A tag is built whole by its reader and never changed
// afterwards, so it may be read from any thread. Files without a tag, or
// unreadable ones, give nullptr; only the failures named in the .cpp are
// logged (system log).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "QXMediaKit/ID3/ID3Frame.h"
#include "platform/BitmapImage.h"

class ID3Tag {
  public:
    static constexpr size_t kMaxTagBytes = 64u << 20;

    // The ID3v2 tag of the file, or nullptr.
    static std::shared_ptr<ID3Tag> tagForFileAtPath(const std::string& path);
    // The ID3v1 trailer of the file (version 0), or nullptr.
    static std::shared_ptr<ID3Tag> tagVersion1ForFileAtPath(const std::string& path);

    // The 28-bit value of four synchsafe bytes.
    static uint32_t valueFromSynchsafeIntegerAtAddress(const unsigned char* bytes);
    // Removes the zero byte that unsynchronisation put after every 0xFF.
    static std::string undoUnsynchronisation(std::string_view bytes);

    // The first frame, in file order, with that title.
    std::shared_ptr<ID3Frame> frameForFrameTitle(const std::string& title) const;
    std::optional<std::string> imageDataFromFrameTitle(const std::string& title) const;
    std::optional<platform::BitmapImage> imageValueFromFrameTitle(const std::string& title) const;
    std::optional<std::string> stringValueForFrameTitle(const std::string& title) const;

    // Versions 2-4: the text of the frame titled "Genre"; version 0: the
    // name of the genre number in the "Genre" field.
    std::optional<std::string> genre() const;
    std::vector<std::shared_ptr<ID3Frame>> framesWithText() const;

    // The resource "id3v1genres", loaded once. Throws std::logic_error
    // "Couldn't load genre list" when the resource cannot be read.
    static std::vector<std::string> id3v1genreList();
    static std::optional<std::string> genreForIdentifier(int identifier);

    std::string description() const;

    int64_t version() const { return version_; }
    int64_t subversion() const { return subversion_; }
    bool usesUnsynchronisation() const { return usesUnsynchronisation_; }
    bool hasExtendedHeader() const { return hasExtendedHeader_; }
    // File offset at which the tag ends: 10 plus the size in the header.
    int64_t size() const { return size_; }
    int64_t extendedHeaderSize() const { return extendedHeaderSize_; }
    const std::vector<std::shared_ptr<ID3Frame>>& frames() const { return frames_; }
    void setFrames(std::vector<std::shared_ptr<ID3Frame>> frames) { frames_ = std::move(frames); }

  private:
    ID3Tag() = default;
    bool initWithFile(const std::string& path);
    bool initWithFileVersion1(const std::string& path);
    void readFrames(std::string body);

    int64_t version_ = 0;
    int64_t subversion_ = 0;
    bool usesUnsynchronisation_ = false;
    bool hasExtendedHeader_ = false;
    int64_t size_ = 0;
    int64_t extendedHeaderSize_ = 0;
    std::vector<std::shared_ptr<ID3Frame>> frames_;
};
