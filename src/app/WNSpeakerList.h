// The speakers this instance knows and the speaker menu the window shows:
// one speaker object per control service (and AirPlay device) seen, in the
// order of discovery; a menu of the usable ones (the own instance, others
// that offer their output, AirPlay devices) under the disabled header
// "Speakers:", ordered by title ignoring case, each title unique; the
// selected entry's speaker is the one whose state is polled.
//
// Threads: every operation runs on the main queue, but `foundSpeakers` and
// `ownSpeaker`, which any thread may call: the list is guarded by
// `foundSpeakersMutex_` and readers get a copy. The delegate is not owned.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/WNAbstractRemoteSpeaker.h"

class WNSpeakerList;

// Told of what the window and the rest of the application follow; main queue.
class WNSpeakerListDelegate {
  public:
    virtual ~WNSpeakerListDelegate() = default;
    // The own control service appeared (again); its entry is selected.
    virtual void speakerListOwnSpeakerAppeared(WNSpeakerList& list) { (void)list; }
    // An AirPlay speaker was made; the application connects its player.
    virtual void speakerListDidMakeAirPlaySpeaker(WNSpeakerList& list,
                                                  const WNSpeakerRef& speaker) {
        (void)list;
        (void)speaker;
    }
    // The menu's entries or its selection changed.
    virtual void speakerListDidChange(WNSpeakerList& list) { (void)list; }
};

class WNSpeakerList {
  public:
    struct MenuEntry {
        std::string title;
        WNSpeakerRef speaker;  // none for the header
    };

    WNSpeakerList();

    void setDelegate(WNSpeakerListDelegate* delegate) { delegate_ = delegate; }
    void setLocalServiceID(std::string serviceID) { localServiceID_ = std::move(serviceID); }
    const std::string& localServiceID() const { return localServiceID_; }
    // Given to every speaker made from now on (WNAbstractRemoteSpeaker).
    void setBaseURLResolver(WNAbstractRemoteSpeaker::BaseURLResolver resolver) {
        resolver_ = std::move(resolver);
    }

    // A control service (or AirPlay device) resolved: makes its speaker
    // unless one exists, lists it when usable, selects the own one, posts
    // kWNNewPeerFoundNotification for any other, then moves the polling.
    void foundControlService(const platform::NetServiceRef& service);
    // A service went: its speaker leaves the menu and the list (posting
    // kWNPeerVanishedNotification, the own one included), then the polling
    // moves.
    void removedControlService(const platform::NetServiceRef& service);

    // The first speaker whose service has the same name and type, or none.
    WNSpeakerRef speakerWithNetService(const platform::NetServiceRef& service) const;
    bool isLocalControlService(const platform::NetServiceRef& service) const;

    // Inserts the speaker's entry under a unique title ("%@ (%d)" from 1
    // when taken) at its place in the order; returns the entry's index.
    size_t addItemToSpeakerPopupForSpeaker(const WNSpeakerRef& speaker);
    // Removes the entry of this very speaker; when it was selected the own
    // speaker's entry is selected, else the header (no speaker).
    void removeSpeakerFromPopup(const WNSpeakerRef& speaker);
    // The window's (or a test driver's) choice of an entry; an index out of
    // range selects nothing. Then the polling moves.
    void selectItemAtIndex(std::optional<size_t> index);
    // Turns polling on for the selected speaker and off for every other
    // entry's, and tells the delegate.
    void speakerPopUpChangedAction();

    // The menu: entry 0 is the header.
    const std::vector<MenuEntry>& menu() const { return menu_; }
    std::vector<std::string> menuTitles() const;
    std::optional<size_t> selectedIndex() const { return selectedIndex_; }
    WNSpeakerRef selectedSpeaker() const;
    // The volume slider works for every speaker but an AirPlay device.
    bool isVolumeSliderEnabled() const;

    // Any thread: copies.
    std::vector<WNSpeakerRef> foundSpeakers() const;
    // The speaker of the own control service, or none.
    WNSpeakerRef ownSpeaker() const;

  private:
    std::optional<size_t> entryIndexOfSpeaker(const WNSpeakerRef& speaker) const;
    static nlohmann::json peerInfo(const WNAbstractRemoteSpeaker& speaker);

    WNSpeakerListDelegate* delegate_ = nullptr;
    std::string localServiceID_;
    WNAbstractRemoteSpeaker::BaseURLResolver resolver_;
    std::vector<MenuEntry> menu_;
    std::optional<size_t> selectedIndex_;

    mutable std::mutex foundSpeakersMutex_;
    std::vector<WNSpeakerRef> foundSpeakers_;  // guarded by foundSpeakersMutex_
};
