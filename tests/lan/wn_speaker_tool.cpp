// Driver for the multi-host speaker tests: runs the core's discovery and
// speaker list (as an instance would, but without services of its own, so
// nothing is selected until asked) and drives the selected speaker.
//
//   wn_speaker_tool [ORIGIN]
//
// Reads one command a line on standard input, fields separated by a tab:
//   list                              the speaker menu
//   select TITLE                      selects the menu entry of that title
//   play ARTIST ALBUM [TITLE...]      plays those songs of the album, or the
//                                     whole album (its song list is read from
//                                     the selected instance's database service)
//   pause / resume / next / previous
//   volume V (0 to 1) / position SECONDS / shuffle on|off
// and writes one JSON object a line on standard output:
//   {"event":"speakers","speakers":[titles],"selected":title|null}
//   {"event":"peerFound"|"peerVanished","name":..,"library":..,"speaker":..}
//   {"event":"state","speaker":title,"state":{record}}  every polled record
//   {"event":"sent","command":name[,"songs":n]}
//   {"event":"error","command":name,"reason":text}
// The playlist's origin is ORIGIN (default "wn_speaker_tool"). Ends at the
// end of the input or at SIGTERM/SIGINT.
#include <algorithm>
#include <cstdio>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "OrvelDB/ODBRemoteContext.h"
#include "OrvelDB/QXKit/QXUnicode.h"
#include "app/WNBonjourBrowser.h"
#include "app/WNDataRetriever.h"
#include "app/WNLibraryViews.h"
#include "app/WNNotifications.h"
#include "app/WNSpeakerList.h"
#include "app/WNTransportController.h"
#include "app/WNUserInterfacePort.h"
#include "platform/NotificationCenter.h"
#include "platform/Preferences.h"
#include "platform/Queue.h"
#include "platform/RunLoop.h"
#include "platform/Signals.h"

namespace {

void out(const nlohmann::json& line) {
    std::string text = line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    std::fputs(text.c_str(), stdout);
    std::fflush(stdout);
}

void error(const std::string& command, const std::string& reason) {
    out({{"event", "error"}, {"command", command}, {"reason", reason}});
}

std::vector<std::string> split(const std::string& line) {
    std::vector<std::string> fields;
    std::stringstream in(line);
    std::string field;
    while (std::getline(in, field, '\t')) fields.push_back(field);
    return fields;
}

class Tool : public WNBonjourBrowserDelegate, public WNSpeakerListDelegate {
  public:
    Tool() : transport_(list_, port_, [] { return true; }) {
        list_.setDelegate(this);
        list_.setBaseURLResolver([this](const platform::NetServiceRef& service) {
            return browser_.URLStringForService(service);
        });
        browser_.setDelegate(this);
        auto& center = platform::NotificationCenter::defaultCenter();
        center.addObserver(kWNSpeakerStateUpdateNotification, nullptr,
                           [this](const platform::Notification& n) { stateReceived(n); });
        for (const char* name : {kWNNewPeerFoundNotification, kWNPeerVanishedNotification}) {
            center.addObserver(name, nullptr, [](const platform::Notification& n) {
                nlohmann::json line = n.userInfo;
                line["event"] =
                    n.name == kWNNewPeerFoundNotification ? "peerFound" : "peerVanished";
                out(line);
            });
        }
        browser_.startBonjourBrowsing();
    }

    void command(const std::string& line) {
        auto f = split(line);
        if (f.empty()) return;
        const std::string& name = f[0];
        if (name == "list") return printMenu();
        if (name == "select") {
            if (f.size() < 2) return error(name, "no title");
            const auto& menu = list_.menu();
            for (size_t i = 1; i < menu.size(); ++i) {
                if (menu[i].title == f[1]) return list_.selectItemAtIndex(i);
            }
            return error(name, "no speaker titled " + f[1]);
        }
        auto speaker = list_.selectedSpeaker();
        if (!speaker) return error(name, "no speaker selected");
        if (name == "play") {
            if (f.size() < 3) return error(name, "needs an artist and an album");
            return play(speaker, f);
        }
        try {
            if (name == "pause") {
                speaker->sendPauseRequest();
            } else if (name == "resume") {
                speaker->sendResumeRequest();
            } else if (name == "next") {
                transport_.nextSongAction();
            } else if (name == "previous") {
                transport_.previousSongAction();
            } else if (name == "volume" && f.size() > 1) {
                transport_.volumeSliderAction(std::stof(f[1]));
            } else if (name == "position" && f.size() > 1) {
                transport_.durationSliderAction(std::stof(f[1]));
            } else if (name == "shuffle" && f.size() > 1) {
                speaker->sendShuffleMode(f[1] == "on");
            } else {
                return error(name, "unknown command or missing value");
            }
        } catch (const std::exception& e) {
            return error(name, e.what());
        }
        out({{"event", "sent"}, {"command", name}});
    }

