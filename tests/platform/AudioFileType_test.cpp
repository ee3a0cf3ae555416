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

// A run of frame headers makes MPEG audio when it has five, or when it
// ends the file or meets the tag at its end; other data after fewer (a
// FLAC stream after two frames) is not played, so not taken.
TEST(AudioFileType, FramesInARowMakeMPEGAudioWhenThePlayerFindsItThere) {
    auto header = [](unsigned char channelMode) {
        return std::string("\xFF\xFB\x90", 3) + static_cast<char>(channelMode << 6);
    };
    const std::string stereo = header(0) + std::string(413, '\0');
    const std::string mono = header(3) + std::string(413, '\0');
    auto run = [](const std::string& frame, int n) {
        std::string out;
        for (int i = 0; i < n; ++i) out += frame;
        return out;
    };
    const std::string tag = std::string("ID3\x03\0\0\0\0\0\x14", 10) + std::string(20, '\0');
    const std::string flac = "fLaC" + std::string(2000, '\x01');
    const std::string id3v1 = "TAG" + std::string(125, '\0');
    const std::string ape = "APETAGEX" + std::string(24, '\0');
    struct Case {
        const char* name;
        std::string bytes;
        Kind kind;
    };
    const Case cases[] = {
        {"ID3 tag, two frames, FLAC", tag + run(stereo, 2) + flac, Kind::None},
        {"ID3 tag, four frames, FLAC", tag + run(stereo, 4) + flac, Kind::None},
        {"ID3 tag, five frames, FLAC", tag + run(stereo, 5) + flac, Kind::MPEG},
        {"four stereo frames, then mono ones", run(stereo, 4) + run(mono, 4) + flac, Kind::None},
        {"five mono frames, FLAC", run(mono, 5) + flac, Kind::MPEG},
        {"ID3 tag, two frames", tag + run(stereo, 2), Kind::MPEG},
        {"three frames, an ID3v1 tag", run(stereo, 3) + id3v1, Kind::MPEG},
        {"three frames, an ID3v1 tag, more bytes", run(stereo, 3) + id3v1 + "x", Kind::None},
        {"one frame, an ID3v1 tag", stereo + id3v1, Kind::None},
        {"two frames, an APE tag", run(stereo, 2) + ape, Kind::MPEG},
        {"one frame, an APE tag", stereo + ape, Kind::None},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(kindOf(c.bytes), c.kind);
    }
}

TEST(AudioFileType, ShortAndCutFilesAreNotTaken) {
    std::string frame = std::string("\xFF\xFB\x90\x00", 4) + std::string(413, '\0');
    const std::pair<std::string, Kind> cases[] = {
        {"", Kind::None},
        {"\xFF\xFB\x90", Kind::None},
        // One frame is too little for the player to find MPEG audio in.
        {frame, Kind::None},
        {frame + frame, Kind::MPEG},
        {frame + frame.substr(0, frame.size() - 1), Kind::None},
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
        {std::string("ID3\x03\0\0\0\0\x7F\x7F", 10) + frame + frame, Kind::None},
    };
    for (const auto& [bytes, kind] : cases) {
        SCOPED_TRACE(testing::PrintToString(bytes.substr(0, 16)) + " of " +
                     std::to_string(bytes.size()) + " bytes");
        EXPECT_EQ(kindOf(bytes), kind);
    }
}

}  // namespace
