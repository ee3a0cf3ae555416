/*
 * Runs a real music index over temporary folders of generated audio files and compares its result
 * list, callbacks and log lines with what the folder holds. A test fills a folder, builds a
 * harness on it, starts the index and runs the main loop until the first list is delivered; later
 * changes on disk are awaited the same way, since the callbacks arrive through the main queue.
 * Files nested too deeply are built by hand from tag frames and atoms. The C library's stat is
 * replaced for the whole program so that one test can swap a file for a FIFO at an exact moment,
 * through shared state guarded by a mutex.
 */
#include "platform/MusicIndex.h"

#include <dirent.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "platform/Queue.h"
#include "platform/RunLoop.h"
#include "support/MusicFixtures.h"
#include "support/TestSupport.h"

// A stat of `name` followed at once by `fifo` taking that name, as when
// another program swaps it between the walk's look and its open.
struct StatRace {
    // The index calls stat on its own threads while a test sets up the race on the main one, so
    // both strings are read and written under this lock.
    std::mutex mutex;
    // Compared with the path given to stat byte for byte; while it is empty no race is set up and
    // stat behaves as usual.
    std::string name;
    std::string fifo;
};

// A local static is built on first use, so a stat made while other globals are still being
// constructed finds a usable mutex and strings.
StatRace& statRace() {
    static StatRace race;
    return race;
}

// Interposes the C library's stat for this program; every call but the
// one of the race passes through.
extern "C" int stat(const char* path, struct stat* buf) noexcept {
    using Stat = int (*)(const char*, struct stat*);
    // RTLD_NEXT looks for the next definition after this program's own. Calling stat by name here
    // would come back to this function without end. The static keeps the lookup to one, even with
    // several threads arriving together.
    static Stat real = reinterpret_cast<Stat>(dlsym(RTLD_NEXT, "stat"));
    // The real call comes before the swap, so the caller is told of a regular file although the
    // name leads to the FIFO by the time it gets the answer.
    int r = real(path, buf);
    StatRace& race = statRace();
    std::lock_guard lock(race.mutex);
    if (r == 0 && !race.name.empty() && race.name == path) {
        ::rename(race.fifo.c_str(), race.name.c_str());
        // One swap for each setup: a later stat of the same path sees the FIFO as it is.
        race.name.clear();
    }
    return r;
}

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// An index with short waits, counting its deliveries.
struct Harness {
    // The handlers capture this, so a harness has to stay where it was built. They are set before
    // any start, so the first delivery cannot be missed.
    explicit Harness(std::vector<std::string> scopes, platform::MusicIndexOptions options = fast())
        : index(options) {
        index.setSearchScopes(std::move(scopes));
        index.setDidFinishGatheringHandler([this](platform::MusicIndex& q) {
            // Once false it stays false: one call off the main queue, or for another index, is
            // remembered until the test looks.
            onMain = onMain && platform::mainQueue().isCurrent() && &q == &index;
            ++gathered;
        });
        index.setDidUpdateHandler([this](platform::MusicIndex& q) {
            onMain = onMain && platform::mainQueue().isCurrent() && &q == &index;
            ++updates;
        });
    }

    // Short enough for a test to sit through several rounds. Tests that need one way of noticing
    // changes to be slow raise that value on a copy.
    static platform::MusicIndexOptions fast() {
        platform::MusicIndexOptions o;
        o.debounce = 100ms;
        o.fallbackRescanInterval = 300ms;
        return o;
    }

    // Fits only the first start of a harness, as it waits for a count of exactly 1. It gives false
    // if the start is refused or twenty seconds pass; a restart has to wait for the next count
    // itself.
    bool startAndGather() {
        return index.start() && wntest::runMainUntil([&] { return gathered == 1; }, 20s);
    }

    // The results by path, without the file identities, each checked
    // against the file its path names now (links followed).
    std::map<std::string, json> byPath() const {
        std::map<std::string, json> m;
        for (size_t i = 0; i < index.resultCount(); ++i) {
            json item = index.resultAtIndex(i);
            const auto path = item.at(platform::kMDItemPath).get<std::string>();
            struct stat st {};
            // A file removed or renamed since the last delivery has no identity to compare with,
            // so its item is kept without this check.
            if (::stat(path.c_str(), &st) == 0) {
                EXPECT_EQ(item.at(platform::kMDItemFileDevice), static_cast<uint64_t>(st.st_dev))
                    << path;
                EXPECT_EQ(item.at(platform::kMDItemFileInode), static_cast<uint64_t>(st.st_ino))
                    << path;
            }
            // Device and inode numbers differ from run to run. With them gone, an item can be
            // compared with attributes written out in a test.
            item.erase(platform::kMDItemFileDevice);
            item.erase(platform::kMDItemFileInode);
            m[path] = std::move(item);
        }
        return m;
    }

    // Goes through byPath, so the file identities are checked again on each call, including each
    // poll of waitForPaths.
    std::set<std::string> paths() const {
        std::set<std::string> s;
        for (const auto& [path, item] : byPath()) s.insert(path);
        return s;
    }

