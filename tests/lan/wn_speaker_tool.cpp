// Driver for the multi-host speaker tests. By default it runs the core's
// discovery and speaker list (as an instance would, but without services of
// its own, so nothing is selected until asked) and drives the selected
// speaker. With --instance it is a whole instance instead (the start-up of
// `wavenest --no-window`, preferences and library from its environment),
// whose own speaker list and AirPlay players the commands drive: so it can
// select an AirPlay device and play an album of its merged library on it.
//
//   wn_speaker_tool [ORIGIN]
//   wn_speaker_tool --instance
//
// Reads one command a line on standard input, fields separated by a tab:
//   list                              the speaker menu
//   select TITLE                      selects the menu entry of that title
//                                     (an instance, or an AirPlay device's name)
//   play ARTIST ALBUM [TITLE...]      plays those songs of the album, or the
//                                     whole album (its song list is read from
//                                     the selected instance's database service;
//                                     with --instance from the own merged one)
//   pause / resume / next / previous
//   volume V (0 to 1) / position SECONDS / shuffle on|off
// and writes one JSON object a line on standard output:
//   {"event":"speakers","speakers":[titles],"selected":title|null}
//   {"event":"peerFound"|"peerVanished","name":..,"library":..,"speaker":..}
//   {"event":"state","speaker":title,"state":{record}}  every record posted
//                                     for the selected speaker or an AirPlay one
//   {"event":"player","speaker":title,"state":{record}} (--instance) the
//                                     record of this instance's player of an
//                                     AirPlay device, checked every second,
//                                     printed when it changed
//   {"event":"sent","command":name[,"songs":n]}
//   {"event":"error","command":name,"reason":text}
// The playlist's origin is ORIGIN (default "wn_speaker_tool"; with
// --instance the preference "libraryName"). Ends at the end of the input or
// at SIGTERM/SIGINT.
#include <algorithm>
#include <cstdio>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "OrvelDB/ODBRemoteContext.h"
#include "OrvelDB/QXKit/QXUnicode.h"
#include "app/WNAirPlaySpeaker.h"
#include "app/WNAppDelegate.h"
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
#include "platform/Timer.h"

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

void printMenu(const std::vector<std::string>& titles, std::optional<size_t> selectedIndex) {
    nlohmann::json entries = nlohmann::json::array();
    for (size_t i = 1; i < titles.size(); ++i) entries.push_back(titles[i]);
    bool selected = selectedIndex && *selectedIndex > 0 && *selectedIndex < titles.size();
    out({{"event", "speakers"},
         {"speakers", entries},
         {"selected",
          selected ? nlohmann::json(titles[*selectedIndex]) : nlohmann::json(nullptr)}});
}

// The whole instance's window: only the speaker menu is shown.
class MenuPort : public WNUserInterfacePort {
  public:
    void speakerMenuDidChange(const std::vector<std::string>& titles,
                              std::optional<size_t> selectedIndex, bool) override {
        if (titles == lastMenu_ && selectedIndex == lastSelected_) return;
        lastMenu_ = titles;
        lastSelected_ = selectedIndex;
        printMenu(titles, selectedIndex);
    }

  private:
    std::vector<std::string> lastMenu_;
    std::optional<size_t> lastSelected_;
};

class Tool : public WNBonjourBrowserDelegate, public WNSpeakerListDelegate {
  public:
    // Browsing only: a speaker list of its own.
    Tool()
        : ownList_(std::make_unique<WNSpeakerList>()),
          ownBrowser_(std::make_unique<WNBonjourBrowser>()),
          ownTransport_(
              std::make_unique<WNTransportController>(*ownList_, port_, [] { return true; })),
          list_(*ownList_),
          transport_(*ownTransport_) {
        list_.setDelegate(this);
        list_.setBaseURLResolver([this](const platform::NetServiceRef& service) {
            return ownBrowser_->URLStringForService(service);
        });
        ownBrowser_->setDelegate(this);
        observe();
        ownBrowser_->startBonjourBrowsing();
    }

    // A whole instance, started: its list, transport and AirPlay players.
    explicit Tool(WNAppDelegate& instance)
        : instance_(&instance), list_(instance.speakerList()), transport_(instance.transport()) {
        observe();
        playerTimer_ = platform::Timer::scheduled(std::chrono::seconds(1), true,
                                                  [this](platform::Timer&) { printPlayers(); });
    }

