// Driver for the multi-host tests: finds AirPlay devices with the media
// kit's browser and drives one with its player, printing one line per
// callback on standard output (tab-separated).
//
//   wn_airplay_tool browse [SECONDS]
//       found NAME HOST:PORT (at every resolution) / removed NAME
//   wn_airplay_tool control [SESSION_ID]
//       browses as above and reads commands on standard input, one a line:
//         play NAME URL   (NAME may hold spaces; waits until NAME is found)
//         pause | resume | seek SECONDS | info | quit
//       each answered "ok COMMAND" (or "error TEXT"); the player's callbacks
//       print as
//         event JSON SESSION / server-info JSON / playback-info JSON
//       (JSON "null" when none). Runs until "quit", SIGTERM or SIGINT.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "OrvelDB/QXKit/QXURL.h"
#include "QXMediaKit/AirPlay/APBonjourBrowser.h"
#include "QXMediaKit/AirPlay/APPlayer.h"
#include "platform/Queue.h"
#include "platform/RunLoop.h"
#include "platform/Signals.h"

namespace {

void out(const std::string& line) {
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

std::string text(const std::optional<nlohmann::json>& value) {
    return value ? value->dump() : "null";
}

class Tool : public APBonjourBrowserDelegate, public APPlayerDelegate {
  public:
    explicit Tool(std::string sessionID) : player_(APPlayer::airPlayer()) {
        player_->setDelegate(this);
        player_->setSessionID(std::move(sessionID));
        browser_.setDelegate(this);
        browser_.startBonjourBrowsing();
    }

    void command(const std::string& line) {
        auto space = line.find(' ');
        std::string verb = line.substr(0, space);
        std::string rest = space == std::string::npos ? "" : line.substr(space + 1);
        if (verb == "play") {
            auto last = rest.rfind(' ');
            if (last == std::string::npos) return out("error\tplay NAME URL");
            pendingName_ = rest.substr(0, last);
            pendingURL_ = rest.substr(last + 1);
            playIfFound();
        } else if (verb == "pause") {
            player_->sendPauseRequest();
            out("ok\tpause");
        } else if (verb == "resume") {
            player_->sendResumeRequest();
            out("ok\tresume");
        } else if (verb == "seek") {
            player_->seekToPosition(std::strtod(rest.c_str(), nullptr));
            out("ok\tseek");
        } else if (verb == "info") {
            player_->sendGetPlaybackInfo();
            out("ok\tinfo");
        } else if (verb == "quit") {
            platform::stopMainLoop();
        } else if (!verb.empty()) {
            out("error\tunknown command " + verb);
        }
    }

    void airplayBonjourBrowserDidFindNewService(APBonjourBrowser*,
                                                const platform::NetServiceRef& s) override {
        auto addresses = s->addresses();
        auto url = addresses.empty() ? std::nullopt
                                     : QXURL::URLStringFromSockAddrData(addresses[0], "http");
        out("found\t" + s->name() + "\t" + (url ? url->substr(7) : "?"));
        services_[s->name()] = s;
        // The device came back: the player follows its new record.
        if (player_->netService() && player_->netService()->name() == s->name())
            player_->setNetService(s);
        playIfFound();
    }
    void airplayBonjourBrowserDidRemoveService(APBonjourBrowser*,
                                               const platform::NetServiceRef& s) override {
        out("removed\t" + s->name());
        services_.erase(s->name());
    }

    void airPlayPlayerReceivedEvent(APPlayer&, const std::optional<nlohmann::json>& event,
                                    const std::optional<std::string>& session) override {
        out("event\t" + text(event) + "\t" + session.value_or(""));
    }
    void airPlayPlayerReceivedServerInfo(APPlayer&,
                                         const std::optional<nlohmann::json>& info) override {
        out("server-info\t" + text(info));
    }
    void airPlayPlayerReceivedPlaybackInfo(APPlayer&,
                                           const std::optional<nlohmann::json>& info) override {
        out("playback-info\t" + text(info));
    }

  private:
    void playIfFound() {
        if (pendingName_.empty()) return;
        auto it = services_.find(pendingName_);
        if (it == services_.end()) return;
        player_->setNetService(it->second);
        player_->playURL(pendingURL_);
        out("ok\tplay");
        pendingName_.clear();
    }

    APBonjourBrowser browser_;
    std::shared_ptr<APPlayer> player_;
    std::map<std::string, platform::NetServiceRef> services_;
    std::string pendingName_;
    std::string pendingURL_;
};

int usage() {
    std::fputs(
        "usage: wn_airplay_tool browse [SECONDS]\n"
        "       wn_airplay_tool control [SESSION_ID]   (commands on standard input)\n",
        stderr);
    return 64;
}

}  // namespace

int main(int argc, char** argv) {
    platform::handleTerminationSignals([](int) { platform::stopMainLoop(); });
    if (argc < 2) return usage();
    std::string command = argv[1];
    if (command == "browse") {
        Tool tool("wn-airplay-tool");
        int seconds = argc > 2 ? std::atoi(argv[2]) : 30;
        platform::mainQueue().asyncAfter(std::chrono::seconds(seconds),
                                         [] { platform::stopMainLoop(); });
        platform::runMainLoop();
        return 0;
    }
    if (command == "control") {
        auto tool = std::make_shared<Tool>(argc > 2 ? argv[2] : "wn-airplay-tool");
        std::weak_ptr<Tool> weak = tool;
        // Standard input is read on a thread of its own; each line is
        // handled on the main queue. Its end leaves the tool running.
        std::thread([weak] {
            std::string line;
            while (std::getline(std::cin, line)) {
                platform::dispatchMain([weak, line] {
                    if (auto t = weak.lock()) t->command(line);
                });
            }
        }).detach();
        platform::runMainLoop();
        tool.reset();
        std::fflush(stdout);
        std::_Exit(0);  // the input thread may still be blocked in a read
    }
    return usage();
}