    // Runs the loop until the result paths are `expected`.
    bool waitForPaths(const std::set<std::string>& expected) {
        // The whole set has to match: a stale path that lingers keeps it waiting just as a missing
        // one does.
        return wntest::runMainUntil([&] { return paths() == expected; }, 20s);
    }

    platform::MusicIndex index;
    int gathered = 0;
    int updates = 0;
    // Starts true and so says nothing about whether a callback came; the counters tell that.
    bool onMain = true;
};

void copyFile(const std::string& from, const std::string& to) {
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
}

// The items are compared whole, so an attribute too many fails as well as one missing. The file
// with two artists has no album, and the untagged files carry nothing but their path.
TEST(MusicIndex, ReadsTheAttributesOfEachFixtureKind) {
    wntest::TempDir dir;
    WN_MAKE_MUSIC_FIXTURES(dir.path());
    Harness h({dir.path()});
    ASSERT_TRUE(h.startAndGather());
    EXPECT_TRUE(h.onMain);
    EXPECT_TRUE(h.index.resultsAreComplete());

    auto item = [&](const std::string& name, json attributes) {
        attributes[platform::kMDItemPath] = dir.file(name);
        return attributes;
    };
    std::map<std::string, json> expected;
    // Nested braces become JSON by their shape: a list made up of pairs that start with a string
    // turns into an object, while a list of plain strings, such as one or two artists, turns into
    // an array.
    for (json e : {
             item("v23.mp3", {{"kMDItemTitle", "Version 2.3 Song"},
                              {"kMDItemAuthors", {"Artist 23"}},
                              {"kMDItemAlbum", "Album 23"},
                              {"kMDItemMusicalGenre", "Rock"},
                              {"kMDItemRecordingYear", 1999},
                              {"kMDItemAudioTrackNumber", 3}}),
             item("v24.mp3", {{"kMDItemTitle", "Version 2.4 Song"},
                              {"kMDItemAuthors", {"Artist 24"}},
                              {"kMDItemAlbum", "Album 24"},
                              {"kMDItemMusicalGenre", "Jazz"},
                              {"kMDItemRecordingYear", 2004},
                              {"kMDItemAudioTrackNumber", 7}}),
             item("v1.mp3", {{"kMDItemTitle", "Version 1 Song"},
                             {"kMDItemAuthors", {"Artist 1"}},
                             {"kMDItemAlbum", "Album 1"},
                             {"kMDItemMusicalGenre", "Blues"},
                             {"kMDItemRecordingYear", 1987},
                             {"kMDItemAudioTrackNumber", 9}}),
             item("two-artists.mp3", {{"kMDItemTitle", "Two Artists"},
                                      {"kMDItemAuthors", {"First Artist", "Second Artist"}}}),
             item("tagged.m4a", {{"kMDItemTitle", "MP4 Song"},
                                 {"kMDItemAuthors", {"MP4 Artist"}},
                                 {"kMDItemAlbum", "MP4 Album"},
                                 {"kMDItemMusicalGenre", "Pop"},
                                 {"kMDItemRecordingYear", 2010},
                                 {"kMDItemAudioTrackNumber", 5}}),
             item("untagged.mp3", json::object()),
             item("untagged.m4a", json::object()),
         })
        expected[e[platform::kMDItemPath].get<std::string>()] = e;
    // not-audio.mp3 is text with an audio name: never a result.
    EXPECT_EQ(h.byPath(), expected);
    // Sorted by path.
    for (size_t i = 1; i < h.index.resultCount(); ++i)
        EXPECT_LT(h.index.resultAtIndex(i - 1)["kMDItemPath"].get<std::string>(),
                  h.index.resultAtIndex(i)["kMDItemPath"].get<std::string>());
}

// Two conditions have to hold: the extension makes a file a candidate, and its bytes must then be
// audio. The copies named .wav or without an extension fail the first, the two files of text fail
// the second.
TEST(MusicIndex, TheContentsDecideNotTheName) {
    wntest::TempDir fixtures;
    WN_MAKE_MUSIC_FIXTURES(fixtures.path());
    wntest::TempDir dir;
    copyFile(fixtures.file("tagged.m4a"), dir.file("mp4-inside.mp3"));  // MPEG-4 under an MP3 name
    copyFile(fixtures.file("v24.mp3"), dir.file("LOUD.MP3"));           // extension in any case
    copyFile(fixtures.file("v24.mp3"), dir.file("song.m4b"));
    copyFile(fixtures.file("v24.mp3"), dir.file("no-extension"));  // audio, but not by name
    copyFile(fixtures.file("v24.mp3"), dir.file("song.wav"));
    copyFile(fixtures.file("not-audio.mp3"), dir.file("text.m4a"));
    // An ID3v2 tag in front of text is still not audio.
    std::string tagged = wntest::readFile(fixtures.file("v24.mp3"));
    // Keeps the ten bytes of the ID3v2 header, whose size field still describes the old tag, and
    // fills the rest with as many x as the fixture had bytes. The file is thus ten bytes longer
    // than the fixture and holds no audio frame.
    wntest::writeFile(dir.file("tag-then-text.mp3"),
                      tagged.substr(0, 10) + std::string(tagged.size(), 'x'));
    Harness h({dir.path()});
    ASSERT_TRUE(h.startAndGather());
    EXPECT_EQ(h.paths(), (std::set<std::string>{dir.file("LOUD.MP3"), dir.file("mp4-inside.mp3"),
                                                dir.file("song.m4b")}));
    // The title can only come from the MPEG-4 tags, so the file was read by its contents in spite
    // of the .mp3 name.
    EXPECT_EQ(h.byPath()[dir.file("mp4-inside.mp3")]["kMDItemTitle"], "MP4 Song");
}