    void command(const std::string& line) {
        auto f = split(line);
        if (f.empty()) return;
        const std::string& name = f[0];
        if (name == "list") return printMenu(list_.menuTitles(), list_.selectedIndex());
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

    // WNBonjourBrowserDelegate (browsing only): control services go to the list.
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

    // WNSpeakerListDelegate (browsing only).
    void speakerListDidChange(WNSpeakerList&) override {
        port_.speakerMenuDidChange(list_.menuTitles(), list_.selectedIndex(), true);
    }

  private:
    void observe() {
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
    }

    // The menu title of a listed speaker, or none.
    std::optional<std::string> titleOf(const void* speaker) const {
        const auto& menu = list_.menu();
        for (size_t i = 1; i < menu.size(); ++i) {
            if (menu[i].speaker.get() == speaker) return menu[i].title;
        }
        return std::nullopt;
    }

    void stateReceived(const platform::Notification& n) {
        auto selected = list_.selectedSpeaker();
        bool isSelected = selected && n.object.get() == static_cast<void*>(selected.get());
        bool isAirPlay = false;
        for (const auto& s : list_.foundSpeakers()) {
            if (n.object.get() == static_cast<void*>(s.get())) isAirPlay = s->isAirPlay();
        }
        auto title = titleOf(n.object.get());
        if (!title || (!isSelected && !isAirPlay)) return;
        // An instance's own delegate already hands the record to its transport.
        if (isSelected && !instance_) transport_.handleReceivedSpeakerState(n);
        out({{"event", "state"}, {"speaker", *title}, {"state", n.userInfo[kWNSpeakerStateKey]}});
    }

    // The records of this instance's AirPlay players that changed.
    void printPlayers() {
        for (const auto& s : list_.foundSpeakers()) {
            auto* air = dynamic_cast<WNAirPlaySpeaker*>(s.get());
            auto title = air ? titleOf(air) : std::nullopt;
            if (!title) continue;
            auto record = air->state();
            // Positions move every second; a change of anything else is news.
            auto key = record;
            key.erase("currentTime");
            if (lastPlayerRecords_[*title] == key) continue;
            lastPlayerRecords_[*title] = key;
            out({{"event", "player"}, {"speaker", *title}, {"state", record}});
        }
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
        if (instance_) {
            // The whole album, in song order, as this instance's merged
            // database lists it.
            auto songs = instance_->dataRetriever().songProxiesForArtistName(artist, album);
            if (songs.empty()) return error("play", "no songs of that album found");
            return sendPlaylist(speaker, songs);
        }
        // The whole album, in song order, as the selected instance's merged
        // database lists it: found on the global queue, sent from the main one.
        platform::NetServiceRef database;
        for (const auto& s : ownBrowser_->foundDatabaseServices()) {
            if (speaker->netService() && s->name() == speaker->netService()->name()) database = s;
        }
        auto base = database ? ownBrowser_->URLStringForService(database) : std::nullopt;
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

    MenuPort port_;
    WNAppDelegate* instance_ = nullptr;
    std::unique_ptr<WNSpeakerList> ownList_;
    std::unique_ptr<WNBonjourBrowser> ownBrowser_;
    std::unique_ptr<WNTransportController> ownTransport_;
    WNSpeakerList& list_;
    WNTransportController& transport_;
    std::shared_ptr<platform::Timer> playerTimer_;
    std::map<std::string, nlohmann::json> lastPlayerRecords_;
};

}  // namespace

int main(int argc, char** argv) {
    platform::handleTerminationSignals([](int) { platform::stopMainLoop(); });
    const bool instance = argc > 1 && std::string(argv[1]) == "--instance";
    Tool* tool;  // lives as long as the process
    if (instance) {
        WNAppDelegate::initialize();
        static MenuPort ui;
        auto* delegate = new WNAppDelegate(ui);
        std::string why;
        if (!delegate->awakeFromNib(&why) || !delegate->applicationDidFinishLaunching()) {
            std::fprintf(stderr, "start-up failed: %s\n", why.c_str());
            return 1;
        }
        tool = new Tool(*delegate);
    } else {
        // The origin of every playlist sent (the library name an instance uses).
        platform::Preferences::standard().registerDefaults(
            {{"libraryName", argc > 1 ? argv[1] : "wn_speaker_tool"}});
        tool = new Tool;
    }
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
    std::_Exit(0);  // requests under way (and an instance's services) end with the process
}
