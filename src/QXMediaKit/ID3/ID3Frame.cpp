/*
 * Cuts one ID3 frame out of a tag's bytes and turns its payload into text or a picture on request.
 * frameWithBytes reads the header, checks the claimed size, strips per-frame extras and stores the
 * rest; the accessors later decode that stored copy and change nothing. The tag must already know
 * its version and flags, since they select the header layout and the decoding. Titles come from
 * two lookup tables shared by the process.
 */
#include "QXMediaKit/ID3/ID3Frame.h"

#include <mutex>
#include <nlohmann/json.hpp>

#include "OrvelDB/QXKit/QXUnicode.h"
#include "QXMediaKit/ID3/ID3Tag.h"
#include "QXMediaKit/ID3/ID3Text.h"
#include "platform/Paths.h"
#include "platform/Plist.h"
#include "platform/SystemLog.h"

namespace {

// A frame-title table: identifier -> {"name": title}. Loaded on first use;
// a failed load is tried again next time.
class FrameTable {
  public:
    explicit FrameTable(const char* resource) : resource_(resource) {}

    // The lock is held during loading too, so concurrent first callers wait for one load instead
    // of repeating it. An unknown identifier or an entry without a string name gives nothing.
    std::optional<std::string> title(const std::string& identifier) {
        std::lock_guard lock(mutex_);
        if (!table_) {
            auto loaded = platform::readPlistFile(platform::resourcePath(resource_), 1u << 20);
            if (!loaded || !loaded->is_object()) return std::nullopt;
            table_ = std::move(*loaded);
        }
        auto it = table_->find(identifier);
        if (it == table_->end() || !it->is_object()) return std::nullopt;
        auto name = it->find("name");
        if (name == it->end() || !name->is_string()) return std::nullopt;
        return name->get<std::string>();
    }

