// What the application delegate's tests do to it from outside: an import
// pass, a control service found on the network.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <vector>

#include "FakeServiceDiscovery.h"
#include "app/WNAppDelegate.h"
#include "app/WNBonjourBrowser.h"
#include "platform/MusicIndex.h"
#include "support/TestSupport.h"

namespace wntest {

// One import pass over the given files, as the music index reports them
// (path, device and inode).
inline void importPass(WNAppDelegate& delegate, const std::vector<std::string>& paths) {
    auto& adapter = delegate.spotlightAdapter();
    delegate.spotlightAdapterWillStartProcessingFoundFiles(adapter);
    for (const auto& path : paths) {
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
        delegate.spotlightAdapterDidFindSong(
            adapter, {{platform::kMDItemPath, path},
                      {platform::kMDItemFileDevice, static_cast<uint64_t>(st.st_dev)},
                      {platform::kMDItemFileInode, static_cast<uint64_t>(st.st_ino)}});
    }
    delegate.spotlightAdapterDidEndProcessingFoundFiles(adapter);
}

// A control service resolves at 127.0.0.1:port (browsing runs after the
// first import pass).
inline void controlServiceAppears(FakeServiceDiscovery& discovery, const std::string& name,
                                  uint16_t port, platform::TXTRecord txt = {}) {
    discovery.found(kWNControlServiceName, name)->setTXTRecord(std::move(txt));
    discovery.resolveSucceeds(name, {wntest::v4("127.0.0.1", port)});
}

// The own control service ("Office") and a peer's speaker ("Living Room",
// at 127.0.0.1:peerPort) appear, and the peer's becomes the selected one.
inline void selectPeerSpeaker(WNAppDelegate& delegate, FakeServiceDiscovery& discovery,
                              uint16_t peerPort) {
    controlServiceAppears(discovery, delegate.localServiceID(), delegate.controlServer()->port(),
                          {{"libraryName", "Office"}});
    controlServiceAppears(discovery, "PEER", peerPort,
                          {{"libraryName", "Living Room"}, {"isAvailableAsSpeaker", "1"}});
    auto& speakers = delegate.speakerList();
    ASSERT_EQ(speakers.menuTitles(),
              (std::vector<std::string>{"Speakers:", "Living Room", "Office"}));
    speakers.selectItemAtIndex(1);
}

}  // namespace wntest