// Most significant byte first, as MPEG-4 writes its sizes: 16 gives 00 00 00 10. The braces build
// the string from a list of characters, so zero bytes are kept and do not end it.
std::string be32(uint32_t v) { return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; }

// ID3v2 sizes carry seven bits a byte with the top bit clear: 300 is 2 * 128 + 44 and gives 00 00
// 02 2C. Values have to stay below 2^28; higher bits are dropped.
std::string synchsafe(uint32_t v) {
    return {char((v >> 21) & 0x7F), char((v >> 14) & 0x7F), char((v >> 7) & 0x7F), char(v & 0x7F)};
}

// A tag of `depth` chapter frames each inside the last, for an MP3.
std::string nestedChapterTag(int depth) {
    // The text starts with a zero byte for its encoding, so its length is given explicitly; a
    // plain literal would end there. The frame is 15 bytes: ten of header and five of content.
    std::string inner = "TIT2" + synchsafe(5) + std::string(2, '\0') + std::string("\0Deep", 5);
    // Each frame's header and element data come before the frame it holds
    // and nothing after it: the headers, outermost first, then the title.
    std::vector<std::string> headers;
    // Bytes of everything from the current level inwards. For a depth of 2 it goes 15, then 33 in
    // the inner header, 43 with that header, 61 in the outer header, and 71 as the size of the
    // tag.
    size_t size = inner.size();
    // Works from the innermost frame outwards, because a header has to state the size of all it
    // holds. Only headers are stored, so the work grows with the depth alone and 20,000 levels, 28
    // bytes each, are quick to build.
    for (int i = 0; i < depth; ++i) {
        // What a chapter frame holds before its subframes: an element ID with its closing zero,
        // then sixteen bytes for four 32-bit times and offsets.
        std::string payloadStart = std::string("c\0", 2) + std::string(16, '\0');
        size += payloadStart.size();
        headers.push_back("CHAP" + synchsafe(uint32_t(size)) + std::string(2, '\0') + payloadStart);
        size += 10;
    }
    // The size in a tag's header leaves out the ten bytes of that header, so the sum goes in as it
    // is.
    std::string tag = std::string("ID3\x04\x00\x00", 6) + synchsafe(uint32_t(size));
    for (auto it = headers.rbegin(); it != headers.rend(); ++it) tag += *it;
    return tag + inner;
}

TEST(MusicIndex, FilesNestingTooDeepAreSkippedWithOneLogLine) {
    wntest::TempDir fixtures;
    WN_MAKE_MUSIC_FIXTURES(fixtures.path());
    wntest::TempDir dir;
    // The audio of an MP3 fixture behind a tag of our own.
    std::string mp3 = wntest::readFile(fixtures.file("v24.mp3"));
    // Reverses synchsafe and adds the ten header bytes the size leaves out: 00 00 02 2C means 300,
    // so the audio starts at 310. Each of these bytes is below 0x80, so widening a signed char
    // cannot turn it negative.
    auto tagEnd = 10 + ((size_t(mp3[6]) << 21) | (size_t(mp3[7]) << 14) | (size_t(mp3[8]) << 7) |
                        size_t(mp3[9]));
    std::string audio = mp3.substr(tagEnd);
    wntest::writeFile(dir.file("chapters.mp3"), nestedChapterTag(20000) + audio);
    // Differs from the file before it in depth alone, so finding it in the results shows that
    // chapter frames as such are accepted.
    wntest::writeFile(dir.file("two-chapters.mp3"), nestedChapterTag(2) + audio);
    // The atoms of an M4A fixture behind 100,000 nested "moov" atoms.
    std::string m4a = wntest::readFile(fixtures.file("tagged.m4a"));
    // These bytes use all eight bits, so each goes through uint8_t first; a signed char of 0x80 or
    // more would otherwise fill the upper bits with ones.
    uint32_t ftypSize = (uint32_t(uint8_t(m4a[0])) << 24) | (uint32_t(uint8_t(m4a[1])) << 16) |
                        (uint32_t(uint8_t(m4a[2])) << 8) | uint8_t(m4a[3]);
    // The file type atom stays in front, so the file still begins as MPEG-4 and is not turned away
    // for its contents before its nesting matters.
    std::string bomb = m4a.substr(0, ftypSize);
    constexpr uint32_t kDepth = 100000;
    // A size counts the atom's own eight bytes and all within it: the outermost says 800,000, the
    // innermost 8. The fixture's own atoms then follow beside the outermost, not inside it.
    for (uint32_t i = 0; i < kDepth; ++i) bomb += be32(8 * (kDepth - i)) + "moov";
    wntest::writeFile(dir.file("atoms.m4a"), bomb + m4a.substr(ftypSize));

    // Capturing begins before the index starts, so the lines of the first pass are in it.
    wntest::LogCapture log;
    Harness h({dir.path()});
    ASSERT_TRUE(h.startAndGather());
    EXPECT_EQ(h.paths(), std::set<std::string>{dir.file("two-chapters.mp3")});
    for (const char* name : {"chapters.mp3", "atoms.m4a"}) {
        std::string line = "skipping " + dir.file(name) + ": its tags nest deeper than";
        auto lines = log.lines();
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                [&](const std::string& l) { return l.find(line) != l.npos; }),
                  1)
            << name;
    }
}

