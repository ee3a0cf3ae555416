// The playlist target used while no speaker list chooses one: the
// instance's own player, reached as the control service would reach it
// (proxies in their wire form, the library name as origin). Main queue
// only. The application delegate must outlive it.
#pragma once

#include "app/WNPlaylistTarget.h"

class WNAppDelegate;

class WNOwnPlayerPlaylistTarget final : public WNPlaylistTarget {
  public:
    explicit WNOwnPlayerPlaylistTarget(WNAppDelegate& delegate) : delegate_(delegate) {}

    void sendPutPlaylistRequestForSongProxies(
        const std::vector<std::shared_ptr<Song>>& proxies) override;
    bool songIsBeingPlayedOnSelectedSpeaker(const Song& song) const override;

  private:
    WNAppDelegate& delegate_;
};
