// Time from a play command to the first audio at the sink: the local audio
// player downloads a song from a loopback HTTP server, prerolls it from
// memory and plays it into a file sink; the time ends when the sink has
// written its first bytes. Prints one line per run and the median.
//
// usage: playback_start_bench SONG.mp3 RUNS WORK-FOLDER
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "app/WNLocalAudioPlayer.h"
#include "platform/RunLoop.h"
#include "support/LoopbackHttpServer.h"

namespace {

// Sends the player to one URL whatever service and song ID it asks about. Both song callbacks
// answer null, so the delegate supplies neither a concrete song nor a random one.
class OneOwner : public WNLocalAudioPlayerDelegate {
  public:
    explicit OneOwner(std::string url) : url_(std::move(url)) {}
    std::optional<std::string> audioPlayerURLStringForControlServiceWithID(
        WNAbstractLocalPlayer&, const std::string&) override {
        return url_;
    }
    std::shared_ptr<Song> audioPlayerConcreteSongForSongProxy(
        WNAbstractLocalPlayer&, const std::shared_ptr<Song>&) override {
        return nullptr;
    }
    std::shared_ptr<Song> randomSongProxyForAudioPlayer(WNAbstractLocalPlayer&) override {
        return nullptr;
    }

  private:
    std::string url_;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s SONG.mp3 RUNS WORK-FOLDER\n", argv[0]);
        return 2;
    }
    // Reads the whole song before any timing, so disk reads of it are not measured. A file that
    // cannot be opened also leaves the string empty, so one check covers both cases.
    std::ifstream in(argv[1], std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    std::string song = bytes.str();
    // Text without a leading number gives 0, which the check for at least 1 refuses.
    int runs = std::atoi(argv[2]);
    std::string work = argv[3];
    if (song.empty()) {
        std::fprintf(stderr, "cannot read the song %s (or it is empty)\n", argv[1]);
        return 2;
    }
    if (runs < 1) {
        std::fprintf(stderr, "RUNS must be a number of at least 1, not \"%s\"\n", argv[2]);
        return 2;
    }

    // The handler holds the song by reference and answers every request with it; the string is
    // declared earlier and so outlives the server.
    wntest::LoopbackHttpServer server(
        [&song](const wntest::LoopbackHttpServer::Request&) {
            wntest::LoopbackHttpServer::Reply reply;
            reply.body = song;
            reply.contentType = "audio/mpeg";
            return reply;
        },
        /*concurrent=*/true);
    // Declared before the player, which is given its address, so the owner is destroyed after it.
    OneOwner owner(server.baseURL());
    WNLocalAudioPlayer player;
    player.setDelegate(&owner);
    auto s = Song::song();
    s->setTitle("Big");
    s->setSongID("big");
    s->setServiceID("OWNER");

    std::vector<double> ms;
    for (int i = 0; i < runs; ++i) {
        std::string capture = work + "/capture-" + std::to_string(i) + ".raw";
        // Unbuffered writes (buffer-mode=2) make the first audio show in the file size at once;
        // with buffering, the time would include filling the buffer.
        std::string sink =
            "audioconvert ! audioresample ! "
            "audio/x-raw,format=S16LE,layout=interleaved,rate=44100,channels=2 ! "
            "filesink sync=true buffer-mode=2 location=\"" +
            capture + "\"";
        setenv("WAVENEST_AUDIO_SINK", sink.c_str(), 1);
        auto start = std::chrono::steady_clock::now();
        player.cacheAndPlaySong(s);
        // For a missing file file_size returns the largest value, which is above 0, so the error
        // code must be checked too, after the call has set it.
        bool started = platform::runMainLoopUntil(
            [&] {
                std::error_code ec;
                return std::filesystem::file_size(capture, ec) > 0 && !ec;
            },
            std::chrono::seconds(20));
        double elapsed =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                .count();
        if (!started) {
            std::fprintf(stderr, "run %d: no audio within 20 s\n", i);
            return 1;
        }
        std::printf("run %d: %.1f ms\n", i, elapsed);
        ms.push_back(elapsed);
        player.clearPlayedObject();
        std::filesystem::remove(capture);
    }
    std::vector<double> sorted = ms;
    // Sorting a copy keeps ms in run order for the "first" figure. With an even count the median
    // is the upper middle value: of 4 runs, index 2, the third smallest.
    std::sort(sorted.begin(), sorted.end());
    std::printf("wavenest: first %.1f ms, median %.1f ms, min %.1f ms, max %.1f ms (%d runs)\n",
                ms.front(), sorted[sorted.size() / 2], sorted.front(), sorted.back(), runs);
    return 0;
}
