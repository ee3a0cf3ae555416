#include "platform/AudioFileType.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "support/MusicFixtures.h"
#include "support/TestSupport.h"

namespace {

using Kind = platform::AudioFileType::Kind;

// The kind of a file holding `bytes`, told from memory and from the file
// with heads of several lengths (the rest read from the descriptor); all
// must agree.
Kind kindOf(const std::string& bytes) {
    wntest::TempDir dir;
    wntest::writeFile(dir.file("a"), bytes);
    int fd = open(dir.file("a").c_str(), O_RDONLY);
    EXPECT_GE(fd, 0);
    Kind kind = platform::AudioFileType::ofBytes(bytes);
    for (size_t len : {size_t{12}, size_t{1000}, size_t{8192}, bytes.size()}) {
        std::string_view head = std::string_view(bytes).substr(0, len);
        EXPECT_EQ(platform::AudioFileType::ofFile(fd, static_cast<off_t>(bytes.size()), head), kind)
            << "head of " << len << " bytes";
    }
    close(fd);
    return kind;
}

TEST(AudioFileType, OnlyMPEGAudioAndMPEG4FilesAreTaken) {
    wntest::TempDir dir;
    WN_MAKE_PLAY_FIXTURES(dir.file("fx"));
    struct Case {
        const char* file;
        Kind kind;
    };
    // The FLAC file with MPEG frame headers in its metadata and Opus in an
    // MPEG-4 file pass here: the player's element allow-list refuses them.
    const Case cases[] = {
        {"tone-440.mp3", Kind::MPEG},
        {"two-tone.mp3", Kind::MPEG},
        {"tone-440.m4a", Kind::MP4},
        {"no-moov.m4a", Kind::MP4},
        {"foreign-mpeg-head.flac", Kind::MPEG},
        {"foreign-opus.m4a", Kind::MP4},
        {"foreign.flac", Kind::None},
        {"foreign.opus", Kind::None},
        {"foreign.mka", Kind::None},
        {"foreign.wv", Kind::None},
        {"foreign.tta", Kind::None},
        {"foreign.aiff", Kind::None},
        {"foreign.au", Kind::None},
        {"garbage.mp3", Kind::None},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        EXPECT_EQ(kindOf(wntest::readFile(dir.file(std::string("fx/") + c.file))), c.kind);
    }
}

TEST(AudioFileType, ShortAndCutFilesAreNotTaken) {
    std::string frame = std::string("\xFF\xFB\x90\x00", 4) + std::string(413, '\0');
    const std::pair<std::string, Kind> cases[] = {
        {"", Kind::None},
        {"\xFF\xFB\x90", Kind::None},
        // One frame that ends the file is MPEG audio; cut by a byte it is not.
        {frame, Kind::MPEG},
        {frame.substr(0, frame.size() - 1), Kind::None},
        {frame + frame, Kind::MPEG},
        // An "ftyp" box claiming more bytes than the file has.
        {std::string("\0\0\0\x20"
                     "ftypM4A ",
                     12),
         Kind::None},
        {std::string("\0\0\0\x0C"
                     "ftypM4A ",
                     12),
         Kind::MP4},
        // An ID3v2 tag whose size runs past the end of the file.
        {std::string("ID3\x03\0\0\0\0\x7F\x7F", 10) + frame, Kind::None},
    };
    for (const auto& [bytes, kind] : cases) {
        SCOPED_TRACE(testing::PrintToString(bytes.substr(0, 16)) + " of " +
                     std::to_string(bytes.size()) + " bytes");
        EXPECT_EQ(kindOf(bytes), kind);
    }
}

}  // namespace