    // WNBonjourBrowserDelegate: control services go to the list.
    void bonjourBrowserFoundDatabaseService(WNBonjourBrowser*,
                                            const platform::NetServiceRef&) override {}
    void bonjourBrowserDidRemoveDatabaseService(WNBonjourBrowser*,
                                                const platform::NetServiceRef&) override {}
    void bonjourBrowserFoundControlService(WNBonjourBrowser*,
                                           const platform::NetServiceRef& service) override {
        list_.foundControlService(service);
    }
    void bonjourBrowserDidRemoveControlService(WNBonjourBrowser*,
                                               const platform::NetServiceRef& service) override {
        list_.removedControlService(service);
    }

    // WNSpeakerListDelegate.
    void speakerListDidChange(WNSpeakerList&) override {
        auto menu = list_.menuTitles();
        auto selected = list_.selectedIndex();
        if (menu == lastMenu_ && selected == lastSelected_) return;
        lastMenu_ = menu;
        lastSelected_ = selected;
        printMenu();
    }

  private:
    void printMenu() {
        nlohmann::json titles = nlohmann::json::array();
        const auto& menu = list_.menu();
        for (size_t i = 1; i < menu.size(); ++i) titles.push_back(menu[i].title);
        auto selected = list_.selectedSpeaker();
        out({{"event", "speakers"},
             {"speakers", titles},
             {"selected", selected ? nlohmann::json(list_.menu()[*list_.selectedIndex()].title)
                                   : nlohmann::json(nullptr)}});
    }

    void stateReceived(const platform::Notification& n) {
        auto selected = list_.selectedSpeaker();
        if (!selected || n.object.get() != static_cast<void*>(selected.get())) return;
        transport_.handleReceivedSpeakerState(n);
        out({{"event", "state"},
             {"speaker", list_.menu()[*list_.selectedIndex()].title},
             {"state", n.userInfo[kWNSpeakerStateKey]}});
    }

    void play(const WNSpeakerRef& speaker, const std::vector<std::string>& f) {
        std::string artist = QXUnicode::lowercase(f[1]), album = QXUnicode::lowercase(f[2]);
        std::vector<std::shared_ptr<Song>> proxies;
        for (size_t i = 3; i < f.size(); ++i) {
            auto proxy = Song::song();
            proxy->setArtist(artist);
            proxy->setAlbum(album);
            proxy->setTitle(QXUnicode::lowercase(f[i]));
            proxies.push_back(proxy);
        }
        if (!proxies.empty()) return sendPlaylist(speaker, proxies);
        // The whole album, in song order, as the selected instance's merged
        // database lists it: found on the global queue, sent from the main one.
        platform::NetServiceRef database;
        for (const auto& s : browser_.foundDatabaseServices()) {
            if (speaker->netService() && s->name() == speaker->netService()->name()) database = s;
        }
        auto base = database ? browser_.URLStringForService(database) : std::nullopt;
        if (!base) return error("play", "the speaker's database service is not reachable");
        platform::globalQueue().async([this, speaker, base = *base, artist, album] {
            std::vector<std::shared_ptr<Song>> songs;
            try {
                auto remote = ODBRemoteContext::remoteContextWithURLString(base)->databaseWithName(
                    kWNMergeDatabaseName);
                if (remote) {
                    WNDataRetriever retriever;
                    retriever.setLocalMergeDatabase(remote);
                    songs = retriever.songProxiesForArtistName(artist, album);
                }
            } catch (const std::exception&) {
                songs.clear();
            }
            platform::mainQueue().async([this, speaker, songs] {
                if (songs.empty()) return error("play", "no songs of that album found");
                sendPlaylist(speaker, songs);
            });
        });
    }

    void sendPlaylist(const WNSpeakerRef& speaker,
                      const std::vector<std::shared_ptr<Song>>& songs) {
        if (speaker != list_.selectedSpeaker()) return error("play", "the selection changed");
        transport_.sendPutPlaylistRequestForSongProxies(songs);
        out({{"event", "sent"}, {"command", "play"}, {"songs", songs.size()}});
    }

    WNNoWindowPort port_;
    WNSpeakerList list_;
    WNBonjourBrowser browser_;
    WNTransportController transport_;
    std::vector<std::string> lastMenu_;
    std::optional<size_t> lastSelected_;
};

}  // namespace

int main(int argc, char** argv) {
    platform::handleTerminationSignals([](int) { platform::stopMainLoop(); });
    // The origin of every playlist sent (the library name an instance uses).
    platform::Preferences::standard().registerDefaults(
        {{"libraryName", argc > 1 ? argv[1] : "wn_speaker_tool"}});
    auto* tool = new Tool;  // lives as long as the process
    std::thread reader([tool] {
        std::string line;
        while (std::getline(std::cin, line)) {
            platform::mainQueue().async([tool, line] { tool->command(line); });
        }
        platform::mainQueue().async([] { platform::stopMainLoop(); });
    });
    reader.detach();
    platform::runMainLoop();
    std::fflush(stdout);
    std::_Exit(0);  // requests under way end with the process
}