// Reading files on several threads changes nothing a walk gives: the same
// items in the same order and the same log lines in the same order, with
// unreadable, non-audio, too deeply nested and badly named files among the
// songs and an unreadable folder between the others.
TEST(MusicIndex, SeveralReadingThreadsGiveTheResultAndLogOfOne) {
    wntest::TempDir fixtures;
    WN_MAKE_MUSIC_FIXTURES(fixtures.path());
    wntest::TempDir dir;
    const char* kinds[] = {"v23.mp3",    "v24.mp3",      "v1.mp3",       "two-artists.mp3",
                           "tagged.m4a", "untagged.mp3", "untagged.m4a", "not-audio.mp3"};
    // Shifts the order of the kinds by folder. Forty files hold each of the eight kinds five
    // times, and the two files locked below are audio: folder 1, file 10 gives 11 % 8 = 3,
    // two-artists.mp3, and folder 2, file 30 gives 32 % 8 = 0, v23.mp3.
    auto kindOf = [&](int folder, int i) { return kinds[(i + folder) % std::size(kinds)]; };
    // Counting from 100 gives every number three digits, so sorting names as text keeps them in
    // numeric order and the files added below fall in the middle of an album.
    auto name = [&](int folder, int i) {
        return "album" + std::to_string(folder) + "/" + std::to_string(100 + i) + " " +
               kindOf(folder, i);
    };
    for (int folder = 0; folder < 4; ++folder) {
        fs::create_directories(dir.file("album" + std::to_string(folder)));
        for (int i = 0; i < 40; ++i)
            copyFile(fixtures.file(kindOf(folder, i)), dir.file(name(folder, i)));
    }
    std::string mp3 = wntest::readFile(fixtures.file("v24.mp3"));
    auto tagEnd = 10 + ((size_t(mp3[6]) << 21) | (size_t(mp3[7]) << 14) | (size_t(mp3[8]) << 7) |
                        size_t(mp3[9]));
    wntest::writeFile(dir.file("album1/120 deep.mp3"), nestedChapterTag(64) + mp3.substr(tagEnd));
    copyFile(fixtures.file("v23.mp3"), dir.file("album1/121 caf\xE9.mp3"));
    chmod(dir.file(name(1, 10)).c_str(), 0);  // audio files both
    chmod(dir.file(name(2, 30)).c_str(), 0);
    fs::create_directories(dir.file("album2/locked"));
    copyFile(fixtures.file("v23.mp3"), dir.file("album2/locked/hidden.mp3"));
    // Locked only after the file was copied in, as copying needs access to the folder.
    chmod(dir.file("album2/locked").c_str(), 0);

    struct Walked {
        std::vector<std::string> items;  // dumped, in result order
        std::vector<std::string> lines;  // the index's log lines, in order
    };
    // Nothing on disk changes between walks, so a difference between two of them can come only
    // from the number of threads.
    auto walk = [&](size_t threads) {
        Walked walked;
        wntest::LogCapture log;
        platform::MusicIndexOptions options = Harness::fast();
        options.readThreads = threads;
        // Declared after the log capture, so the index is destroyed first and capturing covers its
        // whole life.
        Harness h({dir.path()}, options);
        EXPECT_TRUE(h.startAndGather());
        // Read from the index directly and not through byPath, so the order and the file
        // identities are compared too.
        for (size_t i = 0; i < h.index.resultCount(); ++i)
            walked.items.push_back(h.index.resultAtIndex(i).dump());
        for (const auto& line : log.lines())
            if (line.find("music index:") != line.npos) walked.lines.push_back(line);
        return walked;
    };
    // Has to be in force for each walk: a process allowed to override permission bits would read
    // the files of mode 0 and the counts below would not hold.
    wntest::WithoutFileAccessOverride noOverride;  // the index's threads start without it too
    Walked one = walk(1);
    // 4 x 40 files of which 1/8 are text, 2 unreadable; the nested one is skipped.
    EXPECT_EQ(one.items.size(), 4u * 40u - 4u * 5u - 2u);
    // The walk with one thread is checked against known lines first; otherwise two walks that both
    // logged nothing would pass as equal.
    for (const std::string& expected :
         {"skipping unreadable file " + dir.file(name(1, 10)),
          "skipping " + dir.file("album1/120 deep.mp3") + ": its tags nest deeper than",
          "skipping file with a name that is not UTF-8: " + dir.file("album1/121 caf\\xE9.mp3"),
          "skipping unreadable file " + dir.file(name(2, 30)),
          "skipping unreadable folder " + dir.file("album2/locked")})
        EXPECT_EQ(std::count_if(one.lines.begin(), one.lines.end(),
                                [&](const std::string& l) { return l.find(expected) != l.npos; }),
                  1)
            << expected;
    for (size_t threads : {2u, 8u}) {
        Walked several = walk(threads);
        EXPECT_EQ(several.items, one.items) << threads << " threads";
        EXPECT_EQ(several.lines, one.lines) << threads << " threads";
    }
    // Removing what is in a folder needs access to it. The files of mode 0 can stay so, since
    // deleting a file depends on its folder's permissions.
    chmod(dir.file("album2/locked").c_str(), 0755);
}

