/*
 * Finds an ID3 tag in a file and turns it into a list of frames that can be looked up by title.
 * One path reads the header at the start of the file, loads the body and has ID3Frame cut it up
 * piece by piece; the other slices fixed fields out of the last 128 bytes. Both set the version
 * before creating frames, because frames copy it and decode by it. The genre list is separate
 * process-wide state under its own lock.
 */
#include "QXMediaKit/ID3/ID3Tag.h"

#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "QXMediaKit/MediaFile.h"
#include "platform/Paths.h"
#include "platform/Plist.h"
#include "platform/SystemLog.h"

namespace {

std::mutex gGenreMutex;
std::optional<std::vector<std::string>> gGenres;  // guarded by gGenreMutex

}  // namespace

// The top bit of each byte is masked off rather than checked, so malformed input still yields a
// number, at most 268435455. For example, 00 00 01 7F gives 128 + 127 = 255.
uint32_t ID3Tag::valueFromSynchsafeIntegerAtAddress(const unsigned char* b) {
    return (uint32_t(b[0] & 0x7F) << 21) | (uint32_t(b[1] & 0x7F) << 14) |
           (uint32_t(b[2] & 0x7F) << 7) | uint32_t(b[3] & 0x7F);
}

std::string ID3Tag::undoUnsynchronisation(std::string_view in) {
    std::string out;
    out.reserve(in.size());
    for (size_t i = 0; i < in.size(); ++i) {
        out += in[i];
        // Only one zero is dropped per 0xFF: FF 00 00 becomes FF 00. A 0xFF at the very end is
        // kept, and the bound check stops the look-ahead there.
        if (static_cast<unsigned char>(in[i]) == 0xFF && i + 1 < in.size() && in[i + 1] == '\0')
            ++i;
    }
    return out;
}

std::shared_ptr<ID3Tag> ID3Tag::tagForFileAtPath(const std::string& path) {
    auto tag = std::shared_ptr<ID3Tag>(new ID3Tag());
    if (!tag->initWithFile(path)) return nullptr;
    return tag;
}

std::shared_ptr<ID3Tag> ID3Tag::tagVersion1ForFileAtPath(const std::string& path) {
    auto tag = std::shared_ptr<ID3Tag>(new ID3Tag());
    if (!tag->initWithFileVersion1(path)) return nullptr;
    return tag;
}

bool ID3Tag::initWithFile(const std::string& path) {
    MediaFile file;
    switch (file.open(path)) {
        case MediaFile::OpenResult::Ok:
            break;
        case MediaFile::OpenResult::CannotOpen:
            platform::systemLogf("ID3Tag initWithFile: Couldnt get file attributes for: %s",
                                 path.c_str());
            return false;
        case MediaFile::OpenResult::NotRegular:
            platform::systemLogf("ID3Tag initWithFile: not a regular file: %s", path.c_str());
            return false;
    }
    // This also keeps the later subtraction of 10 from the unsigned file size from wrapping.
    if (file.size() < 10) return false;
    std::string header;
    if (file.readAt(0, 10, header) != 10) {
        platform::systemLogf("ID3Tag initWithFile: Couldn't get first 10 bytes of file %s",
                             path.c_str());
        return false;
    }
    const auto* h = reinterpret_cast<const unsigned char*>(header.data());
    if (header.compare(0, 3, "ID3") != 0 || h[3] < 2 || h[3] > 4) return false;
    version_ = h[3];
    subversion_ = h[4];
    usesUnsynchronisation_ = (h[5] & 0x80) != 0;
    hasExtendedHeader_ = (h[5] & 0x40) != 0;
    uint32_t tagSize = valueFromSynchsafeIntegerAtAddress(h + 6);
    // Takes the header's word, so it can exceed the real file length when the file is cut short.
    size_ = 10 + static_cast<int64_t>(tagSize);

    // Read only the tag, and no more of it than the file holds.
    uint64_t available = file.size() - 10;
    size_t want = static_cast<size_t>(tagSize < available ? tagSize : available);
    // The limit applies to the bytes to be read, not to the claim: a header claiming 200 MiB in a
    // 5 MiB file passes.
    if (want > kMaxTagBytes) {
        platform::systemLogf("ID3Tag initWithFile: tag of %u bytes is too large in %s", tagSize,
                             path.c_str());
        return false;
    }
    std::string body;
    file.readAt(10, want, body);
    readFrames(std::move(body));
    // A valid header is enough for success; the frame list may still be empty.
    return true;
}

void ID3Tag::readFrames(std::string body) {
    // Version 2 used flag bit 6 for a compression that was never defined:
    // such a tag cannot be read.
    if (version_ == 2 && hasExtendedHeader_) return;
    // Versions 2 and 3 unsynchronise the whole tag after its header;
    // version 4 does it frame by frame (ID3Frame).
    if (usesUnsynchronisation_ && version_ < 4) body = undoUnsynchronisation(body);
    // Offsets count from the end of the tag header, in the body after any unsynchronisation was
    // undone, so that step has to come first.
    size_t offset = 0;
    if (hasExtendedHeader_) {
        if (body.size() < 4) return;
        const auto* e = reinterpret_cast<const unsigned char*>(body.data());
        uint64_t skip;
        if (version_ == 4) {
            extendedHeaderSize_ = valueFromSynchsafeIntegerAtAddress(e);
            // A stored value of 6 skips 6 bytes here, but 10 in version 3, whose value leaves out
            // the size field itself. A value under 4 would end inside the size field, so reading
            // stops with no frames.
            skip = static_cast<uint64_t>(extendedHeaderSize_);  // counts its own four bytes
            if (skip < 4) return;
        } else {
            extendedHeaderSize_ =
                (int64_t(e[0]) << 24) | (int64_t(e[1]) << 16) | (int64_t(e[2]) << 8) | e[3];
            skip = 4 + static_cast<uint64_t>(extendedHeaderSize_);
        }
        if (skip > body.size()) return;
        offset = static_cast<size_t>(skip);
    }
    // Padding (a zero byte) or anything else that is not a frame header
    // ends the list.
    while (offset < body.size()) {
        // Advances offset itself on success. On failure the frames gathered so far are kept, so a
        // damaged tail costs only what follows it.
        auto frame = ID3Frame::frameWithBytes(body, offset, *this);
        if (!frame) break;
        frames_.push_back(std::move(frame));
    }
}

