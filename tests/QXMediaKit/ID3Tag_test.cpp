/*
 * Builds small ID3 tags byte by byte in memory, writes them to temporary files and checks what
 * ID3Tag reads back from them. The frame helpers wrap a payload in a frame header of version 2, 3
 * or 4, and the tag helper puts the ten-byte tag header in front of the joined frames. A test
 * hands such bytes to the fixture, which returns a path for ID3Tag to open, and then asks for
 * frames, texts or pictures by title. Damaged frames are expected to yield no value while the tag
 * object itself still exists, so most tests check the tag pointer before the content.
 */
#include "QXMediaKit/ID3/ID3Tag.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <optional>
#include <stdexcept>
#include <string>

#include "support/TestSupport.h"

namespace {

using wntest::be32;
using wntest::synchsafe;

// Version 2 frame: a three-letter id and a plain 24-bit big-endian size, with no flag bytes. The
// casts keep the low eight bits of each shift, so a payload of 300 bytes gives 00 01 2C. The size
// leaves out the six header bytes.
std::string frame2(const std::string& id, const std::string& payload) {
    auto n = static_cast<uint32_t>(payload.size());
    return id +
           std::string{static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                       static_cast<char>(n)} +
           payload;
}
// Version 3 frame: the size is plain 32-bit big-endian and excludes the ten header bytes. The
// first flag byte stays zero; flags2 is the second one, which holds the format bits for
// compression, encryption and grouping.
std::string frame3(const std::string& id, const std::string& payload, unsigned char flags2 = 0) {
    return id + be32(static_cast<uint32_t>(payload.size())) + std::string(1, '\0') +
           std::string(1, static_cast<char>(flags2)) + payload;
}
// Differs from frame3 in the size, which is synchsafe (seven bits per byte). The two encodings
// agree up to 127, so only a longer payload can show that a reader mixes them up. The flags2 bits
// also mean other things than in version 3.
std::string frame4(const std::string& id, const std::string& payload, unsigned char flags2 = 0) {
    return id + synchsafe(static_cast<uint32_t>(payload.size())) + std::string(1, '\0') +
           std::string(1, static_cast<char>(flags2)) + payload;
}
// The size in the tag header is synchsafe in all three versions and counts the body alone, so a
// whole tag is ten bytes longer than its size says. The zero after the version is the revision
// byte.
std::string tag(int version, unsigned char flags, const std::string& body) {
    return "ID3" + std::string{static_cast<char>(version), 0, static_cast<char>(flags)} +
           synchsafe(static_cast<uint32_t>(body.size())) + body;
}
// Puts a zero after an FF that is followed by E0 or more, by a zero, or by nothing. FF E0 becomes
// FF 00 E0 and FF 00 becomes FF 00 00, while FF D8 stays as it is. The zero case keeps the change
// reversible: without it, a reader dropping the zero after FF would also drop one that belongs to
// the data.
std::string unsynchronise(const std::string& in) {
    std::string out;
    for (size_t i = 0; i < in.size(); ++i) {
        out += in[i];
        auto c = static_cast<unsigned char>(in[i]);
        if (c == 0xFF && (i + 1 == in.size() || static_cast<unsigned char>(in[i + 1]) >= 0xE0 ||
                          in[i + 1] == 0)) {
            out += '\0';
        }
    }
    return out;
}

// A small JPEG-looking picture full of FF bytes (the ones unsynchronisation changes).
const std::string kJpeg = std::string("\xFF\xD8\xFF\xE0\x00\x10JFIF\x00\xFF\x00\xFF\xFF\xE1", 17) +
                          "pixels" + std::string("\xFF\xD9", 2);
// The eight signature bytes are what makes this a PNG to the reader. The explicit length matches
// the signature, and the text after it stands for content that must come back unchanged.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "rest-of-png";

// Picture payload for versions 3 and 4: encoding byte, MIME type ended by a zero, picture type 3,
// description, picture. The description must bring its own terminator, one zero byte or two
// depending on the encoding. The MIME type says JPEG even when a test passes kPng, so those tests
// also show that the picture comes back despite a MIME type that does not match.
std::string apic(unsigned char encoding, const std::string& description,
                 const std::string& picture) {
    return std::string(1, static_cast<char>(encoding)) + "image/jpeg" + std::string(1, '\0') +
           "\x03" + description + picture;
}

// Numbers the files f0.mp3, f1.mp3 and so on, so that several tags written in one test never
// overwrite one another.
struct Fixture {
    wntest::TempDir dir;
    int n = 0;
    std::string write(const std::string& bytes) {
        std::string path = dir.file("f" + std::to_string(n++) + ".mp3");
        wntest::writeFile(path, bytes);
        return path;
    }
};

TEST(ID3Tag, ForeignShortOrNonRegularFilesHaveNoTag) {
    Fixture fx;
    wntest::LogCapture log;
    // A version byte of 5 is not one of the supported tag versions, although the header is
    // otherwise complete.
    EXPECT_EQ(ID3Tag::tagForFileAtPath(fx.write("ID3\x05" + std::string(20, '\0'))), nullptr);
    // Nine bytes, one short of a tag header. The last of them is the literal's own terminating
    // zero.
    EXPECT_EQ(ID3Tag::tagForFileAtPath(fx.write(std::string("ID3\x03\x00\x00\x00\x00", 9))),
              nullptr);
    EXPECT_EQ(ID3Tag::tagForFileAtPath(fx.write("RIFF....WAVEfmt and more")), nullptr);
    // Checked before the missing path is tried, because that one does log. A file without a tag is
    // an ordinary case and must stay silent.
    EXPECT_TRUE(log.lines().empty());

    // A FIFO is refused at once (opening it must not wait for a writer).
    std::string fifo = fx.dir.file("pipe.mp3");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(ID3Tag::tagForFileAtPath(fifo), nullptr);
    EXPECT_EQ(ID3Tag::tagForFileAtPath(fx.dir.path()), nullptr);
    EXPECT_EQ(ID3Tag::tagVersion1ForFileAtPath(fifo), nullptr);
    EXPECT_EQ(ID3Tag::tagForFileAtPath(fx.dir.file("missing.mp3")), nullptr);
    EXPECT_TRUE(log.contains("ID3Tag initWithFile: Couldnt get file attributes for: " +
                             fx.dir.file("missing.mp3")));
}

TEST(ID3Tag, FrameListEndsAtPaddingOrAtTheTagsEnd) {
    Fixture fx;
    // Two frames of 10 + 5 bytes, 30 together. The literal "\x03" is kept apart from "Band"
    // because B is a hex digit and would be read as part of the escape.
    std::string frames =
        frame3("TIT2", std::string("\x00Song", 5)) + frame3("TPE1", std::string("\x03"
                                                                                "Band",
                                                                                5));
    auto padded =
        ID3Tag::tagForFileAtPath(fx.write(tag(3, 0, frames + std::string(64, '\0')) + "audio"));
    ASSERT_NE(padded, nullptr);
    EXPECT_EQ(padded->version(), 3);
    // The size includes header and padding but not the audio: 10 + 30 + 64 = 104.
    EXPECT_EQ(padded->size(), 10 + static_cast<int64_t>(frames.size()) + 64);
    ASSERT_EQ(padded->frames().size(), 2u);
    EXPECT_EQ(padded->stringValueForFrameTitle("Title"), "Song");
    EXPECT_EQ(padded->stringValueForFrameTitle("Artist"), "Band");

    // Without padding the list ends at the tag's end even though audio
    // bytes that look like a frame header follow.
    auto tight = ID3Tag::tagForFileAtPath(
        fx.write(tag(3, 0, frames) + frame3("TALB", std::string("\x00X", 2))));
    ASSERT_NE(tight, nullptr);
    // A reader that went on past the tag's end would find the TALB frame and count three.
    EXPECT_EQ(tight->frames().size(), 2u);
}

TEST(ID3Tag, PicturesByVersionAndEncoding) {
    Fixture fx;
    // 25 bytes of kJpeg and 275 of filler, so that the payload exceeds 127 bytes and its synchsafe
    // size differs from a plain one.
    std::string big = kJpeg + std::string(300 - kJpeg.size(), 'j');
    // Without a picture value the reader must give none, though the tag is still found. UTF-16
    // descriptions end at a zero pair on a two-byte boundary: in FF FE 63 00 00 00 the pair at
    // offset 3 is not aligned, and stopping there would leave a stray zero before the picture. The
    // GIF frame is well formed, so its refusal comes from the picture's signature; the frame with
    // encoding 7 holds a good JPEG, so there it is the encoding byte that decides.
    struct Case {
        const char* name;
        std::string file;
        std::optional<std::string> picture;
    } cases[] = {
        {"v2.2 PIC",
         tag(2, 0,
             frame2("PIC", std::string("\x00JPG\x03"
                                       "cover\x00",
                                       11) +
                               kJpeg)),
         kJpeg},
        {"v2.3 APIC latin-1", tag(3, 0, frame3("APIC", apic(0, std::string("front\0", 6), kPng))),
         kPng},
        // A 300-byte payload needs two synchsafe size bytes (0x02 0x2C).
        {"v2.4 APIC 300 bytes",
         tag(4, 0, frame4("APIC", apic(3, std::string(1, '\0'), big.substr(0, 300 - 13)))),
         big.substr(0, 300 - 13)},
        {"UTF-16 description: BOM and two zeros",
         tag(3, 0, frame3("APIC", apic(1, std::string("\xFF\xFE\x00\x00", 4), kJpeg))), kJpeg},
        // "c" in UTF-16LE is 63 00: the odd zero must not end the description.
        {"UTF-16 description with a text",
         tag(3, 0,
             frame3("APIC", apic(1,
                                 std::string("\xFF\xFE"
                                             "c\x00\x00\x00",
                                             6),
                                 kJpeg))),
         kJpeg},
        {"UTF-16BE description",
         tag(4, 0,
             frame4("APIC", apic(2,
                                 std::string("\x00"
                                             "c\x00\x00",
                                             4),
                                 kPng))),
         kPng},
        {"GIF is refused",
         tag(3, 0, frame3("APIC", apic(0, std::string(1, '\0'), "GIF89a\x01\x00\x01\x00"))),
         std::nullopt},
        {"description without terminator",
         tag(3, 0,
             frame3("APIC", apic(1,
                                 "\xFF\xFE"
                                 "abc",
                                 std::string()))),
         std::nullopt},
        {"unknown text encoding", tag(3, 0, frame3("APIC", apic(7, std::string(1, '\0'), kJpeg))),
         std::nullopt},
        {"APIC in a v2.2 tag is not a picture frame", tag(2, 0, frame2("PIC", "x")), std::nullopt},
        {"picture shorter than its signature",
         tag(3, 0, frame3("APIC", apic(0, std::string(1, '\0'), "\xFF"))), std::nullopt},
    };
    for (const auto& c : cases) {
        auto t = ID3Tag::tagForFileAtPath(fx.write(c.file + "audio"));
        ASSERT_NE(t, nullptr) << c.name;
        EXPECT_EQ(t->imageDataFromFrameTitle("Attached picture"), c.picture) << c.name;
    }
}

TEST(ID3Tag, UnsynchronisedTagsGiveTheOriginalBytes) {
    Fixture fx;
    // Version 3: the whole tag after its header is unsynchronised.
    std::string body3 = frame3("TIT2", std::string("\x00Song", 5)) +
                        frame3("APIC", apic(0, std::string(1, '\0'), kJpeg));
    auto v3 =
        ID3Tag::tagForFileAtPath(fx.write(tag(3, 0x80, unsynchronise(body3)) + "\xFF\xFB audio"));
    ASSERT_NE(v3, nullptr);
    EXPECT_TRUE(v3->usesUnsynchronisation());
    EXPECT_EQ(v3->imageDataFromFrameTitle("Attached picture"), kJpeg);
    EXPECT_EQ(v3->stringValueForFrameTitle("Title"), "Song");

    // Version 4: frame by frame; the frame size counts the stored bytes.
    std::string stored = unsynchronise(apic(0, std::string(1, '\0'), kJpeg));
    auto v4 = ID3Tag::tagForFileAtPath(fx.write(tag(4, 0x80, frame4("APIC", stored, 0x02))));
    ASSERT_NE(v4, nullptr);
    EXPECT_EQ(v4->imageDataFromFrameTitle("Attached picture"), kJpeg);

    // Version 4 with a data-length indicator and a group byte before the data.
    std::string withExtras = std::string(1, '\x07') +
                             synchsafe(static_cast<uint32_t>(kPng.size() + 13)) +
                             apic(0, std::string(1, '\0'), kPng);
    auto v4b = ID3Tag::tagForFileAtPath(fx.write(tag(4, 0, frame4("APIC", withExtras, 0x41))));
    ASSERT_NE(v4b, nullptr);
    EXPECT_EQ(v4b->imageDataFromFrameTitle("Attached picture"), kPng);
}

TEST(ID3Tag, UndecodableOversizedAndTruncatedFramesGiveNoPicture) {
    Fixture fx;
    std::string pic = apic(0, std::string(1, '\0'), kJpeg);
    // Compressed (v2.3 flag 0x80, v2.4 flag 0x08) and encrypted frames.
    for (auto file :
         {tag(3, 0, frame3("APIC", be32(100) + pic, 0x80)),
          tag(3, 0, frame3("APIC", "\x01" + pic, 0x40)), tag(4, 0, frame4("APIC", pic, 0x08)),
          tag(4, 0, frame4("APIC", "\x01" + pic, 0x04))}) {
        auto t = ID3Tag::tagForFileAtPath(fx.write(file));
        ASSERT_NE(t, nullptr);
        ASSERT_EQ(t->frames().size(), 1u);
        EXPECT_FALSE(t->frames()[0]->isDecodable());
        EXPECT_EQ(t->imageDataFromFrameTitle("Attached picture"), std::nullopt);
    }
    // v2.3 grouping byte is skipped.
    auto grouped =
        ID3Tag::tagForFileAtPath(fx.write(tag(3, 0, frame3("APIC", "\x05" + pic, 0x20))));
    EXPECT_EQ(grouped->imageDataFromFrameTitle("Attached picture"), kJpeg);

    // A frame whose size reaches past the tag is not read.
    std::string over =
        "APIC" + be32(static_cast<uint32_t>(pic.size() + 50)) + std::string(2, '\0') + pic;
    auto oversized = ID3Tag::tagForFileAtPath(fx.write(tag(3, 0, over) + std::string(100, 'a')));
    ASSERT_NE(oversized, nullptr);
    EXPECT_TRUE(oversized->frames().empty());

    // The file ends inside the picture frame: the tag header promises more.
    std::string whole = tag(3, 0, frame3("TIT2", std::string("\x00T", 2)) + frame3("APIC", pic));
    auto cut = ID3Tag::tagForFileAtPath(fx.write(whole.substr(0, whole.size() - 5)));
    ASSERT_NE(cut, nullptr);
    EXPECT_EQ(cut->frames().size(), 1u);
    EXPECT_EQ(cut->imageDataFromFrameTitle("Attached picture"), std::nullopt);

    // Extended headers: skipped by version; one larger than the tag ends it.
    auto ext3 = ID3Tag::tagForFileAtPath(
        fx.write(tag(3, 0x40, be32(6) + std::string(6, '\0') + frame3("APIC", pic))));
    EXPECT_EQ(ext3->extendedHeaderSize(), 6);
    EXPECT_EQ(ext3->imageDataFromFrameTitle("Attached picture"), kJpeg);
    auto ext4 = ID3Tag::tagForFileAtPath(
        fx.write(tag(4, 0x40, synchsafe(6) + std::string("\x01\x00", 2) + frame4("APIC", pic))));
    EXPECT_EQ(ext4->imageDataFromFrameTitle("Attached picture"), kJpeg);
    // A size near the 32-bit limit, which would be -16 as a signed number. The tag must come back
    // without frames rather than start reading at a wrong place.
    auto extBig =
        ID3Tag::tagForFileAtPath(fx.write(tag(3, 0x40, be32(0xFFFFFFF0) + frame3("APIC", pic))));
    ASSERT_NE(extBig, nullptr);
    EXPECT_TRUE(extBig->frames().empty());
    // Version 2's flag bit 6 marks a compressed tag, which cannot be read.
    auto v22c = ID3Tag::tagForFileAtPath(
        fx.write(tag(2, 0x40, frame2("PIC", std::string("\x00JPG\x03\x00", 6) + kJpeg))));
    ASSERT_NE(v22c, nullptr);
    EXPECT_TRUE(v22c->frames().empty());
}

TEST(ID3Tag, TextValuesAndGenres) {
    Fixture fx;
    // Version 2 "T" frame: the payload is cut at its terminator.
    auto v2 =
        ID3Tag::tagForFileAtPath(fx.write(tag(2, 0,
                                              frame2("TAL", std::string("\x00"
                                                                        "Album\x00junk",
                                                                        11)) +
                                                  frame2("TCO", std::string("\x00Jazz", 5)))));
    ASSERT_NE(v2, nullptr);
    EXPECT_EQ(v2->frameForFrameTitle("Album")->data(), std::string("\x00"
                                                                   "Album",
                                                                   6));
    EXPECT_EQ(v2->genre(), "Jazz");

    std::string utf16 =
        std::string("\x01\xFF\xFE", 3) + std::string("B\x00\xE4\x00r\x00", 6);  // "Bär" LE
    // The title carries a byte order mark and the album, encoding 2, is big-endian without one.
    // D83D DE00 is a surrogate pair for U+1F600, which must become the four UTF-8 bytes F0 9F 98
    // 80 and not two separate characters. The zero after "Rock" must not reach the genre.
    auto v3 = ID3Tag::tagForFileAtPath(
        fx.write(tag(3, 0,
                     frame3("TIT2", utf16) + frame3("TCON", std::string("\x00Rock\x00", 6)) +
                         frame3("TALB", std::string("\x02\x00X\xD8\x3D\xDE\x00", 7)) +
                         frame3("COMM", std::string("\x00"
                                                    "eng\x00hi",
                                                    7)))));
    ASSERT_NE(v3, nullptr);
    EXPECT_EQ(v3->stringValueForFrameTitle("Title"), "B\xC3\xA4r");
    EXPECT_EQ(v3->stringValueForFrameTitle("Album"), "X\xF0\x9F\x98\x80");
    EXPECT_EQ(v3->genre(), "Rock");
    EXPECT_EQ(v3->stringValueForFrameTitle("Comments"), std::nullopt);  // not a text frame
    // Title, genre and album; the comment frame has a language code before its text and is not
    // counted.
    EXPECT_EQ(v3->framesWithText().size(), 3u);
    EXPECT_NE(v3->description().find("<ID3Tag version3.0 "), std::string::npos);
    EXPECT_NE(v3->description().find("TCON -- Genre>"), std::string::npos);
}

TEST(ID3Tag, Version1Trailer) {
    Fixture fx;
    // Fixed fields without lengths: 3 for "TAG", 30 each for title, artist and album, 4 for the
    // year, 30 for the comment and 1 for the genre, 128 in all. The title is padded with spaces
    // and then zeros, the artist with spaces alone, so both kinds must be trimmed.
    std::string trailer = "TAG" + std::string("Song  ") + std::string(24, '\0');
    trailer += std::string("Artist") + std::string(24, ' ');
    trailer += std::string(30, '\0') + "1999" + std::string(30, '\0') + "\x08";
    ASSERT_EQ(trailer.size(), 128u);
    auto t = ID3Tag::tagVersion1ForFileAtPath(fx.write("audio bytes" + trailer));
    ASSERT_NE(t, nullptr);
    // Version 0 marks a tag made from the trailer.
    EXPECT_EQ(t->version(), 0);
    // One frame per field, even for the album and comment that hold nothing but zeros.
    ASSERT_EQ(t->frames().size(), 6u);
    EXPECT_EQ(t->stringValueForFrameTitle("Title"), "Song");
    EXPECT_EQ(t->stringValueForFrameTitle("Artist"), "Artist");
    EXPECT_EQ(t->stringValueForFrameTitle("Year"), "1999");
    EXPECT_EQ(t->genre(), "Jazz");
    // The first file is one byte too short for a trailer; the second is long enough but has no
    // "TAG" 128 bytes before its end.
    EXPECT_EQ(ID3Tag::tagVersion1ForFileAtPath(fx.write(std::string(127, 'x'))), nullptr);
    EXPECT_EQ(ID3Tag::tagVersion1ForFileAtPath(fx.write(std::string(200, 'x'))), nullptr);

    EXPECT_EQ(ID3Tag::id3v1genreList().size(), 148u);
    // Valid numbers run from 0 to 147, the last index of the 148 entries. 255 lies outside the
    // list and gives no genre instead of an out-of-range read.
    EXPECT_EQ(ID3Tag::genreForIdentifier(0), "Blues");
    EXPECT_EQ(ID3Tag::genreForIdentifier(147), "Synthpop");
    EXPECT_EQ(ID3Tag::genreForIdentifier(255), std::nullopt);
}

TEST(ID3Tag, PictureFramesAreTitledForTheCollector) {
    // Titles are looked up by identifier and version together. The picture ids of three versions
    // share one title, which lets the tests above ask for a picture without knowing the tag's
    // version; under version 0 APIC has no title.
    EXPECT_EQ(ID3Frame::titleForIdentifier("PIC", 2), "Attached picture");
    EXPECT_EQ(ID3Frame::titleForIdentifier("APIC", 3), "Attached picture");
    EXPECT_EQ(ID3Frame::titleForIdentifier("APIC", 4), "Attached picture");
    EXPECT_EQ(ID3Frame::titleForIdentifier("TCO", 2), "Genre");
    EXPECT_EQ(ID3Frame::titleForIdentifier("TCON", 4), "Genre");
    EXPECT_EQ(ID3Frame::titleForIdentifier("APIC", 0), std::nullopt);
    EXPECT_EQ(ID3Frame::titleForIdentifier("ZZZZ", 3), std::nullopt);
}

TEST(ID3Tag, ImageOfAPictureFrame) {
    Fixture fx;
    // A start marker and a frame header, FF C0, with length 17 and 8-bit samples. Height comes
    // before width: 00 20 is 32 and 00 40 is 64.
    std::string jpeg =
        std::string("\xFF\xD8\xFF\xC0\x00\x11\x08\x00\x20\x00\x40\x03", 12) + std::string(20, '\0');
    auto good = ID3Tag::tagForFileAtPath(
        fx.write(tag(3, 0, frame3("APIC", apic(0, std::string(1, '\0'), jpeg)))));
    auto img = good->imageValueFromFrameTitle("Attached picture");
    ASSERT_TRUE(img.has_value());
    EXPECT_EQ(img->width(), 64);
    EXPECT_EQ(img->height(), 32);
    EXPECT_EQ(img->data(), jpeg);

    wntest::LogCapture log;
    // kJpeg has the JPEG signature, so its bytes are returned elsewhere, but it has no frame
    // header to give a width and height. Making an image from it fails with a log line, not with
    // an exception.
    auto bad = ID3Tag::tagForFileAtPath(
        fx.write(tag(3, 0, frame3("APIC", apic(0, std::string(1, '\0'), kJpeg)))));
    EXPECT_FALSE(bad->imageValueFromFrameTitle("Attached picture").has_value());
    EXPECT_TRUE(log.contains("ID3Frame could not create image from image data"));
}

}  // namespace