TEST(MusicIndex, ANameThatTurnsIntoAFifoDoesNotStopTheIndex) {
    wntest::TempDir fixtures;
    WN_MAKE_MUSIC_FIXTURES(fixtures.path());
    wntest::TempDir dir;
    copyFile(fixtures.file("v23.mp3"), dir.file("swapped.mp3"));
    // Opening a FIFO to read normally blocks until a writer comes, and none ever does here: a
    // worker that opened it in that way would hang.
    ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
    {
        // Set up once the song is in place and before the index starts, whose look at the file
        // sets it off. The block lets go of the lock at once, because every stat takes the same
        // one.
        std::lock_guard lock(statRace().mutex);
        statRace().name = dir.file("swapped.mp3");
        statRace().fifo = dir.file("fifo");
    }
    wntest::LogCapture log;
    Harness h({dir.path()});
    ASSERT_TRUE(h.startAndGather());
    EXPECT_TRUE(h.paths().empty());
    EXPECT_TRUE(
        log.contains("skipping " + dir.file("swapped.mp3") + ": it is no longer a regular file"));
    // The worker goes on: a file added later is found.
    copyFile(fixtures.file("v24.mp3"), dir.file("later.mp3"));
    EXPECT_TRUE(h.waitForPaths({dir.file("later.mp3")}));
}

// Needs a file system that tells case apart; elsewhere the later copies would replace the earlier
// ones. The three titles differ, so an item that took another's attributes would show.
TEST(MusicIndex, PathsThatDifferOnlyInCaseAreTwoResults) {
    wntest::TempDir fixtures;
    WN_MAKE_MUSIC_FIXTURES(fixtures.path());
    wntest::TempDir dir;
    fs::create_directories(dir.file("Album"));
    fs::create_directories(dir.file("album"));
    copyFile(fixtures.file("v23.mp3"), dir.file("Album/Song.mp3"));
    copyFile(fixtures.file("v24.mp3"), dir.file("Album/song.mp3"));
    copyFile(fixtures.file("v1.mp3"), dir.file("album/Song.mp3"));
    Harness h({dir.path()});
    ASSERT_TRUE(h.startAndGather());
    auto found = h.byPath();
    ASSERT_EQ(found.size(), 3u);
    EXPECT_EQ(found[dir.file("Album/Song.mp3")]["kMDItemTitle"], "Version 2.3 Song");
    EXPECT_EQ(found[dir.file("Album/song.mp3")]["kMDItemTitle"], "Version 2.4 Song");
    EXPECT_EQ(found[dir.file("album/Song.mp3")]["kMDItemTitle"], "Version 1 Song");
}

TEST(MusicIndex, EmptyScopeIsTheHomeFolderWithoutHiddenFolders) {
    wntest::TempDir fixtures;
    WN_MAKE_MUSIC_FIXTURES(fixtures.path());
    wntest::TempDir home;
    for (const char* d : {"Music", "Music/.cache", ".hidden", "Music/.Trash/x"})
        fs::create_directories(home.file(d));
    copyFile(fixtures.file("v23.mp3"), home.file("Music/a.mp3"));
    copyFile(fixtures.file("v23.mp3"), home.file(".hidden-file.mp3"));  // a hidden file is kept
    copyFile(fixtures.file("v23.mp3"), home.file("Music/.cache/b.mp3"));
    copyFile(fixtures.file("v23.mp3"), home.file(".hidden/c.mp3"));
    copyFile(fixtures.file("v23.mp3"), home.file("Music/.Trash/x/d.mp3"));
    // Copied at once, because the setenv below may free or overwrite the text getenv points to.
    std::string oldHome = std::getenv("HOME");
    setenv("HOME", home.path().c_str(), 1);
    Harness h({});
    bool gathered = h.startAndGather();
    // Put back before anything is asserted: a failed ASSERT leaves the test, and later tests would
    // run with a home folder that is gone.
    setenv("HOME", oldHome.c_str(), 1);
    ASSERT_TRUE(gathered);
    EXPECT_EQ(h.paths(),
              (std::set<std::string>{home.file("Music/a.mp3"), home.file(".hidden-file.mp3")}));
}

