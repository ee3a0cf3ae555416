// Covers of files made by ffmpeg, eyeD3 and AtomicParsley at test time
// (tests/fixtures/make-media-fixtures.sh), compared byte for byte with what
// another of those tools extracts from the same file.
//
// The files are made once per build tree (in <build>/test-media-fixtures,
// again whenever the script changes); the test processes that ctest runs
// side by side take turns through a file lock.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "OrvelDB/QXKit/QXData.h"
#include "QXMediaKit/AAC/RVQTFileParser.h"
#include "QXMediaKit/ID3/ID3Tag.h"
#include "support/TestSupport.h"

namespace {

// Both are full paths: the media file and the picture another tool took out of it.
struct Entry {
    std::string file, cover;
};

// The static members are filled once per test process and then only read by the tests.
class MediaFixtures : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        namespace fs = std::filesystem;
        root_ = std::string(WN_BINARY_DIR) + "/test-media-fixtures";
        fs::create_directories(root_);
        std::string script = std::string(WN_FIXTURES_DIR) + "/make-media-fixtures.sh";
        // Hashing the script's text, not its time stamp, means a fresh checkout of the same script
        // does not trigger a rebuild.
        std::string stamp = QXData::md5DigestString(wntest::readFile(script)).value();
        // The lock file lies beside the files directory, not in it, because remove_all below would
        // otherwise delete it. A process arriving later would then create and lock a new file
        // while the first one was still working.
        int lock = ::open((root_ + "/.lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644);
        ASSERT_GE(lock, 0);
        flock(lock, LOCK_EX);
        // Compared after the lock is held: a process that waited finds the stamp its predecessor
        // wrote and skips the work.
        if (wntest::readFile(root_ + "/stamp") != stamp) {
            std::error_code ec;
            fs::remove_all(root_ + "/files", ec);
            std::string cmd =
                "'" + script + "' '" + root_ + "/files' >'" + root_ + "/make.log' 2>&1";
            // The stamp is written last and only on success, so a failed run is tried again by the
            // next process. The script's output stays in make.log for the skip message.
            if (std::system(cmd.c_str()) == 0) wntest::writeFile(root_ + "/stamp", stamp);
        }
        // Read back while still locked, so it holds for both ways here, files just made and files
        // found ready.
        made_ = wntest::readFile(root_ + "/stamp") == stamp;
        flock(lock, LOCK_UN);
        ::close(lock);
        if (!made_) return;
        std::istringstream manifest(wntest::readFile(root_ + "/files/manifest"));
        std::string file, cover;
        // Names are split at white space, so neither may contain a blank. A file name without a
        // cover name after it is dropped.
        while (manifest >> file >> cover)
            entries_.push_back({root_ + "/files/" + file, root_ + "/files/" + cover});
    }
    // Clears the list alone; the files stay on disk for the next process.
    static void TearDownTestSuite() { entries_.clear(); }
    // Missing tools skip the tests instead of failing them. The exact count guards the loops
    // below, which would pass without checking anything if the manifest were empty.
    void SetUp() override {
        if (!made_) {
            GTEST_SKIP() << "fixture tools missing (scripts/install-deps --test): "
                         << wntest::readFile(root_ + "/make.log");
        }
        ASSERT_EQ(entries_.size(), 9u);
    }

    // The match is case-sensitive, and whatever does not match is handled as an MP4 file by the
    // callers.
    static bool isMP3(const std::string& path) {
        return path.size() > 4 && path.substr(path.size() - 4) == ".mp3";
    }

    // The cover as the collector reads it.
    static std::optional<std::string> readCover(const std::string& path) {
        if (isMP3(path)) {
            auto tag = ID3Tag::tagForFileAtPath(path);
            // No tag and a tag without a usable picture both end as an empty optional, which the
            // truncation test relies on.
            return tag ? tag->imageDataFromFrameTitle("Attached picture") : std::nullopt;
        }
        auto md = RVQTFileParser::sharedInstance().metaDataDictionaryForFileAtPath(path);
        auto it = md.find("Attached picture");
        if (it == md.end()) return std::nullopt;
        // Throws if the entry holds another type than binary data, so a wrongly typed cover fails
        // the test instead of passing as absent.
        return std::get<RVQTData>(it->second).bytes;
    }

    static std::string root_;
    static bool made_;
    static std::vector<Entry> entries_;
};

std::string MediaFixtures::root_;
bool MediaFixtures::made_ = false;
std::vector<Entry> MediaFixtures::entries_;

TEST_F(MediaFixtures, CoversEqualWhatAnIndependentToolExtracts) {
    for (const auto& e : entries_) {
        std::string expected = wntest::readFile(e.cover);
        // Rules out an empty or stub reference file, against which a comparison would mean little.
        ASSERT_GT(expected.size(), 100u) << e.cover;
        EXPECT_EQ(readCover(e.file), expected) << e.file;
    }
}

TEST_F(MediaFixtures, FixturesHaveTheFormsTheyAreNamedFor) {
    for (const auto& e : entries_) {
        std::string name = e.file.substr(e.file.rfind('/') + 1);
        if (isMP3(e.file)) {
            auto tag = ID3Tag::tagForFileAtPath(e.file);
            ASSERT_NE(tag, nullptr) << name;
            // The third character of the name is the version digit: "v23-ffmpeg.mp3" gives 3.
            EXPECT_EQ(tag->version(), name[2] - '0') << name;
            // Checked in both directions, so a tool that silently ignored the unsynchronisation
            // option would be noticed here.
            EXPECT_EQ(tag->usesUnsynchronisation(), name.find("unsync") != std::string::npos)
                << name;
            auto pic = tag->frameForFrameTitle("Attached picture");
            ASSERT_NE(pic, nullptr) << name;
            if (name == "v23-eyed3.mp3" || name == "v23-ffmpeg.mp3" || name == "v22-pic.mp3") {
                EXPECT_EQ(pic->data()[0], '\x01') << name << ": description in UTF-16 with BOM";
            }
        } else {
            std::vector<std::string> order;
            for (const auto& a : RVQTFileParser::sharedInstance().parseFileAtPath(e.file))
                order.push_back(a->type());
            auto moov = std::find(order.begin(), order.end(), "moov");
            auto mdat = std::find(order.begin(), order.end(), "mdat");
            // Needed before the comparison below: an atom that was not found is the end iterator
            // and would count as coming last.
            ASSERT_TRUE(moov != order.end() && mdat != order.end()) << name;
            EXPECT_EQ(moov < mdat, name.find("moov-first") != std::string::npos) << name;
        }
    }
}

TEST_F(MediaFixtures, TruncatedCopiesGiveNoPictureOrTheWholeOne) {
    wntest::TempDir scratch;
    for (const auto& e : entries_) {
        std::string bytes = wntest::readFile(e.file);
        std::string expected = wntest::readFile(e.cover);
        std::string path = scratch.file(isMP3(e.file) ? "cut.mp3" : "cut.m4a");
        size_t found = 0;
        // Shrinking one file in place: rewriting it from empty each time
        // makes ext4 flush it to disk at every close.
        wntest::writeFile(path, bytes);
        // Densely through the tag and the atom headers, sparsely through the audio.
        std::vector<size_t> lengths;
        // Steps of 7 run up to 4095 and then 4102, from where they widen to 97.
        for (size_t len = 0; len < bytes.size(); len += len < 4096 ? 7 : 97) lengths.push_back(len);
        // From the longest cut down, because truncate can only remove real bytes; growing the file
        // again would fill it with zeros.
        for (auto it = lengths.rbegin(); it != lengths.rend(); ++it) {
            size_t len = *it;
            ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(len)), 0);
            auto cover = readCover(path);
            if (cover) {
                ++found;
                // A partial picture is the failure looked for here: a cover is either absent or
                // complete.
                ASSERT_EQ(*cover, expected) << e.file << " cut at " << len;
            }
        }
        // An MP3 tag precedes the audio, so long enough cuts still hold the
        // cover; an M4A with the moov atom last never does.
        if (isMP3(e.file) || e.file.find("moov-first") != std::string::npos) {
            EXPECT_GT(found, 0u) << e.file;
        } else {
            EXPECT_EQ(found, 0u) << e.file;
        }
    }
}

