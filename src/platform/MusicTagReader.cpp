#include "platform/MusicTagReader.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <taglib/id3v2framefactory.h>
#include <taglib/mp4file.h>
#include <taglib/mp4properties.h>
#include <taglib/mpegfile.h>
#include <taglib/tag.h>
#include <taglib/tiostream.h>
#include <taglib/tpropertymap.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "platform/AudioFileType.h"
#include "platform/MediaNesting.h"
#include "platform/MusicIndex.h"
#include "platform/SystemLog.h"

namespace platform {

namespace {

// ---- text ---------------------------------------------------------------

// A tag text as a result string: trimmed of NULs, cut to the cap at a
// character boundary; empty when there is nothing.
std::string resultText(const TagLib::String& text) {
    std::string s = text.to8Bit(true);
    s.erase(std::find(s.begin(), s.end(), '\0'), s.end());
    if (s.size() > kMusicIndexMaxTextBytes) {
        size_t cut = kMusicIndexMaxTextBytes;
        while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
        s.resize(cut);
    }
    return s;
}

using Kind = AudioFileType::Kind;

// The first bytes of an open file, read once: they serve the content check,
// the nesting check and most of the tag library's reads.
struct FileHead {
    static constexpr size_t kSize = 8192;
    unsigned char bytes[kSize];
    size_t len = 0;  // min(file size, kSize) once read
    std::string_view view() const { return {reinterpret_cast<const char*>(bytes), len}; }
};

// Reads the head of the file; false when it cannot be read.
bool readHead(int fd, off_t fileSize, FileHead& head) {
    head.len = static_cast<size_t>(std::min<off_t>(fileSize, FileHead::kSize));
    return MediaNesting::readAt(fd, 0, head.bytes, head.len);
}

void addTagAttributes(nlohmann::json& item, const TagLib::Tag* tag,
                      const TagLib::PropertyMap& properties) {
    if (!tag) return;
    auto putText = [&](const char* key, const TagLib::String& value) {
        std::string s = resultText(value);
        if (!s.empty()) item[key] = std::move(s);
    };
    putText(kMDItemTitle, tag->title());
    putText(kMDItemAlbum, tag->album());
    putText(kMDItemMusicalGenre, tag->genre());
    nlohmann::json authors = nlohmann::json::array();
    auto artists = properties.find("ARTIST");
    if (artists != properties.end()) {
        for (const auto& a : artists->second) {
            std::string s = resultText(a);
            if (!s.empty()) authors.push_back(std::move(s));
        }
    }
    if (authors.empty()) {
        std::string s = resultText(tag->artist());
        if (!s.empty()) authors.push_back(std::move(s));
    }
    if (!authors.empty()) item[kMDItemAuthors] = std::move(authors);
    unsigned year = tag->year();
    if (year >= 1 && year <= 9999) item[kMDItemRecordingYear] = year;
    unsigned track = tag->track();
    if (track >= 1 && track <= 99999) item[kMDItemAudioTrackNumber] = track;
}

// Whether the tag library may read the file: its atoms, or every ID3v2 tag
// it could find before the audio, nest within the cap. Otherwise the
// reason it is skipped.
std::optional<std::string> nestingProblem(int fd, off_t size, Kind kind, const FileHead& head) {
    using Result = MediaNesting::Result;
    Result result = Result::Within;
    if (kind == Kind::MP4) {
        result = MediaNesting::mp4Atoms(fd, size, head.view());
    } else {
        // A tag is looked for at the start and, after leading bytes that
        // are not audio, up to the first frames (the head's 8 KiB).
        std::string_view bytes = head.view();
        for (size_t i = bytes.find("ID3"); i != bytes.npos && result == Result::Within;
             i = bytes.find("ID3", i + 1))
            result = MediaNesting::id3Tag(fd, static_cast<off_t>(i), size, bytes);
    }
    if (result == Result::TooDeep)
        return format("its tags nest deeper than %d levels", MediaNesting::kMaxDepth);
    if (result == Result::Unchecked) return std::string("its tags are too large to check");
    return std::nullopt;
}

// The file as the tag library reads it: positioned reads of one open file,
// served from its head when they fall within it. Read-only, like a file
// stream opened read-only (writes are ignored); its length is the size the
// file had when opened. Owns the descriptor.
class HeadFileStream : public TagLib::IOStream {
  public:
    HeadFileStream(int fd, off_t size, const FileHead& head, const std::string& path)
        : fd_(fd), size_(size), head_(head), name_(path) {}
    ~HeadFileStream() override { ::close(fd_); }