TEST(MusicIndex, FilesAddedRenamedAndRemovedWhileRunningArePickedUp) {
    wntest::TempDir fixtures;
    WN_MAKE_MUSIC_FIXTURES(fixtures.path());
    wntest::TempDir dir;
    copyFile(fixtures.file("v23.mp3"), dir.file("first.mp3"));
    Harness h({dir.path()});
    ASSERT_TRUE(h.startAndGather());
    EXPECT_EQ(h.paths(), std::set<std::string>{dir.file("first.mp3")});

    // Added, in a folder made after the index started.
    fs::create_directories(dir.file("new/deeper"));
    // No watch can exist on folders just made, so a file copied in at once may cause no event of
    // its own; the index has to look inside new folders.
    copyFile(fixtures.file("v24.mp3"), dir.file("new/deeper/added.mp3"));
    ASSERT_TRUE(h.waitForPaths({dir.file("first.mp3"), dir.file("new/deeper/added.mp3")}));
    EXPECT_EQ(h.byPath()[dir.file("new/deeper/added.mp3")]["kMDItemTitle"], "Version 2.4 Song");
    // At least one and not exactly one: the new folders and the file may be delivered together or
    // in steps.
    EXPECT_GE(h.updates, 1);

    // Renamed: the old path goes, the new one comes.
    fs::rename(dir.file("first.mp3"), dir.file("new/renamed.mp3"));
    ASSERT_TRUE(h.waitForPaths({dir.file("new/renamed.mp3"), dir.file("new/deeper/added.mp3")}));
    // A folder renamed: every path below it changes.
    fs::rename(dir.file("new"), dir.file("moved"));
    ASSERT_TRUE(
        h.waitForPaths({dir.file("moved/renamed.mp3"), dir.file("moved/deeper/added.mp3")}));

    // Removed.
    fs::remove(dir.file("moved/deeper/added.mp3"));
    ASSERT_TRUE(h.waitForPaths({dir.file("moved/renamed.mp3")}));
    EXPECT_TRUE(h.onMain);
    // Changes after the first list go to the update handler alone.
    EXPECT_EQ(h.gathered, 1);

    // A change that leaves the list as it is delivers nothing.
    int updates = h.updates;
    // A new file in a watched folder does set off a pass. The 600 ms that follow are six times the
    // debounce and twice the rescan interval, enough for that pass to have run.
    wntest::writeFile(dir.file("notes.txt"), "x");
    platform::runMainLoopFor(600ms);
    EXPECT_EQ(h.updates, updates);
}

TEST(MusicIndex, ASymbolicLinkLoopIsSkippedWithALogLine) {
    wntest::TempDir fixtures;
    WN_MAKE_MUSIC_FIXTURES(fixtures.path());
    wntest::TempDir dir;
    fs::create_directories(dir.file("a/b"));
    copyFile(fixtures.file("v23.mp3"), dir.file("a/b/song.mp3"));
    // A relative link is resolved from the folder it lies in: from a/b, one step up is a and two
    // steps up is the root.
    fs::create_directory_symlink("../..", dir.file("a/b/up"));  // back to the root
    fs::create_directory_symlink("a", dir.file("alias"));       // the same folder twice
    copyFile(fixtures.file("v24.mp3"), dir.file("linked-target.mp3"));
    fs::create_symlink(dir.file("linked-target.mp3"), dir.file("a/link.mp3"));
    wntest::LogCapture log;
    Harness h({dir.path()});
    ASSERT_TRUE(h.startAndGather());
    auto paths = h.paths();
    // song.mp3 once (under a/ or alias/), the linked file under both names.
    EXPECT_EQ(paths.size(), 3u);
    EXPECT_EQ(paths.count(dir.file("linked-target.mp3")), 1u);
    // Which of the two names is entered first depends on the order the folder is read in, so
    // either will do, but not both.
    EXPECT_TRUE(paths.count(dir.file("a/b/song.mp3")) + paths.count(dir.file("alias/b/song.mp3")) ==
                1);
    EXPECT_TRUE(log.contains("skipping symbolic link loop at " + dir.file("")));
    EXPECT_TRUE(h.index.resultsAreComplete());
    // The link's result names the file read through it, not the link.
    struct stat target {
    }, link{};
    ASSERT_EQ(::stat(dir.file("linked-target.mp3").c_str(), &target), 0);
    ASSERT_EQ(::lstat(dir.file("a/link.mp3").c_str(), &link), 0);
    // The song and the link must have different inodes, or the checks below could not tell which
    // of them a result names.
    ASSERT_NE(target.st_ino, link.st_ino);
    for (size_t i = 0; i < h.index.resultCount(); ++i) {
        const json& item = h.index.resultAtIndex(i);
        if (item.at(platform::kMDItemPath) != dir.file("a/link.mp3") &&
            item.at(platform::kMDItemPath) != dir.file("alias/link.mp3"))
            continue;
        EXPECT_EQ(item.at(platform::kMDItemFileInode), static_cast<uint64_t>(target.st_ino));
        EXPECT_EQ(item.at(platform::kMDItemFileDevice), static_cast<uint64_t>(target.st_dev));
    }
}