TEST_F(MediaFixtures, CorruptedCopiesNeverGiveMoreThanTheFileHolds) {
    wntest::TempDir scratch;
    // The fixed seed makes the damage the same in each run, so a failure can be repeated.
    std::mt19937 rng(7);
    for (const auto& e : entries_) {
        std::string bytes = wntest::readFile(e.file);
        std::string path = scratch.file(isMP3(e.file) ? "bad.mp3" : "bad.m4a");
        wntest::writeFile(path, bytes);
        // Kept open for all rounds; writing in place leaves the file's length unchanged.
        int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        for (int round = 0; round < 200; ++round) {
            // Overwrite a few bytes in place, test, then put them back.
            std::vector<std::pair<size_t, char>> changed;
            for (int k = 1 + rng() % 8; k > 0; --k) {
                // Mostly in the tag or atom headers, where sizes live.
                size_t at = rng() % std::min<size_t>(bytes.size(), round % 2 ? 64 : 4096);
                changed.emplace_back(at, static_cast<char>(rng()));
            }
            for (auto [at, c] : changed) {
                ASSERT_EQ(::pwrite(fd, &c, 1, static_cast<off_t>(at)), 1);
            }
            // A destructor does the restoring because the round can also end at the continue or at
            // a failed assertion. An offset drawn twice is simply written back twice, since the
            // values come from the untouched copy in bytes.
            struct Restore {
                int fd;
                const std::string& bytes;
                const std::vector<std::pair<size_t, char>>& changed;
                ~Restore() {
                    for (auto [at, c] : changed)
                        (void)!::pwrite(fd, &bytes[at], 1, static_cast<off_t>(at));
                }
            } restore{fd, bytes, changed};
            auto cover = readCover(path);
            if (!cover) continue;
            // A damaged size field must not yield more data than the file contains.
            ASSERT_LE(cover->size(), bytes.size()) << e.file;
            // MP3 covers must still begin with a JPEG or PNG signature even after damage; for M4A
            // files the size limit is the one check made.
            if (isMP3(e.file)) {
                bool jpeg = cover->compare(0, 2, "\xFF\xD8") == 0;
                bool png = cover->compare(0, 4, "\x89PNG") == 0;
                ASSERT_TRUE(jpeg || png) << e.file;
            }
        }
        ::close(fd);
    }
}

}  // namespace
