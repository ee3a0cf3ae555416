// Driver for the multi-host artwork test: runs a whole instance without a
// window (the start-up of `wavenest --no-window`), waits until its merged
// database holds COPIES copies of the album's songs and every owner's
// control service has an address, then retrieves the album's art as the
// cover grid would and writes the bytes to OUT.
//   wn_artwork_tool ARTIST ALBUM COPIES OUT [--try-amazon]
// Prints "artwork WxH" or "artwork none"; exit 0 after a retrieval, 1 when
// the copies or addresses did not come within 120 s or start-up failed.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>

#include "app/WNAppDelegate.h"
#include "app/WNArtworkRetriever.h"
#include "platform/RunLoop.h"
#include "platform/Signals.h"
#include "platform/SystemLog.h"

int main(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: wn_artwork_tool ARTIST ALBUM COPIES OUT [--try-amazon]\n");
        return 2;
    }
    const std::string artist = argv[1], album = argv[2], out = argv[4];
    const size_t copies = std::strtoul(argv[3], nullptr, 10);
    const bool tryAmazon = argc > 5 && std::strcmp(argv[5], "--try-amazon") == 0;
    platform::handleTerminationSignals([](int) { platform::stopMainLoop(); });
    WNAppDelegate::initialize();
    static WNNoWindowPort ui;
    auto* delegate = new WNAppDelegate(ui);  // lives as long as the process
    std::string error;
    if (!delegate->awakeFromNib(&error) || !delegate->applicationDidFinishLaunching()) {
        std::fprintf(stderr, "start-up failed: %s\n", error.c_str());
        return 1;
    }
    auto proxy = Song::song();
    proxy->setArtist(artist);
    proxy->setAlbum(album);
    bool ready = platform::runMainLoopUntil(
        [&] {
            auto* browser = delegate->bonjourBrowser();
            if (!browser) return false;
            auto songs = delegate->dataRetriever().retrieveSongsForProxy(*proxy);
            if (songs.size() < copies) return false;
            for (const auto& s : songs) {
                auto id = s->serviceID();
                if (!id || !browser->URLStringForControlServiceWithID(*id)) return false;
            }
            return true;
        },
        std::chrono::seconds(120));
    if (!ready) {
        std::fprintf(stderr, "the copies or their owners' addresses did not come\n");
        return 1;
    }
    std::mutex mutex;
    std::optional<platform::BitmapImage> art;
    std::atomic<bool> done{false};
    WNArtworkRetriever::sharedWNArtworkRetriever().retrieveArtworkDataForSongProxy(
        *proxy, delegate->dataRetriever(), *delegate->bonjourBrowser(), delegate->localServiceID(),
        tryAmazon, [&](std::optional<platform::BitmapImage> artwork) {
            std::lock_guard lock(mutex);
            art = std::move(artwork);
            done = true;
        });
    if (!platform::runMainLoopUntil([&] { return done.load(); }, std::chrono::seconds(120))) {
        std::fprintf(stderr, "no completion\n");
        return 1;
    }
    std::lock_guard lock(mutex);
    if (!art) {
        std::printf("artwork none\n");
    } else {
        std::ofstream(out, std::ios::binary) << art->data();
        std::printf("artwork %dx%d\n", art->width(), art->height());
    }
    std::fflush(stdout);
    std::_Exit(0);  // the instance's services go with the process
}
