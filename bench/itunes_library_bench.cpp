// Reading a music library of the other player (an XML property list of
// 100,000 tracks by default, about 1.6 KB per track as that program writes
// them) into the lookup's index: the streaming reader of the lookup beside
// the plainest alternative, libplist parsing the whole file and the same
// index built from its tree. Reports the time and the peak memory growth of
// each (the peak is reset before every iteration), and their ratio.
//
// Run through bench/itunes_library_bench.sh; WN_BENCH_ITUNES_TRACKS sets
// the track count, WN_BENCH_ITUNES_LIBRARY an existing library to read.
#include <benchmark/benchmark.h>
#include <plist/plist.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "OrvelDB/QXKit/QXUnicode.h"
#include "iTunes/WNITunesLibraryReader.h"

namespace {

// Returns the number on the first status line that starts with `field`, which must include the
// colon. strtol skips the blanks and stops at the unit, so "VmRSS:   5120 kB" gives 5120. Without
// such a line the result is 0.
long kilobytesOf(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(field, 0) == 0)
            return std::strtol(line.c_str() + std::strlen(field), nullptr, 10);
    }
    return 0;
}

// Makes the peak equal to the present size, so the next peak is this run's.
void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Writes a library of `tracks` tracks to the temporary folder and returns its path, or an empty
// string if the file can't be opened, which measure() reports as a missing library. The process id
// in the name keeps runs at the same time apart.
std::string writeLibrary(size_t tracks) {
    std::string path = std::filesystem::temp_directory_path() /
                       ("wn-itunes-bench-" + std::to_string(getpid()) + ".xml");
    FILE* f = std::fopen(path.c_str(), "w");
    if (!f) return "";
    std::fputs(
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST "
        "1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n<plist version=\"1.0\">\n"
        "<dict>\n\t<key>Major Version</key><integer>1</integer>\n\t<key>Minor "
        "Version</key><integer>1</integer>\n\t<key>Application "
        "Version</key><string>12.13.2</string>\n"
        "\t<key>Library Persistent "
        "ID</key><string>0123ABCD4567EF89</string>\n\t<key>Tracks</key>\n\t<dict>\n",
        f);
    // Twelve tracks in a row share an album and 120 an artist. Track 250 is number 11 (250 % 12 +
    // 1) of album 20 (250 / 12) by artist 2 (250 / 120). The default 100,000 tracks thus make 834
    // artists and 8,334 albums.
    for (size_t i = 0; i < tracks; ++i) {
        size_t id = 1000 + i;
        // The arguments follow the order of the conversions in the text, so a key added or moved
        // there needs the same change in the list at the end. Each %zu needs a size_t, and %%
        // prints a single percent sign, giving the %20 of an escaped location.
        std::fprintf(f,
                     "\t\t<key>%zu</key>\n\t\t<dict>\n"
                     "\t\t\t<key>Track ID</key><integer>%zu</integer>\n"
                     "\t\t\t<key>Size</key><integer>%zu</integer>\n"
                     "\t\t\t<key>Total Time</key><integer>%zu</integer>\n"
                     "\t\t\t<key>Disc Number</key><integer>1</integer>\n"
                     "\t\t\t<key>Disc Count</key><integer>1</integer>\n"
                     "\t\t\t<key>Track Number</key><integer>%zu</integer>\n"
                     "\t\t\t<key>Track Count</key><integer>12</integer>\n"
                     "\t\t\t<key>Year</key><integer>%zu</integer>\n"
                     "\t\t\t<key>Date Modified</key><date>2019-03-04T10:11:12Z</date>\n"
                     "\t\t\t<key>Date Added</key><date>2019-03-04T10:11:12Z</date>\n"
                     "\t\t\t<key>Bit Rate</key><integer>256</integer>\n"
                     "\t\t\t<key>Sample Rate</key><integer>44100</integer>\n"
                     "\t\t\t<key>Play Count</key><integer>%zu</integer>\n"
                     "\t\t\t<key>Play Date</key><integer>3634567890</integer>\n"
                     "\t\t\t<key>Play Date UTC</key><date>2019-03-05T10:11:12Z</date>\n"
                     "\t\t\t<key>Artwork Count</key><integer>1</integer>\n"
                     "\t\t\t<key>Persistent ID</key><string>%016zX</string>\n"
                     "\t\t\t<key>Track Type</key><string>File</string>\n"
                     "\t\t\t<key>File Folder Count</key><integer>5</integer>\n"
                     "\t\t\t<key>Library Folder Count</key><integer>1</integer>\n"
                     "\t\t\t<key>Name</key><string>Track Title Number %zu (Remastered)</string>\n"
                     "\t\t\t<key>Artist</key><string>Artist Name %zu</string>\n"
                     "\t\t\t<key>Album Artist</key><string>Artist Name %zu</string>\n"
                     "\t\t\t<key>Composer</key><string>Some Composer &amp; Another</string>\n"
                     "\t\t\t<key>Album</key><string>Album Title %zu</string>\n"
                     "\t\t\t<key>Genre</key><string>Alternative</string>\n"
                     "\t\t\t<key>Kind</key><string>MPEG audio file</string>\n"
                     "\t\t\t<key>Sort Album</key><string>Album Title %zu</string>\n"
                     "\t\t\t<key>Sort Artist</key><string>Artist Name %zu</string>\n"
                     "\t\t\t<key>Location</key><string>file:///Users/someone/Music/iTunes/"
                     "iTunes%%20Media/Music/Artist%%20Name%%20%zu/Album%%20Title%%20%zu/"
                     "%02zu%%20Track%%20Title%%20Number%%20%zu%%20(Remastered).mp3</string>\n"
                     "\t\t</dict>\n",
                     id, id, 4000000 + i * 17, 180000 + i % 120000, i % 12 + 1, 1960 + i % 60,
                     i % 40, static_cast<size_t>(0xA1B2C3D400000000ull + i), i, i / 120, i / 120,
                     i / 12, i / 12, i / 120, i / 120, i / 12, i % 12 + 1, i);
    }
    // Closes the Tracks dictionary that the header opened and adds a small playlist section, so
    // the tracks aren't the last thing in the file.
    std::fputs(
        "\t</dict>\n\t<key>Playlists</key>\n\t<array>\n\t\t<dict><key>Name</key><string>Library</"
        "string>"
        "<key>Master</key><true/></dict>\n\t</array>\n</dict>\n</plist>\n",
        f);
    std::fclose(f);
    return path;
}

