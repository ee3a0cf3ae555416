// One frame of an ID3 tag: identifier, human-readable title, header and
// payload, with the picture and text decoders.
//
// Frames are built whole by `ID3Tag` (or `frameWithData` for ID3v1 fields)
// and never changed afterwards, so they may be read from any thread. The
// frame-title tables are bundle resources loaded on first use under a lock.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/BitmapImage.h"

class ID3Tag;

class ID3Frame {
  public:
    // Reads the frame that starts at `offset` of `body`, the tag's bytes
    // after its 10-byte header (unsynchronisation already undone for
    // versions 2 and 3). On success `offset` moves past the frame. Nothing
    // when the header is short or foreign, or when the payload reaches past
    // the end of `body`.
    static std::shared_ptr<ID3Frame> frameWithBytes(std::string_view body, size_t& offset,
                                                    const ID3Tag& tag);

    // A frame with the given bytes and title and the tag's version (ID3v1 fields).
    static std::shared_ptr<ID3Frame> frameWithData(std::string data, std::string title,
                                                   const ID3Tag& tag);

    // The picture of a "PIC" (version 2) or "APIC" (versions 3, 4) frame:
    // the bytes after the description when they begin as a JPEG or a PNG.
    // Nothing for every other frame, for a description without terminator,
    // and for payloads that could not be decoded (compressed, encrypted).
    std::optional<std::string> imageData() const;
    // The picture as an image; nothing (with a log line) when it is not one.
    std::optional<platform::BitmapImage> image() const;
    // Text frames ("T..."), as UTF-8; ID3v1 fields up to the first zero
    // byte without trailing spaces. Nothing for other frames.
    std::optional<std::string> stringValue() const;

    // From "id3v22frames" (version 2) or "id3v23frames" (versions 3, 4).
    static std::optional<std::string> titleForIdentifier(const std::string& identifier,
                                                         int64_t version);

    std::string description() const;

    int64_t version() const { return version_; }
    int64_t size() const { return size_; }
    const std::string& identifier() const { return identifier_; }
    const std::string& title() const { return title_; }
    const std::string& header() const { return header_; }
    // The payload after the header, with the frame's unsynchronisation,
    // grouping byte and data-length field removed.
    const std::string& data() const { return data_; }
    // False for a compressed or encrypted payload, which `data` holds as stored.
    bool isDecodable() const { return decodable_; }

  private:
    ID3Frame() = default;

    int64_t version_ = 0;
    int64_t size_ = 0;
    std::string identifier_;
    std::string title_;
    std::string header_;
    std::string data_;
    bool decodable_ = true;
};