    TagLib::FileName name() const override { return name_.c_str(); }
    TagLib::ByteVector readBlock(unsigned long length) override {
        if (length == 0 || position_ >= size_) return TagLib::ByteVector();
        auto count = static_cast<size_t>(std::min<off_t>(size_ - position_, length));
        if (position_ + static_cast<off_t>(count) <= static_cast<off_t>(head_.len)) {
            TagLib::ByteVector block(reinterpret_cast<const char*>(head_.bytes) + position_,
                                     static_cast<unsigned>(count));
            position_ += static_cast<off_t>(count);
            return block;
        }
        TagLib::ByteVector block(static_cast<unsigned>(count), '\0');
        size_t got = 0;
        while (got < count) {
            ssize_t n = ::pread(fd_, block.data() + got, count - got, position_ + got);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            got += static_cast<size_t>(n);
        }
        block.resize(static_cast<unsigned>(got));
        position_ += static_cast<off_t>(got);
        return block;
    }
    void writeBlock(const TagLib::ByteVector&) override {}
    void insert(const TagLib::ByteVector&, unsigned long, unsigned long) override {}
    void removeBlock(unsigned long, unsigned long) override {}
    bool readOnly() const override { return true; }
    bool isOpen() const override { return true; }
    void seek(long offset, Position p) override {
        off_t base = p == Beginning ? 0 : p == Current ? position_ : size_;
        // Like fseek: a position before the start is refused, one past the
        // end is kept (reads there find nothing).
        if (base + offset >= 0) position_ = base + offset;
    }
    long tell() const override { return static_cast<long>(position_); }
    long length() override { return static_cast<long>(size_); }
    void truncate(long) override {}

  private:
    int fd_;
    off_t size_;
    const FileHead& head_;
    std::string name_;
    off_t position_ = 0;
};

}  // namespace

bool MusicTagReader::hasCandidateExtension(const char* name) {
    const char* dot = std::strrchr(name, '.');
    if (!dot || dot == name) return false;
    return strcasecmp(dot, ".mp3") == 0 || strcasecmp(dot, ".m4a") == 0 ||
           strcasecmp(dot, ".m4b") == 0;
}

std::optional<nlohmann::json> MusicTagReader::readItem(const std::string& path,
                                                       std::string& skipped) {
    // Opened without blocking and checked after: the name may have become
    // a FIFO or a device since the walk looked at it.
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        skipped = "it is no longer a regular file";
        return std::nullopt;
    }
    off_t size = st.st_size;
    FileHead head;
    Kind kind =
        readHead(fd, size, head) ? AudioFileType::ofFile(fd, size, head.view()) : Kind::None;
    if (kind == Kind::None) {
        ::close(fd);
        return nullptr;
    }
    if (auto problem = nestingProblem(fd, size, kind, head)) {
        ::close(fd);
        skipped = *problem;
        return nullptr;
    }
    // Read-only: the index never writes a user's file (and a file opened
    // for writing would report a change to the watch when closed). The
    // stream owns the descriptor from here on.
    HeadFileStream stream(fd, size, head, path);
    nlohmann::json item = nlohmann::json::object();
    item[kMDItemPath] = path;
    if (kind == Kind::MPEG) {
        TagLib::MPEG::File file(&stream, TagLib::ID3v2::FrameFactory::instance(), false);
        if (!file.isValid()) return nullptr;
        addTagAttributes(item, file.tag(), file.properties());
    } else {
        TagLib::MP4::File file(&stream, true);
        auto* props = file.audioProperties();
        if (!file.isValid() || !props || props->sampleRate() <= 0) return nullptr;
        addTagAttributes(item, file.tag(), file.properties());
    }
    return item;
}

}  // namespace platform