bool ID3Tag::initWithFileVersion1(const std::string& path) {
    MediaFile file;
    if (file.open(path) != MediaFile::OpenResult::Ok) {
        platform::systemLogf("Can't open file at path %s", path.c_str());
        return false;
    }
    // At least 128 bytes are needed, or the offset computed below would wrap.
    if (file.size() <= 127) return false;
    std::string trailer;
    if (file.readAt(file.size() - 128, 128, trailer) != 128 || trailer.compare(0, 3, "TAG") != 0)
        return false;
    // Zero marks this kind of tag: stringValue and genre take their plain-field branches on it.
    version_ = 0;
    // The fields adjoin, from byte 3 after "TAG" up to byte 127, the last one. The titles are what
    // the lookups by title match against.
    struct Field {
        size_t offset, length;
        const char* title;
    } fields[] = {{3, 30, "Title"}, {33, 30, "Artist"},       {63, 30, "Album"},
                  {93, 4, "Year"},  {97, 30, "User Comment"}, {127, 1, "Genre"}};
    for (const auto& f : fields) {
        // Fields are stored at full width, padding included; trimming happens when the text is
        // read.
        frames_.push_back(
            ID3Frame::frameWithData(trailer.substr(f.offset, f.length), f.title, *this));
    }
    return true;
}

// Frames missing from the title table have an empty title, so an empty argument finds the first of
// those.
std::shared_ptr<ID3Frame> ID3Tag::frameForFrameTitle(const std::string& title) const {
    for (const auto& f : frames_) {
        if (f->title() == title) return f;
    }
    return nullptr;
}

std::optional<std::string> ID3Tag::imageDataFromFrameTitle(const std::string& title) const {
    auto f = frameForFrameTitle(title);
    return f ? f->imageData() : std::nullopt;
}

std::optional<platform::BitmapImage> ID3Tag::imageValueFromFrameTitle(
    const std::string& title) const {
    auto f = frameForFrameTitle(title);
    return f ? f->image() : std::nullopt;
}

std::optional<std::string> ID3Tag::stringValueForFrameTitle(const std::string& title) const {
    auto f = frameForFrameTitle(title);
    return f ? f->stringValue() : std::nullopt;
}

// In version 0 the field holds a number, not text: byte 17 selects entry 17 of the list. That path
// loads the list and can therefore throw std::logic_error.
std::optional<std::string> ID3Tag::genre() const {
    if (version_ != 0) return stringValueForFrameTitle("Genre");
    auto f = frameForFrameTitle("Genre");
    if (!f || f->data().empty()) return std::nullopt;
    // The cast keeps numbers above 127 from turning negative and being rejected.
    return genreForIdentifier(static_cast<unsigned char>(f->data()[0]));
}

std::vector<std::shared_ptr<ID3Frame>> ID3Tag::framesWithText() const {
    std::vector<std::shared_ptr<ID3Frame>> out;
    for (const auto& f : frames_) {
        // Tests whether there is a value, not whether it has characters, so a frame with empty
        // text is included. Each frame is decoded just for this test.
        if (f->stringValue()) out.push_back(f);
    }
    return out;
}

// Returns a copy, so callers use the list without holding the lock. A failed load leaves the cache
// unset and the next call tries again.
std::vector<std::string> ID3Tag::id3v1genreList() {
    std::lock_guard lock(gGenreMutex);
    if (!gGenres) {
        auto loaded = platform::readPlistFile(platform::resourcePath("id3v1genres.xml"), 1u << 20);
        if (!loaded || !loaded->is_array()) throw std::logic_error("Couldn't load genre list");
        std::vector<std::string> names;
        // An entry that is not a string becomes an empty name instead of being dropped, since a
        // genre number is a position in this list.
        for (const auto& v : *loaded)
            names.push_back(v.is_string() ? v.get<std::string>() : std::string());
        // Stored only once complete, so an exception while filling leaves no partial list behind.
        gGenres = std::move(names);
    }
    return *gGenres;
}

std::optional<std::string> ID3Tag::genreForIdentifier(int identifier) {
    auto list = id3v1genreList();
    // The negative test must come before the cast, which would turn -1 into a huge index. Numbers
    // past the end give nothing.
    if (identifier < 0 || static_cast<size_t>(identifier) >= list.size()) return std::nullopt;
    return list[static_cast<size_t>(identifier)];
}

std::string ID3Tag::description() const {
    std::string out =
        platform::format("<ID3Tag version%lld.%lld %p> = (", static_cast<long long>(version_),
                         static_cast<long long>(subversion_), static_cast<const void*>(this));
    for (const auto& f : frames_) out += "\n" + f->description() + ",";
    out += ")";
    return out;
}