TEST(MusicIndex, UnreadableFoldersAndRootsAreSkippedWithALogLine) {
    wntest::TempDir fixtures;
    WN_MAKE_MUSIC_FIXTURES(fixtures.path());
    wntest::TempDir dir;
    fs::create_directories(dir.file("root/open"));
    fs::create_directories(dir.file("root/locked"));
    fs::create_directories(dir.file("lockedRoot"));
    copyFile(fixtures.file("v23.mp3"), dir.file("root/open/a.mp3"));
    copyFile(fixtures.file("v23.mp3"), dir.file("root/locked/b.mp3"));
    copyFile(fixtures.file("v23.mp3"), dir.file("lockedRoot/c.mp3"));
    copyFile(fixtures.file("v24.mp3"), dir.file("root/open/locked.mp3"));
    chmod(dir.file("root/locked").c_str(), 0);
    chmod(dir.file("root/open/locked.mp3").c_str(), 0);

    wntest::LogCapture log;
    {
        wntest::WithoutFileAccessOverride noOverride;  // the worker starts without it too
        // Checks that the permission bits really bind this process. The handle is closed before
        // the assertion, which would otherwise leave it open on failure.
        DIR* probe = opendir(dir.file("root/locked").c_str());
        bool readable = probe != nullptr;
        if (probe) closedir(probe);
        ASSERT_FALSE(readable) << "the folder should be unreadable for this test";
        Harness h({dir.file("root")});
        ASSERT_TRUE(h.startAndGather());
        EXPECT_EQ(h.paths(), std::set<std::string>{dir.file("root/open/a.mp3")});
        EXPECT_TRUE(h.index.resultsAreComplete());  // a subfolder does not make it incomplete
        EXPECT_TRUE(log.contains("skipping unreadable folder " + dir.file("root/locked")));
        EXPECT_TRUE(log.contains("skipping unreadable file " + dir.file("root/open/locked.mp3")));

        // Readable again: found by a later pass.
        chmod(dir.file("root/locked").c_str(), 0755);
        chmod(dir.file("root/open/locked.mp3").c_str(), 0644);
        // Restoring access adds no name to a folder, so a later pass has to try what was refused
        // before instead of remembering the refusal.
        ASSERT_TRUE(h.waitForPaths({dir.file("root/open/a.mp3"), dir.file("root/open/locked.mp3"),
                                    dir.file("root/locked/b.mp3")}));

        // An unreadable root makes the list incomplete.
        chmod(dir.file("lockedRoot").c_str(), 0);
        // A second index beside the first, which is still running. The root it can read is listed
        // in full although the other one fails.
        Harness r({dir.file("lockedRoot"), dir.file("root/open")});
        ASSERT_TRUE(r.startAndGather());
        EXPECT_FALSE(r.index.resultsAreComplete());
        EXPECT_EQ(r.paths(), (std::set<std::string>{dir.file("root/open/a.mp3"),
                                                    dir.file("root/open/locked.mp3")}));
        // A root that exists but cannot be read is logged in the same words as one that is absent.
        EXPECT_TRUE(log.contains("music folder " + dir.file("lockedRoot") + " is missing"));
    }
    chmod(dir.file("lockedRoot").c_str(), 0755);
}

TEST(MusicIndex, NamesThatAreNotUTF8AreSkippedWithALogLine) {
    wntest::TempDir fixtures;
    WN_MAKE_MUSIC_FIXTURES(fixtures.path());
    wntest::TempDir dir;
    // C3 A9 is one complete UTF-8 character. The lone E9 of the next file opens a three-byte
    // sequence, but a full stop follows where the second byte belongs.
    copyFile(fixtures.file("v23.mp3"), dir.file("caf\xC3\xA9.mp3"));  // valid UTF-8
    copyFile(fixtures.file("v23.mp3"), dir.file("caf\xE9.mp3"));      // Latin-1
    // The byte FF occurs nowhere in UTF-8. The file inside has a good name, but its path would
    // contain the bad byte, so the whole folder is left out.
    fs::create_directories(dir.file("bad\xFF"));
    copyFile(fixtures.file("v23.mp3"), dir.file("bad\xFF/inside.mp3"));
    wntest::LogCapture log;
    Harness h({dir.path()});
    ASSERT_TRUE(h.startAndGather());
    EXPECT_EQ(h.paths(), std::set<std::string>{dir.file("caf\xC3\xA9.mp3")});
    // The backslash is doubled in the source: the log shows the four characters \xE9 in place of
    // the raw byte, which keeps the line valid text.
    EXPECT_TRUE(log.contains("skipping file with a name that is not UTF-8: " + dir.path() +
                             "/caf\\xE9.mp3"));
    EXPECT_TRUE(
        log.contains("skipping folder with a name that is not UTF-8: " + dir.path() + "/bad\\xFF"));
    EXPECT_TRUE(h.index.resultsAreComplete());
}

