// Where the views send what the user plays: the selected speaker. The
// speaker list implements it; until a speaker is chosen, playlists go to
// the instance's own player. Called on the main queue only.
#pragma once

#include <memory>
#include <vector>

#include "app/Song.h"

class WNPlaylistTarget {
  public:
    virtual ~WNPlaylistTarget() = default;

    // Sends the proxies, in playing order, as a new playlist to the
    // selected speaker. An empty list sends nothing.
    virtual void sendPutPlaylistRequestForSongProxies(
        const std::vector<std::shared_ptr<Song>>& proxies) = 0;
    // Whether the selected speaker plays this song now: artist, album and
    // title equal to its last state's, ignoring case.
    virtual bool songIsBeingPlayedOnSelectedSpeaker(const Song& song) const = 0;
};
