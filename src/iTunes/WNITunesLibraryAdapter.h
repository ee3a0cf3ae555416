// Tells whether the other player's music library holds a song: finds the
// library file through the preferences "iTunesRecentDatabasePaths" (file
// paths, "~" expanded) and "iTunesRecentDatabases" (file URLs), reads it
// once and keeps an index of lower-case artist, album and track names.
// Nothing is ever written to the library or those preferences.
//
// States: not parsed (nothing read yet, or the last read failed), parsing
// (a read runs), parsed (an index is held for the life of the process, an
// empty one too) and no library found (no candidate file, or the file could
// not be read; the next request searches and reads again).
//
// Threads: every operation may be called from any thread. Reading blocks
// and never happens on the main queue when the caller uses
// `updateLibraryInformationIfNeeded`, which hands the read to the global
// queue (one read at a time). `mutex_` guards every field.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "iTunes/WNITunesLibraryReader.h"

namespace platform {
class Preferences;
}

class WNITunesLibraryAdapter {
  public:
    enum class State { notParsed, parsing, parsed, noLibraryFound };

    // The process's adapter over the standard preferences; made once, never freed.
    static WNITunesLibraryAdapter& sharedWNITunesLibraryAdapter();

    // An adapter over other preferences (tests). Not owned; must outlive
    // it. The adapter must outlive a read it started on the global queue.
    explicit WNITunesLibraryAdapter(platform::Preferences& preferences);
    WNITunesLibraryAdapter(const WNITunesLibraryAdapter&) = delete;
    WNITunesLibraryAdapter& operator=(const WNITunesLibraryAdapter&) = delete;

    // Starts `updateLibraryInformation` on the global queue unless the
    // library is parsed or a read runs; returns at once.
    void updateLibraryInformationIfNeeded();
    // Finds and reads the library on the calling thread (blocking; not on
    // the main queue); the state becomes parsed or no library found.
    void updateLibraryInformation();

    State state() const;
    bool isLibraryParsed() const { return state() == State::parsed; }

    // False while no index is held or when any name is missing; else
    // whether the index holds the artist, its album and the title (each
    // compared in lower case).
    bool isSongInLibrary(const std::optional<std::string>& artist,
                         const std::optional<std::string>& album,
                         const std::optional<std::string>& title) const;

    // The index, or nullptr while none is held.
    std::shared_ptr<const WNITunesLibraryIndex> library() const;

    // The index of that file, or none (see WNITunesLibraryReader).
    static std::optional<WNITunesLibraryIndex> tracksFromiTunesLibraryFileAtPath(
        const std::optional<std::string>& path);

    // The kept path, else the first candidate that is a regular file (kept
    // from then on); none when no candidate exists (nothing kept) or when
    // neither preference has a value (logged at level 2).
    std::optional<std::string> pathToPreferediTunesLibrary();

    // "Library Persistent ID" of the library file; read with the index or
    // on first request, then kept. None when there is none.
    std::optional<std::string> libraryID();

    // "~", "~/..." and "~user/..." expanded, then redundant components removed.
    static std::string standardizedPath(const std::string& path);
    // The path of a "file" URL whose host is empty or "localhost"
    // (percent escapes replaced); none for anything else.
    static std::optional<std::string> pathOfFileURL(const std::string& url);

  private:
    void forgetPath(const std::string& path);

    platform::Preferences& preferences_;
    mutable std::mutex mutex_;
    State state_ = State::notParsed;                       // guarded by mutex_
    std::optional<std::string> pathToPreferredLibrary_;    // guarded by mutex_
    std::shared_ptr<const WNITunesLibraryIndex> library_;  // guarded by mutex_
    std::optional<std::string> libraryID_;                 // guarded by mutex_
};
