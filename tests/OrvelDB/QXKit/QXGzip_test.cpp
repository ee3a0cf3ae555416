/*
 * Checks gzip and zlib packing in memory and between files, with fixtures made by the gzip tool or
 * by zlib directly rather than by QXData. The in-memory calls answer nullopt on failure, the file
 * calls answer false, and inflateGzipAtPath throws on unusable paths. The WhilePossible calls peel
 * one layer after another as long as the gzip signature is present, within a cap on layers and one
 * on output size. Each test has its own scratch folder, whose listing shows whether an
 * intermediate file was left.
 */
#include "OrvelDB/QXKit/QXGzip.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <stdexcept>

#include "support/TestSupport.h"

namespace {

// Gzip fixtures are made with the gzip tool while the test runs.
class QXGzipTest : public ::testing::Test {
  protected:
    // `layers` passes of "gzip -c" over the contents.
    std::string gzipTool(const std::string& contents, int layers = 1) {
        std::string in = dir_.file("in"), out = dir_.file("out");
        wntest::writeFile(in, contents);
        // Each pass compresses "in" to "out" and renames the result over "in", so the next pass
        // wraps the previous one. The last result stays on disk as "in", which is why that name
        // turns up in the folder listings below.
        for (int i = 0; i < layers; ++i) {
            std::string command = "gzip -c < '" + in + "' > '" + out + "'";
            if (std::system(command.c_str()) != 0) throw std::runtime_error("gzip failed");
            std::filesystem::rename(out, in);
        }
        return wntest::readFile(in);
    }
    // A zlib-wrapped stream, made by zlib itself.
    static std::string zlibWrapped(const std::string& contents) {
        // compressBound gives the worst-case size. compress then overwrites size with the bytes
        // really used, and the string is cut to that; otherwise trailing zeros would follow the
        // stream.
        uLongf size = compressBound(contents.size());
        std::string out(size, '\0');
        compress(reinterpret_cast<Bytef*>(out.data()), &size,
                 reinterpret_cast<const Bytef*>(contents.data()), contents.size());
        out.resize(size);
        return out;
    }
    // The fixed seed gives the same text on every run. Random letters shrink only moderately, so
    // the packed data stays long enough to span several buffers or to be cut in the middle.
    static std::string randomText(size_t size, unsigned seed = 7) {
        std::mt19937 random(seed);
        std::string s;
        for (size_t i = 0; i < size; ++i) s += static_cast<char>('a' + random() % 26);
        return s;
    }
    std::string writeFixture(const std::string& name, const std::string& contents) {
        std::string path = dir_.file(name);
        wntest::writeFile(path, contents);
        return path;
    }
    // Sorted, because directory_iterator promises no order and the tests compare whole lists.
    std::vector<std::string> folderEntries() const {
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(dir_.path()))
            names.push_back(e.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }

    wntest::TempDir dir_;
    const std::string feed_ =
        "<?xml version=\"1.0\"?><rss><channel><title>Wavenest</title></channel></rss>\n";
};

TEST_F(QXGzipTest, OneAndTwoLayers) {
    EXPECT_EQ(QXData::inflateGzip(gzipTool(feed_)), feed_);
    EXPECT_EQ(QXData::inflateGzipWhilePossible(gzipTool(feed_)), feed_);
    std::string twice = gzipTool(feed_, 2);
    EXPECT_EQ(QXData::inflateGzipWhilePossible(twice), feed_);
    EXPECT_TRUE(QXData::hasGzipSignature(*QXData::inflateGzip(twice)));  // one layer at a time
}

TEST_F(QXGzipTest, NotGzipIsAnsweredUnchanged) {
    EXPECT_EQ(QXData::inflateGzipWhilePossible(feed_), feed_);
    EXPECT_EQ(QXData::inflateGzipWhilePossible("\x1f\x8b\x08"),
              "\x1f\x8b\x08");  // needs more than 3 bytes
    EXPECT_EQ(QXData::inflateGzipWhilePossible(""), "");
    EXPECT_EQ(QXData::inflateGzip(""), "");
    EXPECT_EQ(QXData::inflate(""), "");
    EXPECT_EQ(QXData::deflate(""), "");
}

TEST_F(QXGzipTest, TwoMembersAreBothInflated) {
    std::string members = gzipTool("hello ") + gzipTool("world\n");
    EXPECT_EQ(QXData::inflateGzip(members), "hello world\n");
    EXPECT_EQ(QXData::inflateGzipWhilePossible(members), "hello world\n");
    // Bytes after the last member that are not another member are ignored.
    EXPECT_EQ(QXData::inflateGzip(members + std::string(16, '\0')), "hello world\n");
    // A member that follows but is cut short spoils the whole layer.
    std::string second = gzipTool("world\n");
    // Dropping four bytes removes just the length field of the second member's trailer. Its
    // signature and data are intact, so it counts as a member that fails, not as trailing bytes to
    // ignore.
    EXPECT_EQ(QXData::inflateGzip(gzipTool("hello ") + second.substr(0, second.size() - 4)),
              std::nullopt);
}

TEST_F(QXGzipTest, TruncatedAndCorruptLayersFail) {
    std::string gz = gzipTool(randomText(5000));
    // The trailer is 8 bytes, CRC-32 then length. Cuts of 1 and 4 damage the length, 8 removes the
    // whole trailer, and half ends inside the compressed data. The last cut keeps only the first 4
    // bytes, still enough to pass the signature test, so the looping call must fail too instead of
    // handing the input back unchanged.
    for (size_t cut : {size_t(1), size_t(4), size_t(8), gz.size() / 2, gz.size() - 4}) {
        EXPECT_EQ(QXData::inflateGzip(gz.substr(0, gz.size() - cut)), std::nullopt) << cut;
        EXPECT_EQ(QXData::inflateGzipWhilePossible(gz.substr(0, gz.size() - cut)), std::nullopt)
            << cut;
    }
    std::string badCRC = gz;
    // The data still decodes to the right text after this flip; only the checksum comparison can
    // notice it.
    badCRC[gz.size() - 8] ^= 0x01;  // the trailer's CRC-32
    EXPECT_EQ(QXData::inflateGzipWhilePossible(badCRC), std::nullopt);
    std::string badLength = gz;
    badLength[gz.size() - 4] ^= 0x01;  // the trailer's length
    EXPECT_EQ(QXData::inflateGzipWhilePossible(badLength), std::nullopt);
    // A bad inner layer spoils the whole loop.
    std::string inner = gzipTool(feed_);
    inner[inner.size() - 8] ^= 0x01;
    // The outer layer is sound and inflates. The failure of the inner one must not be answered
    // with the half-unwrapped data.
    EXPECT_EQ(QXData::inflateGzipWhilePossible(gzipTool(inner)), std::nullopt);
}

TEST_F(QXGzipTest, ZlibWrappedInput) {
    std::string wrapped = zlibWrapped(feed_);
    EXPECT_EQ(QXData::inflateGzipWhilePossible(wrapped), wrapped);  // no gzip signature: unchanged
    EXPECT_EQ(QXData::inflateGzip(wrapped), std::nullopt);          // gzip wrapper only
    EXPECT_EQ(QXData::inflate(wrapped), feed_);
    EXPECT_EQ(QXData::inflate(gzipTool(feed_)), std::nullopt);  // and the other way round
    // A zlib stream ends with a 4-byte Adler-32 checksum. Two bytes less leave all the data but an
    // incomplete checksum, which counts as a failure.
    EXPECT_EQ(QXData::inflate(wrapped.substr(0, wrapped.size() - 2)), std::nullopt);
}

TEST_F(QXGzipTest, DeflateMakesAZlibStream) {
    // Three shapes of input: a short text, a long one that packs moderately, and a long run of one
    // letter that packs to almost nothing.
    for (const std::string& contents : {feed_, randomText(100000), std::string(300000, 'x')}) {
        auto packed = QXData::deflate(contents);
        ASSERT_TRUE(packed);
        std::string back(contents.size(), '\0');
        // Goes in as the buffer's capacity and comes out as the bytes written. The buffer is
        // exactly as long as the contents, so a stream that holds more makes uncompress fail.
        uLongf size = back.size();
        ASSERT_EQ(uncompress(reinterpret_cast<Bytef*>(back.data()), &size,
                             reinterpret_cast<const Bytef*>(packed->data()), packed->size()),
                  Z_OK);
        EXPECT_EQ(size, contents.size());
        EXPECT_TRUE(back == contents);
    }
}

TEST_F(QXGzipTest, OutputGrowsAsNeededUpToTheCap) {
    std::string big(4 << 20, 'z');  // compresses about 1000:1
    std::string gz = gzipTool(big);
    // Makes sure the fixture really expands more than a hundredfold: 4194304 bytes must come from
    // fewer than 41944. Otherwise a buffer sized from the input might never need to grow.
    ASSERT_LT(gz.size() * 100, big.size());
    // (Compared as booleans: a mismatch must not print megabytes.)
    EXPECT_TRUE(QXData::inflateGzip(gz) == big);
    EXPECT_TRUE(QXData::inflateGzip(gz, big.size()) == big);  // exactly the cap is allowed
    wntest::LogCapture log;
    EXPECT_FALSE(QXData::inflateGzip(gz, big.size() - 1).has_value());
    // The outer layer inflates to the small gz and stays under 1 MiB. The inner one would give 4
    // MiB, so the cap has to hold for later layers as well as the first.
    EXPECT_EQ(QXData::inflateGzipWhilePossible(gzipTool(gz), 1 << 20), std::nullopt);
    EXPECT_TRUE(log.contains("refused"));
}

TEST_F(QXGzipTest, LayerBombPastTheCapIsRefused) {
    // The name, and the message text expected here and in the file test, assume that
    // kMaxGzipLayers is 8. Whoever changes the constant has to change those texts too.
    std::string eight = gzipTool(feed_, QXData::kMaxGzipLayers);
    EXPECT_EQ(QXData::inflateGzipWhilePossible(eight), feed_);
    wntest::LogCapture log;
    // With nine layers the data left after the eighth still has a signature. The answer is
    // nullopt, not that remaining layer.
    EXPECT_EQ(QXData::inflateGzipWhilePossible(gzipTool(feed_, QXData::kMaxGzipLayers + 1)),
              std::nullopt);
    EXPECT_TRUE(log.contains("more than 8 gzip layers"));
}

// ---- Files ---------------------------------------------------------------

TEST_F(QXGzipTest, FileToFile) {
    std::string contents = randomText(200000);  // many 16 KiB chunks both ways
    std::string from = writeFixture("a.gz", gzipTool(contents));
    EXPECT_TRUE(QXData::inflateGzipAtPath(from, dir_.file("a")));
    EXPECT_TRUE(wntest::readFile(dir_.file("a")) == contents);

    std::string members = writeFixture("m.gz", gzipTool("hello ") + gzipTool("world\n"));
    EXPECT_TRUE(QXData::inflateGzipAtPath(members, dir_.file("m")));
    EXPECT_EQ(wntest::readFile(dir_.file("m")), "hello world\n");
}

TEST_F(QXGzipTest, FileToFileMemberBoundaryAcrossAReadChunk) {
    // Stored (level 0) members have a predictable size: find one whose end
    // falls one byte before the 16 KiB read boundary, so the next member's
    // magic is split between two reads.
    auto storedGzip = [](const std::string& contents) {
        z_stream zs{};
        // Window bits 31 are 15, the largest window, plus 16, which asks zlib for a gzip wrapper.
        // Level 0 stores the data without compressing it.
        deflateInit2(&zs, 0, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
        // The bound plus some slack lets a single deflate call with Z_FINISH write the whole
        // member, so no output loop is needed.
        std::string out(deflateBound(&zs, contents.size()) + 64, '\0');
        zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(contents.data()));
        zs.avail_in = contents.size();
        zs.next_out = reinterpret_cast<Bytef*>(out.data());
        zs.avail_out = out.size();
        deflate(&zs, Z_FINISH);
        out.resize(zs.total_out);
        deflateEnd(&zs);
        return out;
    };
    std::string first;
    std::string firstContents;
    // Searches downward for the content length that gives a member of 16383 bytes. The wrapper
    // takes 10 bytes of header and 8 of trailer, and each stored block 5 more, so with one block
    // the match is 16360. firstContents is kept outside the loop because n is stepped once more
    // after the match.
    for (size_t n = 16383; n > 16200 && first.size() != 16383; --n) {
        firstContents = randomText(n, 3);
        first = storedGzip(firstContents);
    }
    ASSERT_EQ(first.size(), 16383u);
    // The first 16384-byte read takes the 16383 bytes of the first member and the 0x1f of the
    // next; 0x8b arrives with the second read. A check that looks at one read alone would miss the
    // second member and lose "tail".
    std::string from = writeFixture("split.gz", first + gzipTool("tail\n"));
    EXPECT_TRUE(QXData::inflateGzipAtPath(from, dir_.file("split")));
    EXPECT_TRUE(wntest::readFile(dir_.file("split")) == firstContents + "tail\n");
    EXPECT_TRUE(QXData::inflateGzip(first + gzipTool("tail\n")) == firstContents + "tail\n");
}

TEST_F(QXGzipTest, FileToFileFailuresLeaveNoDestination) {
    std::string gz = gzipTool(randomText(50000));
    // Ten bytes are the 8-byte trailer and the last two of the compressed data, so the stream
    // itself never reaches its end.
    std::string truncated = writeFixture("t.gz", gz.substr(0, gz.size() - 10));
    EXPECT_FALSE(QXData::inflateGzipAtPath(truncated, dir_.file("t")));
    std::string badCRC = gz;
    badCRC[gz.size() - 8] ^= 0x01;
    // The checksum comes last, so the mismatch shows only after all contents have been inflated.
    // Even then no destination may remain.
    EXPECT_FALSE(QXData::inflateGzipAtPath(writeFixture("c.gz", badCRC), dir_.file("c")));
    EXPECT_FALSE(
        QXData::inflateGzipAtPath(writeFixture("z", zlibWrapped(feed_)), dir_.file("zout")));
    EXPECT_FALSE(std::filesystem::exists(dir_.file("t")));
    EXPECT_FALSE(std::filesystem::exists(dir_.file("c")));
    EXPECT_FALSE(std::filesystem::exists(dir_.file("zout")));
}

TEST_F(QXGzipTest, FileToFileArgumentsAreChecked) {
    std::string gz = writeFixture("a.gz", gzipTool(feed_));
    writeFixture("exists", "keep");
    // Returns the text of a logic_error, or "no exception" when the call comes back normally, so
    // each check below compares one string. An exception of another type passes through and fails
    // the test.
    auto message = [](const std::function<void()>& call) -> std::string {
        try {
            call();
        } catch (const std::logic_error& e) {
            return e.what();
        }
        return "no exception";
    };
    EXPECT_EQ(message([&] { QXData::inflateGzipAtPath("", dir_.file("x")); }),
              "Invalid parameter not satisfying: 0 < [inFromPath length]");
    EXPECT_EQ(message([&] { QXData::inflateGzipAtPath(gz, ""); }),
              "Invalid parameter not satisfying: 0 < [inToPath length]");
    EXPECT_EQ(message([&] { QXData::inflateGzipAtPath(dir_.file("missing"), dir_.file("x")); }),
              "File must exists and must not be a dir at " + dir_.file("missing"));
    EXPECT_EQ(message([&] { QXData::inflateGzipAtPath(dir_.path(), dir_.file("x")); }),
              "File must exists and must not be a dir at " + dir_.path());
    EXPECT_EQ(message([&] { QXData::inflateGzipAtPath(gz, dir_.file("exists")); }),
              "File must not exists at " + dir_.file("exists"));
    // The refusal has to come before the destination is opened for writing, or its contents would
    // be gone.
    EXPECT_EQ(wntest::readFile(dir_.file("exists")), "keep");
}

TEST_F(QXGzipTest, FileLayers) {
    std::string from = writeFixture("feed.gz.gz", gzipTool(feed_, 2));
    EXPECT_TRUE(QXData::inflateGzipWhilePossibleAtPath(from, dir_.file("feed")));
    EXPECT_EQ(wntest::readFile(dir_.file("feed")), feed_);
    // No intermediate layer is left behind.
    EXPECT_EQ(folderEntries(), (std::vector<std::string>{"feed", "feed.gz.gz", "in"}));

    std::string plain = writeFixture("plain.xml", feed_);
    // Input without a signature is a success that writes nothing. A caller cannot take true to
    // mean that the destination exists and has to go on with the source in that case.
    EXPECT_TRUE(QXData::inflateGzipWhilePossibleAtPath(plain, dir_.file("plain.out")));
    EXPECT_FALSE(std::filesystem::exists(dir_.file("plain.out")));
}

TEST_F(QXGzipTest, FileLayerFailuresAndTheLayerCap) {
    std::string inner = gzipTool(feed_);
    inner[inner.size() - 8] ^= 0x01;
    std::string from = writeFixture("bad.gz.gz", gzipTool(inner));
    EXPECT_FALSE(QXData::inflateGzipWhilePossibleAtPath(from, dir_.file("bad")));
    EXPECT_FALSE(std::filesystem::exists(dir_.file("bad")));

    std::string eight = writeFixture("eight", gzipTool(feed_, QXData::kMaxGzipLayers));
    EXPECT_TRUE(QXData::inflateGzipWhilePossibleAtPath(eight, dir_.file("eight.out")));
    EXPECT_EQ(wntest::readFile(dir_.file("eight.out")), feed_);

    wntest::LogCapture log;
    std::string nine = writeFixture("nine", gzipTool(feed_, QXData::kMaxGzipLayers + 1));
    EXPECT_FALSE(QXData::inflateGzipWhilePossibleAtPath(nine, dir_.file("nine.out")));
    EXPECT_FALSE(std::filesystem::exists(dir_.file("nine.out")));
    EXPECT_TRUE(log.contains("more than 8 gzip layers"));
    // Neither the corrupt inner layer nor the ninth layer leaves a partial result or an
    // intermediate file; the only output is that of the eight-layer input.
    EXPECT_EQ(folderEntries(),
              (std::vector<std::string>{"bad.gz.gz", "eight", "eight.out", "in", "nine"}));
}

TEST_F(QXGzipTest, InPlaceInflation) {
    std::string path = writeFixture("feed", gzipTool(feed_, 2));
    std::filesystem::permissions(path, std::filesystem::perms(0640));
    // Source and destination may be the same path here, whereas inflateGzipAtPath refuses a
    // destination that exists. The result takes the source's place and keeps its mode, 0640.
    EXPECT_TRUE(QXData::inflateGzipWhilePossibleAtPath(path, path));
    EXPECT_EQ(wntest::readFile(path), feed_);
    EXPECT_EQ(std::filesystem::status(path).permissions(), std::filesystem::perms(0640));
    EXPECT_EQ(folderEntries(), (std::vector<std::string>{"feed", "in"}));
}

TEST_F(QXGzipTest, FailedInPlaceInflationLeavesTheSourceAsItWas) {
    std::string corrupt = gzipTool(feed_);
    corrupt[corrupt.size() - 8] ^= 0x01;
    struct Case {
        const char* name;
        std::string contents;
    } cases[] = {
        {"corrupt outer layer", corrupt},
        {"corrupt inner layer", gzipTool(corrupt)},
        {"truncated", gzipTool(feed_).substr(0, 20)},
        {"too many layers", gzipTool(feed_, QXData::kMaxGzipLayers + 1)},
    };
    // Each case overwrites the same file. The truncated one keeps 20 bytes, past the 10-byte gzip
    // header, so it is recognised as gzip and fails in its data. Two of the cases fail only after
    // an outer layer has been inflated, so the source must not be replaced before the last layer
    // is done.
    for (const Case& c : cases) {
        std::string path = writeFixture("feed", c.contents);
        wntest::LogCapture log;
        EXPECT_FALSE(QXData::inflateGzipWhilePossibleAtPath(path, path)) << c.name;
        EXPECT_TRUE(wntest::readFile(path) == c.contents) << c.name;
        EXPECT_EQ(folderEntries(), (std::vector<std::string>{"feed", "in"})) << c.name;
    }
}

}  // namespace
