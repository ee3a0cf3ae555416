// The music index's first walk of a folder of many audio files, beside the
// plainest program that does the same job: a recursive directory iterator
// and TagLib's FileRef reading the same attributes of the same files.
//
// Run through bench/music_index_bench.sh, which makes the folder; or set
// WN_BENCH_MUSIC_DIR to a folder of MP3/M4A files.
#include <benchmark/benchmark.h>
#include <taglib/fileref.h>
#include <taglib/tag.h>
#include <taglib/tpropertymap.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/MusicIndex.h"
#include "platform/RunLoop.h"

namespace {

const char* musicFolder() { return std::getenv("WN_BENCH_MUSIC_DIR"); }

void BM_MusicIndexFirstWalk(benchmark::State& state) {
    const char* folder = musicFolder();
    if (!folder) {
        state.SkipWithError("WN_BENCH_MUSIC_DIR is not set");
        return;
    }
    size_t found = 0;
    for (auto _ : state) {
        platform::MusicIndex index;  // a new index: nothing cached
        index.setSearchScopes({folder});
        bool gathered = false;
        index.setDidFinishGatheringHandler([&](platform::MusicIndex&) { gathered = true; });
        if (!index.start()) {
            state.SkipWithError("the index did not start");
            return;
        }
        if (!platform::runMainLoopUntil([&] { return gathered; }, std::chrono::minutes(10))) {
            state.SkipWithError("no result list within 10 minutes");
            return;
        }
        found = index.resultCount();
        index.stop();
    }
    state.counters["files"] = static_cast<double>(found);
    state.counters["files_per_s"] = benchmark::Counter(
        static_cast<double>(found), benchmark::Counter::kIsIterationInvariantRate);
}

// Later walks, as after a change: every file is stat'ed again but only new
// or changed files are read. Each iteration adds one file and removes it
// again and waits for both changes in the result list; with no quiet
// period a change may take more than one walk (created, then written).
void BM_MusicIndexUpdateWalk(benchmark::State& state) {
    const char* folder = musicFolder();
    if (!folder) {
        state.SkipWithError("WN_BENCH_MUSIC_DIR is not set");
        return;
    }
    std::filesystem::path source;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder))
        if (entry.is_regular_file() && entry.path().extension() == ".mp3") {
            source = entry.path();
            break;
        }
    std::string added = std::string(folder) + "/bench-added.mp3";
    platform::MusicIndexOptions options;
    options.debounce = std::chrono::milliseconds(0);
    platform::MusicIndex index(options);
    index.setSearchScopes({folder});
    bool gathered = false;
    int updates = 0;
    index.setDidFinishGatheringHandler([&](platform::MusicIndex&) { gathered = true; });
    index.setDidUpdateHandler([&](platform::MusicIndex&) { ++updates; });
    if (!index.start() ||
        !platform::runMainLoopUntil([&] { return gathered; }, std::chrono::minutes(10))) {
        state.SkipWithError("no first result list");
        return;
    }
    size_t base = index.resultCount();
    for (auto _ : state) {
        std::filesystem::copy_file(source, added);
        bool ok = platform::runMainLoopUntil([&] { return index.resultCount() == base + 1; },
                                             std::chrono::minutes(1));
        std::filesystem::remove(added);
        ok = ok && platform::runMainLoopUntil([&] { return index.resultCount() == base; },
                                              std::chrono::minutes(1));
        if (!ok) {
            state.SkipWithError("a change was not picked up");
            break;
        }
    }
    index.stop();
    state.counters["changes"] = benchmark::Counter(2, benchmark::Counter::kIsIterationInvariant);
}

void BM_BareTagLibLoop(benchmark::State& state) {
    const char* folder = musicFolder();
    if (!folder) {
        state.SkipWithError("WN_BENCH_MUSIC_DIR is not set");
        return;
    }
    size_t found = 0;
    for (auto _ : state) {
        found = 0;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
            if (!entry.is_regular_file()) continue;
            auto ext = entry.path().extension().string();
            if (ext != ".mp3" && ext != ".m4a") continue;
            TagLib::FileRef file(entry.path().c_str(), false);
            if (file.isNull() || !file.tag()) continue;
            const TagLib::Tag* tag = file.tag();
            auto artists = file.file()->properties()["ARTIST"];
            std::string title = tag->title().to8Bit(true);
            std::string album = tag->album().to8Bit(true);
            std::string genre = tag->genre().to8Bit(true);
            std::string artist = artists.isEmpty() ? std::string() : artists.front().to8Bit(true);
            unsigned year = tag->year();
            unsigned track = tag->track();
            benchmark::DoNotOptimize(title);
            benchmark::DoNotOptimize(album);
            benchmark::DoNotOptimize(genre);
            benchmark::DoNotOptimize(artist);
            benchmark::DoNotOptimize(year + track);
            ++found;
        }
    }
    state.counters["files"] = static_cast<double>(found);
    state.counters["files_per_s"] = benchmark::Counter(
        static_cast<double>(found), benchmark::Counter::kIsIterationInvariantRate);
}

}  // namespace

// The script reads every file once before, so both start with a warm page
// cache.
BENCHMARK(BM_BareTagLibLoop)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_MusicIndexFirstWalk)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_MusicIndexUpdateWalk)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

BENCHMARK_MAIN();
