// The metadata-index importer: owns one live music-index query for the MP3
// and MPEG-4 audio files in the scope that the preferences name, and after
// every finished walk of the index (the first gathering and each update)
// runs one pass: it reports each found file's attributes to its delegate.
//
// Threads: every operation, the passes and the delegate's callbacks run on
// the main queue.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace platform {
class MusicIndex;
}

class WNSpotlightAdapter;

// Told about each pass, in this order; main queue.
class WNSpotlightAdapterDelegate {
  public:
    virtual ~WNSpotlightAdapterDelegate() = default;
    virtual void spotlightAdapterWillStartProcessingFoundFiles(WNSpotlightAdapter& adapter) = 0;
    // Once per reported file: `song` is the attribute dictionary of
    // `WNMetadataQuery::dictionaryWithItemAttributes` with the attributes
    // of `searchAttributes`; it always holds a string "kMDItemPath".
    virtual void spotlightAdapterDidFindSong(WNSpotlightAdapter& adapter,
                                             const nlohmann::json& song) = 0;
    // At the end of the pass, `adapter.currentPassIsComplete()` tells
    // whether files not reported may still exist (see there).
    virtual void spotlightAdapterDidEndProcessingFoundFiles(WNSpotlightAdapter& adapter) = 0;
};

class WNSpotlightAdapter {
  public:
    WNSpotlightAdapter() = default;
    // Stops the query and unhooks the adapter from it.
    ~WNSpotlightAdapter();
    WNSpotlightAdapter(const WNSpotlightAdapter&) = delete;
    WNSpotlightAdapter& operator=(const WNSpotlightAdapter&) = delete;

    // (Re)starts the query with the current preferences: the scope is the
    // folder `sharingFolderPath` (a leading "~" expanded) when
    // `shouldRestrictSharing` is set and the path is a non-empty string,
    // else the whole index (the home folder). False, with the log line
    // " couldn't start search query", when the query did not start.
    bool searchForSoundFiles();
    // Stops the query unless it is stopped already.
    void stopSearchQuery();
    // Creates the query when there is none and makes both of its callbacks
    // (finished gathering, did update) run `searchQueryDidFinishGathering`.
    void setupSearchQuery();
    // One pass over the query's current results (see the file comment).
    // Exclusions (exclusionsFromPreferences) are read at every pass; a
    // result that lies in an excluded folder is not reported.
    void searchQueryDidFinishGathering(platform::MusicIndex& query);

    // The song document for one attribute dictionary: "title", "album",
    // "artist", "path" and "serviceID" always, "year", "genre" and "index"
    // when the dictionary has them (fallbacks: the file name for the title,
    // the texts of "Unknown Album" and "Unknown Artist"). Null when the
    // dictionary has no string path: such a result is not a song.
    static nlohmann::json orvelDBDictFromSpotlightResult(const nlohmann::json& attributes,
                                                         const std::string& serviceID);
    // Title, path, recording year, musical genre, album, authors, audio
    // track number (their "kMDItem..." names), in this order; then the
    // device and inode numbers of the file read (never put into a
    // document: they only tell which file the path named).
    static const std::vector<std::string>& searchAttributes();
    // The scope `searchForSoundFiles` would use now: empty for the whole
    // index.
    static std::vector<std::string> searchScopesFromPreferences();
    // The excluded folders now: the non-empty strings of `excludePaths`
    // when `shouldExcludePaths` is set, else none. Stored as the user chose
    // them (a trailing "/" allowed).
    static std::vector<std::string> exclusionsFromPreferences();
    // True when `path` is `folder` or lies below it, whole components
    // compared: "/m/rock" holds "/m/rock/a.mp3", not "/m/rockabilly/b.mp3".
    // Trailing "/" of the folder are ignored; "/" holds every path.
    static bool liesInFolder(std::string_view path, std::string_view folder);
    // True when `path` lies in one of `folders`.
    static bool liesInAnyFolder(std::string_view path, const std::vector<std::string>& folders);

    // During a pass (and until the next one): false when a folder of the
    // scope was missing or unreadable when the index walked it, as for an
    // unmounted disk. The files not reported may then still exist, so the
    // delegate must not delete anything for their absence.
    bool currentPassIsComplete() const { return passIsComplete_; }

    // Shared with whoever asks; guarded by `mutex_`.
    std::shared_ptr<platform::MusicIndex> searchQuery() const;
    void setSearchQuery(std::shared_ptr<platform::MusicIndex> query);
    // Referenced, not owned; it must outlive the adapter's passes.
    WNSpotlightAdapterDelegate* delegate() const { return delegate_; }
    void setDelegate(WNSpotlightAdapterDelegate* delegate) { delegate_ = delegate; }

  private:
    mutable std::mutex mutex_;  // guards searchQuery_
    std::shared_ptr<platform::MusicIndex> searchQuery_;
    WNSpotlightAdapterDelegate* delegate_ = nullptr;
    bool passIsComplete_ = true;
};

// The music-index query extension.
namespace WNMetadataQuery {

// A new dictionary of the named attributes of the result at `index`, keyed
// by attribute name: a missing attribute is left out, a list is replaced by
// its first element and an empty list is left out. Main queue; throws
// std::out_of_range past the last result.
nlohmann::json dictionaryWithItemAttributes(const platform::MusicIndex& query,
                                            const std::vector<std::string>& attributes,
                                            size_t index);

}  // namespace WNMetadataQuery