// Holds the library's path and whether this process made the file: a generated one is deleted at
// the end, a given one is left alone.
struct Library {
    std::string path;
    bool generated = false;
    Library() {
        // A given library wins over the track count, which is then not read.
        if (const char* given = std::getenv("WN_BENCH_ITUNES_LIBRARY")) {
            path = given;
            return;
        }
        const char* count = std::getenv("WN_BENCH_ITUNES_TRACKS");
        path = writeLibrary(count ? std::strtoul(count, nullptr, 10) : 100000);
        generated = true;
    }
    ~Library() {
        if (generated) std::filesystem::remove(path);
    }
};

const std::string& libraryPath() {
    // Made on the first call and shared by both benchmarks, so they read the same file. It lasts
    // until the program exits normally, when the destructor removes a generated file.
    static Library library;
    return library.path;
}

// The reference: the whole file through libplist, then the same index.
size_t indexWithLibplist(const std::string& path, WNITunesLibraryIndex& index) {
    // The stream's buffer, the string copied from it and the parsed tree all stay alive until the
    // function returns, so all three count towards the peak measured for this reader.
    std::ifstream in(path, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    std::string data = bytes.str();
    plist_t root = nullptr;
    plist_from_xml(data.data(), static_cast<uint32_t>(data.size()), &root);
    // `root` stays null when the text can't be parsed; the index is then left as it was.
    if (!root) return 0;
    size_t tracks = 0;
    plist_t list = plist_dict_get_item(root, "Tracks");
    if (list && plist_get_node_type(list) == PLIST_DICT) {
        plist_dict_iter it = nullptr;
        plist_dict_new_iter(list, &it);
        char* key = nullptr;
        plist_t track = nullptr;
        // The iteration ends when `track` comes back null. The key is a copy that the caller must
        // free, while the track still belongs to the tree and must not be freed here.
        for (plist_dict_next_item(list, it, &key, &track); track;
             plist_dict_next_item(list, it, &key, &track)) {
            std::free(key);
            ++tracks;
            // Gives the string under `name`, or nothing if the key is missing or holds another
            // type. libplist hands out an allocated copy, which is freed once `out` has its own.
            auto text = [&](const char* name) -> std::optional<std::string> {
                plist_t node = plist_dict_get_item(track, name);
                if (!node || plist_get_node_type(node) != PLIST_STRING) return std::nullopt;
                char* value = nullptr;
                plist_get_string_val(node, &value);
                std::string out = value ? value : "";
                std::free(value);
                return out;
            };
            auto artist = text("Artist"), album = text("Album"), name = text("Name");
            // A track without an artist is counted but not indexed. One with an artist but no
            // album still creates the artist's entry, and a name is added only below both.
            // Lower-casing brings spellings such as "ABBA" and "Abba" under one key.
            if (!artist) continue;
            auto& albums = index[QXUnicode::lowercase(*artist)];
            if (!album) continue;
            auto& names = albums[QXUnicode::lowercase(*album)];
            if (name) names.insert(QXUnicode::lowercase(*name));
        }
        std::free(it);
    }
    // Frees the whole tree with its tracks. The index holds its own strings by now, so it stays
    // valid.
    plist_free(root);
    return tracks;
}

// Runs `read` on the library once per iteration and reports its time, peak memory growth and
// artist count. `read` takes the path and returns the number of artists. The path is fetched
// before the loop, so generating the library isn't timed.
template <typename Read>
void measure(benchmark::State& state, Read read) {
    const std::string& path = libraryPath();
    if (path.empty() || !std::filesystem::exists(path)) {
        state.SkipWithError("no library file");
        return;
    }
    long peakGrowth = 0;
    size_t artists = 0;
    for (auto _ : state) {
        // The reset has to come before the read, or a higher peak from an earlier iteration would
        // be taken for this one's. These small steps are timed too, alike for both readers.
        resetPeak();
        long before = kilobytesOf("VmRSS:");
        artists = read(path);
        // The peak still shows the memory of an index that `read` has already destroyed. From
        // 51,200 kB before to a peak of 153,600 kB, the growth is 102,400 kB, reported as 100 MB.
        // The largest iteration counts, since later ones may reuse memory the process has kept.
        peakGrowth = std::max(peakGrowth, kilobytesOf("VmHWM:") - before);
    }
    // Both readers should show the same artist count here; a difference means that they did not
    // build the same index.
    state.counters["artists"] = static_cast<double>(artists);
    state.counters["peak_growth_MB"] = static_cast<double>(peakGrowth) / 1024.0;
    state.counters["file_MB"] = static_cast<double>(std::filesystem::file_size(path)) / (1 << 20);
}

void BM_StreamingReader(benchmark::State& state) {
    measure(state, [](const std::string& path) {
        // A library that can't be read shows up as 0 artists instead of stopping the benchmark.
        auto contents = WNITunesLibraryReader::readLibraryFile(path);
        return contents ? contents->index.size() : 0;
    });
}

void BM_LibplistWholeTree(benchmark::State& state) {
    measure(state, [](const std::string& path) {
        // A new index for each iteration, so none starts with entries from the one before. The
        // result is the artist count, as for the streaming reader, not the track count that
        // indexWithLibplist returns.
        WNITunesLibraryIndex index;
        indexWithLibplist(path, index);
        return index.size();
    });
}

// Registered first and so run first by default, before the whole-tree reader has enlarged the
// process's heap.
BENCHMARK(BM_StreamingReader)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_LibplistWholeTree)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
