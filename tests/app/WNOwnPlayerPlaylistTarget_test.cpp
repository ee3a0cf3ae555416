// The playlist target used until a speaker list exists: the own player gets
// the proxies in their wire form, with the library name as origin.
#include "app/WNOwnPlayerPlaylistTarget.h"

#include <gtest/gtest.h>

#include "FakeServiceDiscovery.h"
#include "app/WNAppDelegate.h"
#include "platform/Preferences.h"
#include "support/TestSupport.h"

namespace {

TEST(WNOwnPlayerPlaylistTarget, TheOwnPlayerGetsTheProxiesAndTheLibraryNameAsOrigin) {
    WNAppDelegate::initialize();
    auto& prefs = platform::Preferences::standard();
    prefs.remove("usePersistentStorage");
    prefs.set("libraryName", "Tom & Jerry's Office");
    WNNoWindowPort ui;
    FakeServiceDiscovery discovery;
    WNAppDelegate delegate(ui, discovery);
    std::string error;
    ASSERT_TRUE(delegate.awakeFromNib(&error)) << error;
    ASSERT_TRUE(delegate.setupDatabase());
    WNOwnPlayerPlaylistTarget target(delegate);

    auto song = Song::songWithDictionary({{"artist", "Queen"},
                                          {"album", "News of the World"},
                                          {"title", "We Will Rock You"},
                                          {"path", "/music/x.mp3"},
                                          {"serviceID", "SOMEONE"},
                                          {"_id", "ID"}});
    target.sendPutPlaylistRequestForSongProxies({song});
    auto playlist = delegate.audioPlayer()->playlist();
    ASSERT_EQ(playlist.size(), 1u);
    // Only the names travel, as over the control protocol.
    EXPECT_EQ(playlist[0]->proxyDictionary(), song->proxyDictionary());
    EXPECT_FALSE(playlist[0]->path());
    EXPECT_EQ(delegate.playlistOriginTitle(), "Tom & Jerry's Office");

    // Nothing to send: the playlist stays.
    target.sendPutPlaylistRequestForSongProxies({});
    EXPECT_EQ(delegate.audioPlayer()->playlist().size(), 1u);
    // Nothing plays (the song is in no database): no song is marked.
    EXPECT_FALSE(target.songIsBeingPlayedOnSelectedSpeaker(*song));
    prefs.remove("libraryName");
}

}  // namespace
