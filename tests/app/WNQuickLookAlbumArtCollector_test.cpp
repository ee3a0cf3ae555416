/*
 * Checks how cover art is found for a music file: first a picture embedded in the file, then a
 * cached thumbnail whose text chunks name the same file and modification time. Small builders make
 * the MP3 and PNG bytes in memory, so each test knows the exact bytes that should come back. The
 * fixture writes songs into a temporary folder and puts cache entries at the path derived from the
 * song's URI. A song therefore has to be on disk before its cache entry is built, since the entry
 * quotes the song's modification time.
 */
#include "app/WNQuickLookAlbumArtCollector.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <cstdint>
#include <string>

#include "OrvelDB/QXKit/QXData.h"
#include "platform/Paths.h"
#include "support/TestSupport.h"

namespace {

using wntest::be32;
using wntest::synchsafe;

using Collector = WNQuickLookAlbumArtCollector;

// An MP3 whose ID3v2.3 tag holds one APIC frame with `picture`, followed by
// a few bytes standing in for audio.
std::string mp3WithPicture(const std::string& picture) {
    // The frame body is a zero encoding byte, the MIME type with its NUL, picture type 3 and an
    // empty description's NUL: 1 + 10 + 1 + 1 + 1 = 14 bytes. The length is passed explicitly
    // because a plain C string would end at the first NUL.
    std::string payload = std::string("\0image/jpeg\0\x03\0", 14) + picture;
    std::string frame =
        "APIC" + be32(static_cast<uint32_t>(payload.size())) + std::string(2, '\0') + payload;
    // In version 2.3 the frame size is a plain big-endian number, while the tag size in the header
    // is synchsafe, with seven bits to a byte. Neither size counts its own ten-byte header.
    return "ID3" + std::string("\x03\0\0", 3) + synchsafe(static_cast<uint32_t>(frame.size())) +
           frame + std::string("\xFF\xFB\x90\x00", 4) + std::string(64, '\0');
}

// The length field counts the data alone, without the type and the CRC, so a chunk with empty data
// still takes 12 bytes.
std::string chunk(const std::string& type, const std::string& data) {
    // The CRC is not checked by the reader: zero will do.
    return be32(static_cast<uint32_t>(data.size())) + type + data + be32(0);
}

// A PNG as thumbnailers write it: IHDR, the tEXt chunks, IEND (no image
// data is needed: the collector hands the bytes on as they are).
std::string thumbnailPNG(const std::string& uri, const std::string& mtime) {
    // The explicit lengths keep the NUL that separates a keyword from its text: "Thumb::URI" has
    // 10 characters and gets 11, "Thumb::MTime" has 12 and gets 13.
    return std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", std::string(13, '\1')) +
           chunk("tEXt", std::string("Thumb::URI\0", 11) + uri) +
           chunk("tEXt", std::string("Thumb::MTime\0", 13) + mtime) + chunk("IEND", "");
}

class AlbumArtTest : public ::testing::Test {
  protected:
    // Creates the size folder as well, so a test can write to the returned path at once. The file
    // name is the MD5 digest of the URI rather than of the plain path, so both sides must escape
    // the path alike to meet at the same entry.
    std::string thumbnailPathFor(const std::string& file, const std::string& size = "normal") {
        std::string folder = platform::cacheHome() + "/thumbnails/" + size;
        platform::createDirectories(folder);
        return folder + "/" +
               QXData::md5DigestString(Collector::thumbnailURIForPath(file)).value() + ".png";
    }
    // Gives whole seconds as decimal text, the form that the Thumb::MTime chunk carries.
    static std::string mtimeOf(const std::string& file) {
        struct stat st {};
        EXPECT_EQ(::stat(file.c_str(), &st), 0);
        return std::to_string(static_cast<long long>(st.st_mtime));
    }
    wntest::TempDir dir_;
};

TEST(AlbumArtURI, EscapesAsThumbnailersDo) {
    struct Case {
        const char* path;
        const char* uri;
    } cases[] = {
        {"/music/a b.mp3", "file:///music/a%20b.mp3"},
        {"/m/Tom&Jerry's(live)+1;=,@:!$*~.mp3", "file:///m/Tom&Jerry's(live)+1;=,@:!$*~.mp3"},
        {"/m/%#?[].mp3", "file:///m/%25%23%3F%5B%5D.mp3"},
        {"/m/\xC3\xA9t\xC3\xA9.mp3", "file:///m/%C3%A9t%C3%A9.mp3"},
    };
    // The path is printed on a failure, since the table row can't be told from the line number.
    for (const auto& c : cases) EXPECT_EQ(Collector::thumbnailURIForPath(c.path), c.uri) << c.path;
}

TEST(AlbumArtPNG, ReadsTextChunksAndStopsAtBrokenOnes) {
    std::string png = thumbnailPNG("file:///x", "42");
    EXPECT_EQ(Collector::pngTextValue(png, "Thumb::URI"), "file:///x");
    EXPECT_EQ(Collector::pngTextValue(png, "Thumb::MTime"), "42");
    // A mere prefix of a keyword finds nothing: the keyword has to match as a whole.
    EXPECT_EQ(Collector::pngTextValue(png, "Thumb::"), std::nullopt);
    // Six of the eight signature bytes are replaced and the chunks stay intact, so it is the
    // signature that refuses this input.
    EXPECT_EQ(Collector::pngTextValue("GIF89a" + png.substr(6), "Thumb::URI"), std::nullopt);
    // A chunk claiming more bytes than there are ends the walk.
    std::string lying = png.substr(0, 8) + be32(0x7FFFFFF0) + "tEXt" + png.substr(16);
    // The false length replaces that of the first chunk, at bytes 8 to 11, so the text chunks
    // behind it are never reached.
    EXPECT_EQ(Collector::pngTextValue(lying, "Thumb::URI"), std::nullopt);
    // The PNG is 104 bytes long, and steps of seven end the data in different places: 7 is inside
    // the signature, 14 inside the first chunk's type and 35 inside the second chunk's length.
    for (size_t cut = 0; cut < png.size(); cut += 7)
        Collector::pngTextValue(png.substr(0, cut), "Thumb::MTime");  // no read past the end
}

TEST_F(AlbumArtTest, EmbeddedPictureComesFirstThenAValidCacheEntry) {
    std::string picture = "\xFF\xD8\xFF\xE0 jpeg bytes";
    std::string withArt = dir_.file("with art.mp3");
    std::string without = dir_.file("without.mp3");
    wntest::writeFile(withArt, mp3WithPicture(picture));
    wntest::writeFile(without, std::string("\xFF\xFB\x90\x00", 4) + std::string(64, '\0'));

    EXPECT_EQ(Collector::collectAlbumArtDataForPath(withArt), picture);
    // Nothing is found before the cache entry exists, so the data returned further down must come
    // from that entry.
    EXPECT_EQ(Collector::collectAlbumArtDataForPath(without), std::nullopt);

    std::string png = thumbnailPNG(Collector::thumbnailURIForPath(without), mtimeOf(without));
    wntest::writeFile(thumbnailPathFor(without, "large"), png);
    EXPECT_EQ(Collector::collectAlbumArtDataForPath(without), png);
    // The embedded picture still wins over a cache entry of its own.
    wntest::writeFile(thumbnailPathFor(withArt),
                      thumbnailPNG(Collector::thumbnailURIForPath(withArt), mtimeOf(withArt)));
    EXPECT_EQ(Collector::collectAlbumArtDataForPath(withArt), picture);
}

// The song has no readable picture, so the result depends on the cache entry alone. Each round
// overwrites the same entry, and the valid one at the end shows that the path was right for the
// refused ones too.
TEST_F(AlbumArtTest, StaleOrForeignCacheEntriesAreIgnored) {
    std::string song = dir_.file("song.m4a");
    wntest::writeFile(song, "not really an mpeg-4 file");
    std::string uri = Collector::thumbnailURIForPath(song);
    // Read once, after the only write to the song; writing the song again later could move its
    // time and make the valid entry stale.
    long long mtime = std::stoll(mtimeOf(song));
    struct Case {
        const char* what;
        std::string png;
        bool valid;
    } cases[] = {
        {"stale", thumbnailPNG(uri, std::to_string(mtime - 5)), false},
        {"foreign", thumbnailPNG("file:///elsewhere.m4a", std::to_string(mtime)), false},
        {"not a png", "JFIF" + thumbnailPNG(uri, std::to_string(mtime)), false},
        {"valid", thumbnailPNG(uri, std::to_string(mtime)), true},
    };
    for (const auto& c : cases) {
        wntest::writeFile(thumbnailPathFor(song), c.png);
        auto art = Collector::collectAlbumArtDataForPath(song);
        EXPECT_EQ(art.has_value(), c.valid) << c.what;
        if (c.valid) {
            EXPECT_EQ(*art, c.png);
        }
    }
}

// Opening a FIFO for reading normally blocks until a writer comes, and there is none here, so the
// collector has to turn it down without such a wait.
TEST_F(AlbumArtTest, OnlyRegularFilesAreRead) {
    std::string fifo = dir_.file("fifo.mp3");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(Collector::collectAlbumArtDataForPath(fifo), std::nullopt);  // returns, no wait
    EXPECT_EQ(Collector::collectAlbumArtDataForPath(dir_.file("missing.mp3")), std::nullopt);
    EXPECT_EQ(Collector::collectAlbumArtDataForPath("relative.mp3"), std::nullopt);
}

}  // namespace
