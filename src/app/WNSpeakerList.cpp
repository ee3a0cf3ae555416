/*
 * Follows services as they come and go and keeps two collections in step: every speaker found, and
 * the menu of those that can be chosen. A found service is matched by name and type, made into a
 * speaker if new, put in the menu when usable and then announced; a removed one goes the opposite
 * way. Insertions and removals adjust the selected index so that it stays on its entry. Both
 * paths, like a choice in the menu, end in the step that moves the polling to the selected speaker
 * and tells the delegate.
 */
#include "app/WNSpeakerList.h"

#include <algorithm>

#include "OrvelDB/QXKit/QXLogger.h"
#include "OrvelDB/QXKit/QXUnicode.h"
#include "app/WNLocalizedString.h"
#include "app/WNNotifications.h"
#include "platform/NotificationCenter.h"

namespace {

// Case-insensitive order; titles equal but for case fall back to byte
// order, so the menu's order never depends on insertion.
bool titleLess(const std::string& a, const std::string& b) {
    // For "bar" and "Bar" the first comparison gives 0, and the byte comparison then puts "Bar"
    // first.
    int c = QXUnicode::compareCaseInsensitive(a, b);
    return c != 0 ? c < 0 : a < b;
}

}  // namespace

// The header must stay at index 0: the loops and searches over the menu start at 1 and call the
// speaker of each entry there without a null test.
WNSpeakerList::WNSpeakerList() { menu_.push_back({WNLocalizedString("Speakers:"), nullptr}); }

void WNSpeakerList::foundControlService(const platform::NetServiceRef& service) {
    if (!service) return;
    QXLogWithLevel(1, "control service appeared: %s", service->name().c_str());
    // A service reported again makes no second speaker and no second announcement, but the polling
    // is still set anew below.
    if (!speakerWithNetService(service)) {
        bool own = isLocalControlService(service);
        auto speaker = WNAbstractRemoteSpeaker::speakerWithNetService(service);
        if (speaker) {
            // Set before the speaker reaches the menu, the delegate or the list, so none of them
            // sees it without its resolver.
            if (resolver_) speaker->setBaseURLResolver(resolver_);
            if (own || speaker->isAvailableAsSpeaker() || speaker->isAirPlay()) {
                size_t index = addItemToSpeakerPopupForSpeaker(speaker);
                // Assigned after the insertion, which may itself have shifted the former
                // selection; the own speaker takes the selection over in either case.
                if (own) selectedIndex_ = index;
            }
            if (speaker->isAirPlay() && delegate_)
                delegate_->speakerListDidMakeAirPlaySpeaker(*this, speaker);
            {
                // The lock covers the insertion alone. A delegate or observer called below may ask
                // for the found speakers, which takes this same non-recursive mutex, and the new
                // speaker must be in the list by then.
                std::lock_guard lock(foundSpeakersMutex_);
                foundSpeakers_.push_back(speaker);
            }
            if (own) {
                if (delegate_) delegate_->speakerListOwnSpeakerAppeared(*this);
            } else {
                platform::NotificationCenter::defaultCenter().post(kWNNewPeerFoundNotification,
                                                                   nullptr, peerInfo(*speaker));
            }
        }
    }
    speakerPopUpChangedAction();
}

void WNSpeakerList::removedControlService(const platform::NetServiceRef& service) {
    if (!service) return;
    QXLogWithLevel(1, "control service disappeared: %s", service->name().c_str());
    // The local reference keeps the speaker valid through all the steps, after both the menu and
    // the list have dropped theirs.
    if (auto speaker = speakerWithNetService(service)) {
        removeSpeakerFromPopup(speaker);
        platform::NotificationCenter::defaultCenter().post(kWNPeerVanishedNotification, nullptr,
                                                           peerInfo(*speaker));
        // Once out of the menu, the speaker is no longer reached by the loop that turns polling
        // off, so it is invalidated here.
        speaker->invalidate();
        // Locked only after the notification, so observers can read the list, where the speaker is
        // still present, without a deadlock.
        std::lock_guard lock(foundSpeakersMutex_);
        auto it = std::find(foundSpeakers_.begin(), foundSpeakers_.end(), speaker);
        if (it != foundSpeakers_.end()) foundSpeakers_.erase(it);
    }
    speakerPopUpChangedAction();
}

WNSpeakerRef WNSpeakerList::speakerWithNetService(const platform::NetServiceRef& service) const {
    if (!service) return nullptr;
    std::lock_guard lock(foundSpeakersMutex_);
    for (const auto& speaker : foundSpeakers_) {
        const auto& s = speaker->netService();
        // The type too: an AirPlay device named like an instance is another speaker.
        if (s && s->name() == service->name() && s->type() == service->type()) return speaker;
    }
    return nullptr;
}

bool WNSpeakerList::isLocalControlService(const platform::NetServiceRef& service) const {
    // An empty local ID matches nothing. Searching backwards from position 0 tests for a prefix,
    // so a type such as "_airplay._tcp" is not local even under the own name.
    return service && !localServiceID_.empty() && service->name() == localServiceID_ &&
           service->type().rfind("_air", 0) != 0;
}

