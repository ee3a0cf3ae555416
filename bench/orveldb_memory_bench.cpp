// Peak memory of a process holding 100,000 merged songs: an in-memory
// database written in bulk calls of 1,000 documents (made slice by slice,
// as a merge receives them), with the artist/album view indexed. Prints one
// JSON object with the peak RSS in MiB; bench/orveldb_vs_pouchdb.sh runs
// PouchDB doing the same work (bench/pouchdb/orveldb_vs_pouchdb.js --memory)
// and prints both.
#include <sys/resource.h>

#include <cstdio>
#include <vector>

#include "BenchSongs.h"
#include "OrvelDB/ODBInMemoryDatabase.h"
#include "platform/Queue.h"

using namespace benchsongs;

int main() {
    constexpr int kSlice = 1000;
    auto db = ODBInMemoryDatabase::databaseWithName("wavenest-merge");
    for (int start = 0; start < kDocuments; start += kSlice) {
        std::vector<nlohmann::json> slice;
        slice.reserve(kSlice);
        for (int i = start; i < start + kSlice && i < kDocuments; ++i) slice.push_back(song(i));
        if (!db->updateDocuments(slice)) {
            std::fprintf(stderr, "bulk write failed\n");
            return 1;
        }
        platform::mainQueue().drain();  // the change notifications
    }
    addView(*db);
    const auto key = exactKeys().front();
    auto rows = db->resultForView(kViewName, key, key, false);
    if (!rows || rows->size() != static_cast<size_t>(kDocuments / (kArtists * kAlbumsPerArtist)) ||
        db->documentCount() != static_cast<size_t>(kDocuments)) {
        std::fprintf(stderr, "wrong result\n");
        return 1;
    }
    struct rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("{\"peak_rss_mib\": %.1f}\n", static_cast<double>(usage.ru_maxrss) / 1024.0);
    return 0;
}
