// A merged library filled at test time for the search and the views:
// names with capitals, non-ASCII letters, "&" and markup, an album of ten
// tracks, a song held here and by a peer, and peer documents that lack an
// artist or a title. "wavenest-local" holds this instance's songs (the
// same identifiers, as the import replicates them), and a fake playlist
// target records what the views send.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "OrvelDB/ODBInMemoryContext.h"
#include "OrvelDB/ODBLocalDatabase.h"
#include "app/WNDataRetriever.h"
#include "app/WNLibrarySearch.h"
#include "app/WNLibraryViews.h"
#include "app/WNPlaylistTarget.h"

namespace wntest {

inline constexpr const char* kLocalID = "LOCAL-SERVICE";
inline constexpr const char* kPeerID = "PEER-SERVICE";

// The selected speaker of the tests: keeps every playlist sent.
class FakeSpeaker final : public WNPlaylistTarget {
  public:
    void sendPutPlaylistRequestForSongProxies(
        const std::vector<std::shared_ptr<Song>>& proxies) override {
        if (!proxies.empty()) playlists.push_back(proxies);
    }
    bool songIsBeingPlayedOnSelectedSpeaker(const Song& song) const override {
        return playing && WNLibrarySearch::sameSongIgnoringCase(*playing, song);
    }
    // Titles of the last playlist.
    std::vector<std::string> lastTitles() const {
        std::vector<std::string> out;
        if (playlists.empty()) return out;
        for (const auto& s : playlists.back()) out.push_back(s->title().value_or("<none>"));
        return out;
    }
    std::vector<std::vector<std::shared_ptr<Song>>> playlists;
    std::shared_ptr<Song> playing;
};

class Library {
  public:
    Library() {
        context_.insertDatabaseWithName(kWNMergeDatabaseName);
        merge = context_.localDatabaseWithName(kWNMergeDatabaseName);
        WNLibraryViews::addMergeViews(*merge);
        context_.insertDatabaseWithName(kWNLocalDatabaseName);
        local = context_.localDatabaseWithName(kWNLocalDatabaseName);
        retriever.setLocalMergeDatabase(merge);
    }

    // Stores a song in the merged database (and, for this instance's songs,
    // in the local one under the same identifier). Null members are left out.
    std::string add(nlohmann::json artist, nlohmann::json album, nlohmann::json title, int index,
                    const std::string& serviceID = kLocalID, std::string path = "") {
        nlohmann::json doc = {{"serviceID", serviceID}};
        if (!artist.is_null()) doc["artist"] = artist;
        if (!album.is_null()) doc["album"] = album;
        if (!title.is_null()) doc["title"] = title;
        if (index) doc["index"] = index;
        doc["_id"] = "song-" + std::to_string(++count_);
        if (path.empty()) path = "/music/" + doc["_id"].get<std::string>() + ".mp3";
        doc["path"] = path;
        if (serviceID == kLocalID) local->updateDocument(doc);
        merge->updateDocument(doc);
        return doc["_id"].get<std::string>();
    }

    // The whole test library.
    void fill() {
        add("Queen", "A Night at the Opera", "Bohemian Rhapsody", 11);
        add("Queen", "A Night at the Opera", "Bohemian Rhapsody", 11, kPeerID, "/peer/br.mp3");
        add("Queen", "A Night at the Opera", "You're My Best Friend", 4);
        add("Queen", "A Night at the Opera", "Love of My Life", 9);
        add("Queen", "News of the World", "We Will Rock You", 1, kPeerID);
        add("Queen", "News of the World", "We Are the Champions", 2, kPeerID);
        const char* arrival[] = {"When I Kissed the Teacher",
                                 "Dancing Queen",
                                 "My Love, My Life",
                                 "Dum Dum Diddle",
                                 "Knowing Me, Knowing You",
                                 "Money, Money, Money",
                                 "That's Me",
                                 "Why Did It Have to Be Me?",
                                 "Tiger",
                                 "Arrival"};
        for (int i = 0; i < 10; ++i) add("ABBA", "Arrival", arrival[i], i + 1);
        add("ABBA", "Waterloo", "Waterloo", 1, kPeerID);
        add("Simon & Garfunkel", "Bridge over Troubled Water", "The Boxer", 3);
        add("Björk", "Homogenic", "Jóga", 3, kPeerID);
        add("<b>Bold</b> Band", "<i>Live</i>", "<a href=\"x\">Link</a>", 1, kPeerID);
        // A peer's documents without artist, and without title.
        add(nullptr, "Lost Tapes", "Untitled Jam", 1, kPeerID);
        add("Nameless", "Demo", nullptr, 1, kPeerID);
    }

    // This instance's own song of that identifier (the application checks
    // "wavenest-local" and the service ID the same way, and the folders).
    std::shared_ptr<Song> localSongForID(const std::string& id) const {
        auto doc = local->documentWithID(id);
        if (!doc) return nullptr;
        auto song = Song::songWithDictionary(*doc);
        return song->serviceID() == kLocalID ? song : nullptr;
    }

    std::shared_ptr<ODBLocalDatabase> merge;
    std::shared_ptr<ODBLocalDatabase> local;
    WNDataRetriever retriever;

  private:
    ODBInMemoryContext context_;
    int count_ = 0;
};

inline std::shared_ptr<Song> proxy(std::optional<std::string> artist,
                                   std::optional<std::string> album = std::nullopt,
                                   std::optional<std::string> title = std::nullopt) {
    auto p = Song::song();
    p->setArtist(std::move(artist));
    p->setAlbum(std::move(album));
    p->setTitle(std::move(title));
    return p;
}

inline std::vector<std::string> titlesOf(const std::vector<std::shared_ptr<Song>>& songs) {
    std::vector<std::string> out;
    for (const auto& s : songs) out.push_back(s ? s->title().value_or("<none>") : "<null>");
    return out;
}

}  // namespace wntest