TEST(MusicIndex, AMissingRootMakesTheListIncompleteUntilItComesBack) {
    wntest::TempDir fixtures;
    WN_MAKE_MUSIC_FIXTURES(fixtures.path());
    wntest::TempDir dir;
    fs::create_directories(dir.file("present"));
    copyFile(fixtures.file("v23.mp3"), dir.file("present/a.mp3"));
    platform::MusicIndexOptions options = Harness::fast();
    options.debounce = 10s;  // only the periodic scan can find it in time
    wntest::LogCapture log;
    Harness h({dir.file("present"), dir.file("unmounted")}, options);
    ASSERT_TRUE(h.startAndGather());
    EXPECT_FALSE(h.index.resultsAreComplete());
    EXPECT_EQ(h.paths(), std::set<std::string>{dir.file("present/a.mp3")});
    EXPECT_TRUE(log.contains("music folder " + dir.file("unmounted") + " is missing"));
    // Periodic scans while it stays away do not repeat the line.
    platform::runMainLoopFor(700ms);
    // The 700 ms above leave room for two scans at the 300 ms interval. The count covers the log
    // since the start, so it includes the line of the first pass.
    auto lines = log.lines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.find("is missing") != l.npos; }),
              1);

    // Nothing watches a folder that does not exist: the periodic scan finds
    // it once it is there ("mounted" again).
    fs::create_directories(dir.file("unmounted.tmp"));
    // Filled under a name outside both scopes and then renamed, so the root appears with its file
    // in a single step and no scan meets it half copied.
    copyFile(fixtures.file("v24.mp3"), dir.file("unmounted.tmp/b.mp3"));
    fs::rename(dir.file("unmounted.tmp"), dir.file("unmounted"));
    ASSERT_TRUE(h.waitForPaths({dir.file("present/a.mp3"), dir.file("unmounted/b.mp3")}));
    EXPECT_TRUE(h.index.resultsAreComplete());
}

TEST(MusicIndex, BeyondTheWatchLimitChangesAreFoundByPeriodicScans) {
    wntest::TempDir fixtures;
    WN_MAKE_MUSIC_FIXTURES(fixtures.path());
    wntest::TempDir dir;
    fs::create_directories(dir.file("sub"));
    copyFile(fixtures.file("v23.mp3"), dir.file("sub/a.mp3"));
    platform::MusicIndexOptions options = Harness::fast();
    options.maxWatches = 1;  // the root only
    options.debounce = 10s;  // a change seen by a watch would take this long
    wntest::LogCapture log;
    Harness h({dir.path()}, options);
    ASSERT_TRUE(h.startAndGather());
    EXPECT_TRUE(log.contains("inotify watch limit reached at " + dir.file("sub")));
    // inotify reports only the direct entries of a watched folder, so the watch on the root stays
    // silent about this file.
    copyFile(fixtures.file("v24.mp3"), dir.file("sub/b.mp3"));
    ASSERT_TRUE(h.waitForPaths({dir.file("sub/a.mp3"), dir.file("sub/b.mp3")}));
}

TEST(MusicIndex, RestartUsesTheNewScopeAndDropsTheOldOne) {
    wntest::TempDir fixtures;
    WN_MAKE_MUSIC_FIXTURES(fixtures.path());
    wntest::TempDir a, b;
    copyFile(fixtures.file("v23.mp3"), a.file("a.mp3"));
    copyFile(fixtures.file("v24.mp3"), b.file("b.mp3"));
    Harness h({a.path()});
    ASSERT_TRUE(h.startAndGather());
    // The refused start must not disturb the running index, whose list is checked next.
    EXPECT_FALSE(h.index.start());  // already started
    EXPECT_EQ(h.paths(), std::set<std::string>{a.file("a.mp3")});
    h.index.stop();
    EXPECT_FALSE(h.index.isStarted());
    EXPECT_EQ(h.index.resultCount(), 1u);  // the last list stays after stop

    // Changes while stopped deliver nothing.
    copyFile(fixtures.file("v24.mp3"), a.file("later.mp3"));
    platform::runMainLoopFor(400ms);
    // Still zero from the start: the folder did not change while the index ran, and the 400 ms are
    // longer than both the debounce and the rescan interval.
    EXPECT_EQ(h.updates, 0);

    h.index.setSearchScopes({b.path()});
    ASSERT_TRUE(h.index.start());
    // The counter runs on across restarts, so the second gathering brings it to 2.
    ASSERT_TRUE(wntest::runMainUntil([&] { return h.gathered == 2; }, 20s));
    // Neither file of the old scope is left, not even the one added while the index was stopped.
    EXPECT_EQ(h.paths(), std::set<std::string>{b.file("b.mp3")});
}

TEST(MusicIndex, DestroyedWithAPassUnderwayDeliversNothing) {
    wntest::TempDir fixtures;
    WN_MAKE_MUSIC_FIXTURES(fixtures.path());
    // Outlives the index, so a delivery that came too late would still be counted.
    int calls = 0;
    {
        platform::MusicIndex index;
        index.setSearchScopes({fixtures.path()});
        index.setDidFinishGatheringHandler([&](platform::MusicIndex&) { ++calls; });
        ASSERT_TRUE(index.start());
        // Let the worker finish and queue its delivery, then destroy.
        std::this_thread::sleep_for(300ms);
    }
    // The main loop has not run since the start, so whatever the worker delivered is still queued
    // when the index is destroyed. Running it now would call the handler with a dead index unless
    // the delivery is dropped.
    platform::runMainLoopFor(200ms);
    EXPECT_EQ(calls, 0);
}

}  // namespace
