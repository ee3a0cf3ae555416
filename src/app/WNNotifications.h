// Names of the process-wide notifications shared by the core and the
// window (platform::NotificationCenter). Qt-free.
#pragma once

// Posted when the shared folder or the exclusions change; the delegate
// restarts the import with the new scope.
inline constexpr const char* kMusicLocationChangedNotification =
    "kMusicLocationChangedNotification";
// Posted when the control service must be published again (its TXT record
// changed); the delegate withdraws it and publishes it anew.
inline constexpr const char* kServerNeedsRestartNotification = "kServerNeedsRestartNotification";
// Posted by the main window on the main thread when the space bar is hit
// outside a text field; the object is the window, no user info. The
// application delegate treats it like the play button.
inline constexpr const char* kWNSpaceBarHitNotification = "kWNSpaceBarHitNotification";

// Posted (from any thread, delivered on the main queue) with the speaker
// as object and {"state": record} as user info: the state record that the
// speaker's instance reported (the selected speaker is polled once a
// second).
inline constexpr const char* kWNSpeakerStateUpdateNotification = "WNSpeakerStateUpdateNotification";
// The key of the record in the user info above.
inline constexpr const char* kWNSpeakerStateKey = "state";

// Posted with no sender when a speaker was made for a service that is not
// the instance's own, and when a known speaker's service vanished (the own
// one included). User info: the keys below.
inline constexpr const char* kWNNewPeerFoundNotification = "WNNewPeerFound";
inline constexpr const char* kWNPeerVanishedNotification = "WNPeerVanished";
// The speaker's title (a library name or an AirPlay device's name).
inline constexpr const char* kWNPeerNameKey = "name";
// Boolean: the speaker is an instance (not an AirPlay device).
inline constexpr const char* kWNPeerHasLibraryKey = "library";
// Boolean: the speaker is an AirPlay device or offers its output.
inline constexpr const char* kWNPeerHasSpeakerKey = "speaker";

// Posted with no sender and the state record as user info when the selected
// speaker starts a title that another library sent.
inline constexpr const char* kWNNewTitleNotification = "WNNewTitle";

// Posted by the cover image cache (from any thread, delivered on the main
// queue) after it stored a cover; the object is the cache, the user info
// the keys below, in lower case ("" for none). Size and gloss are not in
// it: observers ask the cache again for what they show.
inline constexpr const char* kWNCoverImageCachedStoredImage = "kWNCoverImageCachedStoredImage";
inline constexpr const char* kWNCoverImageArtistKey = "artist";
inline constexpr const char* kWNCoverImageAlbumKey = "album";