  private:
    const char* resource_;
    std::mutex mutex_;
    std::optional<nlohmann::json> table_;
};

// The function-local static is built on the first call, and the language makes that construction
// thread-safe.
FrameTable& v22Table() {
    static FrameTable table("id3v22frames.xml");
    return table;
}
FrameTable& v23Table() {
    static FrameTable table("id3v23frames.xml");
    return table;
}

// The cast keeps bytes from 0x80 up positive; with a signed char, 0xFF would never equal the
// literal 0xFF. The index is not checked, so callers test the length first.
unsigned byteAt(std::string_view d, size_t i) { return static_cast<unsigned char>(d[i]); }

bool isIdentifierChar(char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

}  // namespace

std::shared_ptr<ID3Frame> ID3Frame::frameWithBytes(std::string_view body, size_t& offset,
                                                   const ID3Tag& tag) {
    const int64_t version = tag.version();
    const size_t headerSize = version == 2 ? 6 : 10;
    const size_t idSize = version == 2 ? 3 : 4;
    // The first test keeps the subtraction from wrapping around when offset lies beyond the end.
    if (offset > body.size() || body.size() - offset < headerSize) return nullptr;
    std::string_view header = body.substr(offset, headerSize);
    // Zero padding fails this test, which is how the caller's loop learns that the frames are
    // over.
    for (size_t i = 0; i < idSize; ++i) {
        if (!isIdentifierChar(header[i])) return nullptr;
    }
    uint64_t size;
    const auto* h = reinterpret_cast<const unsigned char*>(header.data());
    if (version == 2) {
        size = (uint64_t(h[3]) << 16) | (uint64_t(h[4]) << 8) | h[5];
    } else if (version == 3) {
        size = (uint64_t(h[4]) << 24) | (uint64_t(h[5]) << 16) | (uint64_t(h[6]) << 8) | h[7];
    } else {
        // Seven bits per byte here: 00 00 02 01 means 257, while the version 3 formula would give
        // 513.
        size = ID3Tag::valueFromSynchsafeIntegerAtAddress(h + 4);
    }
    // A frame that claims more than the tag holds is cut off or corrupt:
    // its bytes would be shifted or partial, so it is not read.
    if (size > body.size() - offset - headerSize) return nullptr;

    // The constructor is private, so std::make_shared could not reach it.
    auto frame = std::shared_ptr<ID3Frame>(new ID3Frame());
    frame->version_ = version;
    frame->size_ = static_cast<int64_t>(size);
    frame->identifier_ = std::string(header.substr(0, idSize));
    frame->header_ = std::string(header);
    std::string_view payload = body.substr(offset + headerSize, size);
    // Moved only once the frame is accepted, and by at least the header size, so a caller looping
    // on offset always advances, even over an empty payload.
    offset += headerSize + size;

    if (version == 3) {
        unsigned flags = h[9];
        // The payload then stays as stored, group byte included, because nothing in it can be
        // interpreted.
        if (flags & 0x80 || flags & 0x40) {
            frame->decodable_ = false;  // compressed or encrypted
        } else if (flags & 0x20) {
            if (payload.empty()) {
                frame->decodable_ = false;
            } else {
                payload.remove_prefix(1);  // group identifier
            }
        }
    } else if (version == 4) {
        unsigned flags = h[9];
        // The extra fields precede the content and add up: flags 0x41 give a skip of 5 bytes.
        size_t skip = 0;
        if (flags & 0x40) skip += 1;                  // group identifier
        if (flags & 0x04) frame->decodable_ = false;  // encrypted
        if (flags & 0x01) skip += 4;                  // data length indicator
        if (flags & 0x08) frame->decodable_ = false;  // compressed
        if (frame->decodable_) {
            if (skip > payload.size()) {
                frame->decodable_ = false;
            } else {
                payload.remove_prefix(skip);
            }
        }
        // The prefix is removed before the stuffed zeros are, and the result is a new string, so
        // this path stores it and returns early.
        if (frame->decodable_ && (flags & 0x02 || tag.usesUnsynchronisation())) {
            frame->data_ = ID3Tag::undoUnsynchronisation(payload);
            frame->title_ = titleForIdentifier(frame->identifier_, version).value_or(std::string());
            return frame;
        }
    }

    if (version == 2 && frame->identifier_[0] == 'T' && !payload.empty()) {
        // Keep the text up to its terminator: some writers leave bytes after it.
        auto len = ID3Text::terminatedLength(payload.substr(1), byteAt(payload, 0));
        if (len) {
            // The length includes the terminator, two bytes wide for encodings 1 and 2. For 00 'A'
            // 'B' 00 'x' it is 3, so 1 + 3 - 1 keeps the encoding byte and "AB".
            size_t terminator = byteAt(payload, 0) == 1 || byteAt(payload, 0) == 2 ? 2 : 1;
            payload = payload.substr(0, 1 + *len - terminator);
        }
    }
    frame->data_ = std::string(payload);
    frame->title_ = titleForIdentifier(frame->identifier_, version).value_or(std::string());
    return frame;
}

// Identifier and header stay empty, and decodable_ keeps its default of true. The size is taken
// before data is moved from, as the moved string no longer has a dependable length.
std::shared_ptr<ID3Frame> ID3Frame::frameWithData(std::string data, std::string title,
                                                  const ID3Tag& tag) {
    auto frame = std::shared_ptr<ID3Frame>(new ID3Frame());
    frame->version_ = tag.version();
    frame->size_ = static_cast<int64_t>(data.size());
    frame->data_ = std::move(data);
    frame->title_ = std::move(title);
    return frame;
}

std::optional<std::string> ID3Frame::imageData() const {
    bool picture = (version_ == 2 && identifier_ == "PIC") ||
                   ((version_ == 3 || version_ == 4) && identifier_ == "APIC");
    if (!picture || !decodable_ || data_.empty()) return std::nullopt;
    std::string_view d = data_;
    unsigned encoding = byteAt(d, 0);
    size_t at;
    if (version_ == 2) {
        // One byte, three bytes and one byte.
        at = 5;  // encoding, image format, picture type
    } else {
        size_t mimeEnd = d.find('\0', 1);
        if (mimeEnd == std::string_view::npos) return std::nullopt;
        // With 00 "image/png" 00 03 the zero is at index 10, so the description starts at 12.
        at = mimeEnd + 2;  // the zero byte, then the picture type
    }
    // A payload ending right at the zero byte puts this position one past the end, where substr
    // would throw.
    if (at > d.size()) return std::nullopt;
    auto descriptionLength = ID3Text::terminatedLength(d.substr(at), encoding);
    if (!descriptionLength) return std::nullopt;
    std::string_view picture_ = d.substr(at + *descriptionLength);
    // The leading bytes decide, not the declared format, so a mislabelled picture is still
    // returned.
    bool jpeg = picture_.size() >= 2 && byteAt(picture_, 0) == 0xFF && byteAt(picture_, 1) == 0xD8;
    bool png =
        picture_.size() >= 4 && byteAt(picture_, 0) == 0x89 && picture_.substr(1, 3) == "PNG";
    if (!jpeg && !png) return std::nullopt;
    return std::string(picture_);
}

std::optional<platform::BitmapImage> ID3Frame::image() const {
    auto bytes = imageData();
    if (!bytes) return std::nullopt;
    auto img = platform::BitmapImage::imageWithData(std::move(*bytes));
    if (!img) platform::systemLog("ID3Frame could not create image from image data");
    return img;
}

std::optional<std::string> ID3Frame::stringValue() const {
    // These fields have neither identifier nor encoding byte, so the bytes are taken as UTF-8 and
    // refused when invalid. Without a zero byte, find gives npos and the whole field is used.
    if (version_ == 0) {
        std::string text = data_.substr(0, data_.find('\0'));
        if (!QXUnicode::isValidUTF8(text)) return std::nullopt;
        while (!text.empty() && text.back() == ' ') text.pop_back();
        return text;
    }
    if (!decodable_ || identifier_.empty() || identifier_[0] != 'T' || data_.empty())
        return std::nullopt;
    // The first payload byte names the encoding and the text follows it.
    return ID3Text::decode(std::string_view(data_).substr(1), byteAt(data_, 0));
}

std::optional<std::string> ID3Frame::titleForIdentifier(const std::string& identifier,
                                                        int64_t version) {
    if (version == 2) return v22Table().title(identifier);
    if (version == 3 || version == 4) return v23Table().title(identifier);
    return std::nullopt;
}

std::string ID3Frame::description() const {
    return platform::format("<ID3Frame %p %s -- %s>", static_cast<const void*>(this),
                            identifier_.c_str(), title_.c_str());
}