size_t WNSpeakerList::addItemToSpeakerPopupForSpeaker(const WNSpeakerRef& speaker) {
    if (!speaker) throw std::logic_error("Invalid parameter not satisfying: speaker");
    // Titles given earlier count too: with "Kitchen" and "Kitchen (1)" in the menu, a third
    // "Kitchen" becomes "Kitchen (2)". The header is left out of the comparison.
    auto taken = [&](const std::string& title) {
        return std::any_of(menu_.begin() + 1, menu_.end(),
                           [&](const MenuEntry& e) { return e.title == title; });
    };
    std::string title = speaker->title();
    for (int counter = 1; taken(title); ++counter)
        title = speaker->title() + " (" + std::to_string(counter) + ")";
    // The entries after the header are kept in order: the new one goes
    // before the first that sorts after it.
    auto at = std::find_if(menu_.begin() + 1, menu_.end(),
                           [&](const MenuEntry& e) { return titleLess(title, e.title); });
    // Computed before the insertion, which invalidates the iterator.
    size_t index = static_cast<size_t>(at - menu_.begin());
    menu_.insert(at, {title, speaker});
    // An entry inserted at or before the selected one pushes it down: with 2 selected, inserting
    // at 2 makes it 3. A selected header never moves, as the index is at least 1.
    if (selectedIndex_ && *selectedIndex_ >= index) ++*selectedIndex_;
    return index;
}

void WNSpeakerList::removeSpeakerFromPopup(const WNSpeakerRef& speaker) {
    auto index = entryIndexOfSpeaker(speaker);
    if (!index) return;
    // Must be read before the erase, after which the same index names the following entry.
    bool wasSelected = selectedIndex_ == index;
    menu_.erase(menu_.begin() + static_cast<long>(*index));
    if (wasSelected) {
        // The own speaker's entry, else the header with no speaker.
        selectedIndex_ = 0;
        for (size_t i = 1; i < menu_.size(); ++i) {
            if (isLocalControlService(menu_[i].speaker->netService())) selectedIndex_ = i;
        }
    } else if (selectedIndex_ && *selectedIndex_ > *index) {
        // With 3 selected, removing entry 1 moves the selected entry to 2.
        --*selectedIndex_;
    }
}

void WNSpeakerList::selectItemAtIndex(std::optional<size_t> index) {
    // Index 0 is accepted and selects the header, which has no speaker, so nothing is polled.
    selectedIndex_ = index && *index < menu_.size() ? index : std::nullopt;
    speakerPopUpChangedAction();
}

void WNSpeakerList::speakerPopUpChangedAction() {
    auto selected = selectedSpeaker();
    // Off first, so that at most the selected speaker polls at any time.
    for (size_t i = 1; i < menu_.size(); ++i) {
        if (menu_[i].speaker != selected) menu_[i].speaker->enableStateUpdates(false);
    }
    if (selected) selected->enableStateUpdates(true);
    if (delegate_) delegate_->speakerListDidChange(*this);
}

std::vector<std::string> WNSpeakerList::menuTitles() const {
    std::vector<std::string> titles;
    for (const auto& e : menu_) titles.push_back(e.title);
    return titles;
}

WNSpeakerRef WNSpeakerList::selectedSpeaker() const {
    // Null stands for both no selection and the header.
    if (!selectedIndex_ || *selectedIndex_ >= menu_.size()) return nullptr;
    return menu_[*selectedIndex_].speaker;
}

bool WNSpeakerList::isVolumeSliderEnabled() const {
    auto selected = selectedSpeaker();
    // With no speaker selected the slider stays enabled.
    return !selected || !selected->isAirPlay();
}

std::vector<WNSpeakerRef> WNSpeakerList::foundSpeakers() const {
    std::lock_guard lock(foundSpeakersMutex_);
    return foundSpeakers_;
}

WNSpeakerRef WNSpeakerList::ownSpeaker() const {
    // Walks a copy, so the mutex is not held while the speakers are asked for their services.
    for (const auto& speaker : foundSpeakers()) {
        if (isLocalControlService(speaker->netService())) return speaker;
    }
    return nullptr;
}

std::optional<size_t> WNSpeakerList::entryIndexOfSpeaker(const WNSpeakerRef& speaker) const {
    for (size_t i = 1; i < menu_.size(); ++i) {
        if (menu_[i].speaker == speaker) return i;
    }
    return std::nullopt;
}

nlohmann::json WNSpeakerList::peerInfo(const WNAbstractRemoteSpeaker& speaker) {
    // An AirPlay device is reported with a speaker and no library; any other peer has a library,
    // and a speaker only if it offers its output.
    return {{kWNPeerNameKey, speaker.title()},
            {kWNPeerHasLibraryKey, !speaker.isAirPlay()},
            {kWNPeerHasSpeakerKey, speaker.isAirPlay() || speaker.isAvailableAsSpeaker()}};
}
