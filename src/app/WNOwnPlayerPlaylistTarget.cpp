/*
 * Hands a playlist straight to the application delegate's request handler, and answers what is
 * playing from the delegate's audio player.
 */
#include "app/WNOwnPlayerPlaylistTarget.h"

#include "app/WNAppDelegate.h"
#include "app/WNLibrarySearch.h"
#include "platform/Preferences.h"

void WNOwnPlayerPlaylistTarget::sendPutPlaylistRequestForSongProxies(
    const std::vector<std::shared_ptr<Song>>& proxies) {
    if (proxies.empty()) return;
    // What the control service would decode from the request: proxies only.
    std::vector<std::shared_ptr<Song>> wire;
    for (const auto& proxy : proxies) {
        // Null entries are skipped, and the rebuilt songs are new objects, separate from the
        // caller's.
        if (proxy) wire.push_back(Song::songWithDictionary(proxy->proxyDictionary()));
    }
    delegate_.controlServerConnectionReceivedPutPlaylistRequest(
        wire, platform::Preferences::standard().stringForKey("libraryName"));
}

bool WNOwnPlayerPlaylistTarget::songIsBeingPlayedOnSelectedSpeaker(const Song& song) const {
    auto* player = delegate_.audioPlayer();
    auto playing = player ? player->currentlyPlayedSong() : nullptr;
    // Without a player or a current song the answer is false.
    return playing && WNLibrarySearch::sameSongIgnoringCase(*playing, song);
}
