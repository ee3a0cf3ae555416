/*
 * Writes small MP4 files byte by byte into a temporary folder and checks what RVQTFileParser reads
 * back. atom() and dataAtom() build the boxes, moovWith() puts items on the moov/udta/meta/ilst
 * path, and Fixture turns the bytes into files. Results are looked at either as a tree from
 * parseFileAtPath or as tags from metaDataDictionaryForFileAtPath. The last test makes its own
 * parser and changes the resource folder through a process-wide environment variable, which it has
 * to put back.
 */
#include "QXMediaKit/AAC/RVQTFileParser.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "platform/Paths.h"
#include "support/TestSupport.h"

namespace {

using wntest::be32;

// The size counts its own 8-byte header, so atom("free", "x") is 9 bytes long and says 9. The type
// must be four characters, or the size no longer matches the bytes.
std::string atom(const std::string& type, const std::string& payload) {
    return be32(static_cast<uint32_t>(8 + payload.size())) + type + payload;
}
// The value starts 16 bytes into the atom, after size, type, type indicator and a zero locale. The
// title below keeps the default 13 and is still expected back as text.
std::string dataAtom(const std::string& value, uint32_t typeIndicator = 13) {
    return atom("data", be32(typeIndicator) + be32(0) + value);
}
// moov/udta/meta/ilst holding the given items.
std::string moovWith(const std::string& items) {
    // The four zero bytes are meta's version and flags, which stand before its first child. hdlr
    // comes ahead of ilst, so the items are found only by stepping over a sibling.
    return atom("moov", atom("udta", atom("meta", std::string(4, '\0') +
                                                      atom("hdlr", std::string(25, 'h')) +
                                                      atom("ilst", items))));
}
const std::string kJpeg =
    std::string("\xFF\xD8\xFF\xE0", 4) + "jpeg-bytes" + std::string("\xFF\xD9", 2);
const std::string kCopyright =
    "\xC2\xA9";  // U+00A9 as UTF-8: the byte A9 of the type read as Latin-1

// A missing key gives nullopt, while a value of another type makes std::get throw, so a wrongly
// typed picture can't pass for an absent one.
std::optional<std::string> cover(const RVQTFileParser::MetaData& md) {
    auto it = md.find("Attached picture");
    if (it == md.end()) return std::nullopt;
    return std::get<RVQTData>(it->second).bytes;
}

struct Fixture {
    wntest::TempDir dir;
    int n = 0;
    std::string write(const std::string& bytes) {
        std::string path = dir.file("f" + std::to_string(n++) + ".m4a");
        wntest::writeFile(path, bytes);
        return path;
    }
};

TEST(RVQTFileParser, CoverAndTextItemsFromTheMetadataChain) {
    Fixture fx;
    // The track number holds the 16-bit big-endian values 0, 5, 12, 0, and only the middle two are
    // expected back; the genre bytes 00 08 give 8.
    std::string items =
        atom("\xA9nam", dataAtom("Title \xC3\xA9")) + atom("covr", dataAtom(kJpeg, 13)) +
        atom("trkn", dataAtom(std::string("\x00\x00\x00\x05\x00\x0c\x00\x00", 8), 0)) +
        atom("gnre", dataAtom(std::string("\x00\x08", 2), 0));
    std::string file =
        atom("ftyp", "M4A mp42isom") + atom("mdat", std::string(1000, 'a')) + moovWith(items);
    auto& parser = RVQTFileParser::sharedInstance();
    auto md = parser.metaDataDictionaryForFileAtPath(fx.write(file));
    EXPECT_EQ(cover(md), kJpeg);
    EXPECT_EQ(std::get<std::string>(md.at("Title")), "Title \xC3\xA9");
    EXPECT_EQ(std::get<std::vector<int>>(md.at("Track number")), (std::vector<int>{5, 12}));
    EXPECT_EQ(std::get<int>(md.at("Genre")), 8);

    auto atoms = parser.parseFileAtPath(fx.write(file));
    ASSERT_EQ(atoms.size(), 3u);
    EXPECT_EQ(atoms[0]->type(), "ftyp");
    // The media data is walked over, not read.
    EXPECT_EQ(atoms[1]->type(), "mdat");
    EXPECT_EQ(atoms[1]->size(), 1008u);
    EXPECT_FALSE(atoms[1]->data().has_value());
    // The meta atom's version and flags are not taken for a child.
    const auto& meta = (*(*atoms[2]->subAtoms())[0]->subAtoms())[0];
    ASSERT_EQ(meta->type(), "meta");
    ASSERT_EQ(meta->subAtoms()->size(), 2u);
    EXPECT_EQ((*meta->subAtoms())[0]->type(), "hdlr");
    EXPECT_EQ((*(*meta->subAtoms())[1]->subAtoms())[0]->type(), kCopyright + "nam");
}

TEST(RVQTFileParser, LargeSizesTruncationAndDuplicates) {
    Fixture fx;
    auto& parser = RVQTFileParser::sharedInstance();
    // 32-bit size 1, then a 64-bit size of 24: 16-byte header, 8-byte payload.
    std::string large = be32(1) + "free" + std::string("\0\0\0\0\0\0\0\x18", 8) + "12345678";
    // The 9-byte atom behind the large one is found only if the walk moves on by the 64-bit size,
    // to offset 24.
    auto atoms = parser.parseFileAtPath(fx.write(large + atom("free", "x")));
    ASSERT_EQ(atoms.size(), 2u);
    EXPECT_EQ(atoms[0]->size(), 24u);

    // Cut inside the media data: the atoms before it remain, the cut one is dropped.
    std::string whole = atom("ftyp", "M4A ") + moovWith(atom("covr", dataAtom(kJpeg))) +
                        atom("mdat", std::string(500, 'a'));
    // The last atom still claims 508 bytes but only 408 are left, so its end lies past the end of
    // the file.
    auto cut = fx.write(whole.substr(0, whole.size() - 100));
    EXPECT_EQ(parser.parseFileAtPath(cut).size(), 2u);
    EXPECT_EQ(cover(parser.metaDataDictionaryForFileAtPath(cut)), kJpeg);

    // Two cover items: the later one wins.
    std::string second = kJpeg + "second";
    auto two = fx.write(moovWith(atom("covr", dataAtom(kJpeg)) + atom("covr", dataAtom(second))));
    EXPECT_EQ(cover(parser.metaDataDictionaryForFileAtPath(two)), second);

    std::string integers3 = std::string("\x00\x00\x00\x01\x00\x02", 6);
    auto three = fx.write(
        moovWith(atom("trkn", dataAtom(integers3, 0)) + atom("disk", dataAtom("\x00\x00\x00", 0))));
    auto md = parser.metaDataDictionaryForFileAtPath(three);
    EXPECT_EQ(std::get<std::vector<int>>(md.at("Track number")), (std::vector<int>{1}));
    EXPECT_EQ(std::get<std::vector<int>>(md.at("Disc number")), (std::vector<int>{}));
}

TEST(RVQTFileParser, SizesBeyondTheParentOrFileGiveNoPicture) {
    Fixture fx;
    auto& parser = RVQTFileParser::sharedInstance();
    std::string covr = atom("covr", dataAtom(kJpeg));
    // Each file has one flaw. In the first, data claims 16 + 16 + 40 = 72 bytes where covr has 32
    // left; the 100 bytes of "z" keep that claim inside the file, so only the parent's end can
    // rule it out. In the third, the size is the largest signed 64-bit number, which overflows
    // signed arithmetic once a positive offset is added.
    struct Case {
        const char* name;
        std::string file;
    } cases[] = {
        // The data atom claims more than its cover item holds.
        {"child larger than parent",
         moovWith(be32(8 + 8 + 8 + kJpeg.size()) + "covr" + be32(8 + 8 + kJpeg.size() + 40) +
                  "data" + std::string(8, '\0') + kJpeg) +
             std::string(100, 'z')},
        {"moov larger than the file", be32(1 << 30) + moovWith(covr).substr(4)},
        {"64-bit size beyond the file",
         be32(1) + "moov" + std::string("\x7f\xff\xff\xff\xff\xff\xff\xff", 8) + covr},
        {"size smaller than the header", be32(4) + "moov" + covr},
        {"data atom shorter than type and locale", moovWith(atom("covr", atom("data", "1234567")))},
        {"item without data atom", moovWith(atom("covr", ""))},
        {"meta too small for version and flags", atom("moov", atom("udta", atom("meta", "ab")))},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(cover(parser.metaDataDictionaryForFileAtPath(fx.write(c.file))), std::nullopt)
            << c.name;
    }

    // Nesting is capped: 2000 nested "moov" atoms parse without exhausting the stack.
    std::string nested = covr;
    // Each pass adds an 8-byte header with a correct size, so 2000 levels need only 16,040 bytes.
    for (int i = 0; i < 2000; ++i) nested = atom("moov", nested);
    EXPECT_EQ(cover(parser.metaDataDictionaryForFileAtPath(fx.write(nested))), std::nullopt);

    // A FIFO or a folder gives nothing and does not block.
    std::string fifo = fx.dir.file("pipe.m4a");
    // Opening a FIFO for reading normally waits for a writer, and none comes here. The assertion
    // matters because a missing path would give an empty result too.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_TRUE(parser.parseFileAtPath(fifo).empty());
    EXPECT_TRUE(parser.metaDataDictionaryForFileAtPath(fx.dir.path()).empty());
    EXPECT_TRUE(parser.metaDataDictionaryForFileAtPath(fx.dir.file("missing.m4a")).empty());
}

TEST(RVQTFileParser, ValueFormats) {
    auto item = RVQTAtom::atomWithType("x", 0);
    auto data = RVQTAtom::atomWithType("data", 0);
    // Eight bytes stand for type and locale; the value is FF FE, which is -2 as a signed 16-bit
    // number and never valid in UTF-8.
    data->setData(std::string(8, '\0') + std::string("\xFF\xFE", 2));
    item->setSubAtoms({data});
    EXPECT_EQ(std::get<int>(*item->parsedAtomDataOfFormat("genre")), -2);
    EXPECT_EQ(item->parsedAtomDataOfFormat("text"), std::nullopt);  // not UTF-8
    EXPECT_EQ(std::get<RVQTData>(*item->parsedAtomDataOfFormat("image")).bytes, "\xFF\xFE");
    EXPECT_EQ(item->parsedAtomDataOfFormat("unknown"), std::nullopt);
    EXPECT_EQ(RVQTAtom::atomWithType("leaf", 8)->parsedAtomDataOfFormat("image"), std::nullopt);
    EXPECT_EQ(data->description(), "Data atom: data, size: 10\n");
    EXPECT_EQ(item->description(),
              "Container atom: x, subatoms: 1\n, = {Data atom: data, size: 10\n}\n");
}

}  // namespace

namespace {

TEST(RVQTFileParser, AMissingResourceIsReportedAndTriedAgain) {
    Fixture fx;
    std::string file = fx.write(moovWith(atom("covr", dataAtom(kJpeg))));
    std::string saved = platform::resourcesDirectory();
    // The same instance is used before and after the folder is restored, so a failed load that was
    // remembered would show up in the last check.
    RVQTFileParser parser;
    {
        wntest::LogCapture log;
        setenv("WAVENEST_RESOURCES", fx.dir.file("nothing-here").c_str(), 1);
        // A fatal assertion here would leave the test before the variable is restored, and later
        // tests would look in the wrong folder.
        EXPECT_TRUE(parser.metaDataDictionaryForFileAtPath(file).empty());
        EXPECT_TRUE(log.contains(
            "couldn't find QTAtoms dictionary - file missing or no more file handles left"));
    }
    setenv("WAVENEST_RESOURCES", saved.c_str(), 1);
    EXPECT_EQ(cover(parser.metaDataDictionaryForFileAtPath(file)), kJpeg);
}

}  // namespace
