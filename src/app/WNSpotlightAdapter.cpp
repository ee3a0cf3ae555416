/*
 * Turns the results of a live music-index query into song reports for a delegate.
 * searchForSoundFiles hooks one shared query to this object and starts it; when the query calls
 * back, searchQueryDidFinishGathering copies out each result's attributes, drops files in excluded
 * folders and hands the rest to the delegate between a start and an end call. Scope and exclusions
 * come from the preferences: the scope takes effect at the next search, the exclusions at the next
 * pass. The static functions work without an adapter, and orvelDBDictFromSpotlightResult turns a
 * reported dictionary into a song document.
 */
#include "app/WNSpotlightAdapter.h"

#include <algorithm>
#include <cmath>

#include "app/WNLocalizedString.h"
#include "platform/MusicIndex.h"
#include "platform/Paths.h"
#include "platform/Preferences.h"
#include "platform/SystemLog.h"

namespace {

// The order of the tests matters: get_ref throws on a value that is not a string. A null pointer,
// which member returns for an absent key, gives false, so callers can pass its result straight in.
bool isNonEmptyString(const nlohmann::json* v) {
    return v && v->is_string() && !v->get_ref<const std::string&>().empty();
}

// The pointer refers into `object`, so it is good only while that object lives and is not changed.
const nlohmann::json* member(const nlohmann::json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// A year or track number: an integer, or a finite number.
bool isUsableNumber(const nlohmann::json* v) {
    if (!v || !v->is_number()) return false;
    // Integers are finite by nature; only floating-point values need the test for NaN and
    // infinity.
    return !v->is_number_float() || std::isfinite(v->get<double>());
}

}  // namespace

WNSpotlightAdapter::~WNSpotlightAdapter() {
    auto query = searchQuery();
    if (!query) return;
    // The handlers capture a bare `this`, and the query is shared, so another holder may keep it
    // alive after the adapter is gone. Clearing both handlers keeps it from calling into a
    // destroyed object.
    query->stop();
    query->setDidFinishGatheringHandler(nullptr);
    query->setDidUpdateHandler(nullptr);
}

// Returns a counted reference taken under the lock, which is released before the caller uses the
// query. The mutex protects the pointer, not the query's own state.
std::shared_ptr<platform::MusicIndex> WNSpotlightAdapter::searchQuery() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return searchQuery_;
}

void WNSpotlightAdapter::setSearchQuery(std::shared_ptr<platform::MusicIndex> query) {
    std::lock_guard<std::mutex> lock(mutex_);
    searchQuery_ = std::move(query);
}

const std::vector<std::string>& WNSpotlightAdapter::searchAttributes() {
    static const std::vector<std::string> attributes = {platform::kMDItemTitle,
                                                        platform::kMDItemPath,
                                                        platform::kMDItemRecordingYear,
                                                        platform::kMDItemMusicalGenre,
                                                        platform::kMDItemAlbum,
                                                        platform::kMDItemAuthors,
                                                        platform::kMDItemAudioTrackNumber,
                                                        platform::kMDItemFileDevice,
                                                        platform::kMDItemFileInode};
    return attributes;
}

std::vector<std::string> WNSpotlightAdapter::searchScopesFromPreferences() {
    auto& prefs = platform::Preferences::standard();
    // An empty list means no restriction, so a switched-on restriction without a usable folder
    // searches the whole index, just as a switched-off one does.
    if (!prefs.boolForKey("shouldRestrictSharing")) return {};
    auto folder = prefs.optionalString("sharingFolderPath");
    auto stored = prefs.object("sharingFolderPath");
    // Only a stored string counts (optionalString also converts numbers).
    if (!folder || !stored || !stored->is_string() || folder->empty()) return {};
    return {platform::expandingTildeInPath(*folder)};
}

std::vector<std::string> WNSpotlightAdapter::exclusionsFromPreferences() {
    auto& prefs = platform::Preferences::standard();
    std::vector<std::string> exclusions;
    if (!prefs.boolForKey("shouldExcludePaths")) return exclusions;
    // Empty entries must go: liesInFolder takes an empty folder for the root, so a single one
    // would exclude every file.
    for (auto& folder : prefs.stringArrayForKey("excludePaths"))
        if (!folder.empty()) exclusions.push_back(std::move(folder));
    return exclusions;
}

bool WNSpotlightAdapter::liesInFolder(std::string_view path, std::string_view folder) {
    while (!folder.empty() && folder.back() == '/') folder.remove_suffix(1);
    // Only slashes: the root, which holds everything.
    if (folder.empty()) return true;
    // The prefix test guarantees that path is at least as long as folder, and the size test comes
    // before the index, so the read stays in range. With folder "/m/rock" (7 characters), path[7]
    // is '/' in "/m/rock/a.mp3" but 'a' in "/m/rockabilly/b.mp3".
    return path.starts_with(folder) && (path.size() == folder.size() || path[folder.size()] == '/');
}

bool WNSpotlightAdapter::liesInAnyFolder(std::string_view path,
                                         const std::vector<std::string>& folders) {
    return std::any_of(folders.begin(), folders.end(),
                       [&](const std::string& folder) { return liesInFolder(path, folder); });
}

void WNSpotlightAdapter::setupSearchQuery() {
    auto query = searchQuery();
    if (!query) {
        query = std::make_shared<platform::MusicIndex>();
        setSearchQuery(query);
    }
    // Gathering and updates share one handler, so each update reports the full result list again
    // and not just the changes. The destructor must unhook it because it captures `this`.
    auto handler = [this](platform::MusicIndex& q) { searchQueryDidFinishGathering(q); };
    query->setDidFinishGatheringHandler(handler);
    query->setDidUpdateHandler(handler);
}

void WNSpotlightAdapter::stopSearchQuery() {
    auto query = searchQuery();
    if (query && query->isStarted()) query->stop();
}

bool WNSpotlightAdapter::searchForSoundFiles() {
    // The order is needed: the handlers are in place before the query starts, so the first
    // gathering is not missed, and a running query is stopped before its scope changes.
    // setupSearchQuery also makes sure a query exists, hence no null check below.
    setupSearchQuery();
    stopSearchQuery();
    auto query = searchQuery();
    query->setSearchScopes(searchScopesFromPreferences());
    if (!query->start()) {
        platform::systemLog(" couldn't start search query");
        return false;
    }
    return true;
}

void WNSpotlightAdapter::searchQueryDidFinishGathering(platform::MusicIndex& query) {
    const std::vector<std::string> exclusions = exclusionsFromPreferences();
    // Set before the first callback, so the delegate can ask currentPassIsComplete at any point of
    // the pass.
    passIsComplete_ = query.resultsAreComplete();
    if (delegate_) delegate_->spotlightAdapterWillStartProcessingFoundFiles(*this);
    // The count is read again after every result: a callback may have
    // changed the list.
    for (size_t i = 0; i < query.resultCount(); ++i) {
        // A fresh copy of the values, so the delegate's dictionary does not depend on the result
        // list staying as it is during the callback.
        nlohmann::json attributes =
            WNMetadataQuery::dictionaryWithItemAttributes(query, searchAttributes(), i);
        const nlohmann::json* path = member(attributes, platform::kMDItemPath);
        if (!path || !path->is_string()) continue;
        const bool excluded = liesInAnyFolder(path->get_ref<const std::string&>(), exclusions);
        if (!excluded && delegate_) delegate_->spotlightAdapterDidFindSong(*this, attributes);
    }
    if (delegate_) delegate_->spotlightAdapterDidEndProcessingFoundFiles(*this);
}

nlohmann::json WNSpotlightAdapter::orvelDBDictFromSpotlightResult(const nlohmann::json& attributes,
                                                                  const std::string& serviceID) {
    const nlohmann::json* path = member(attributes, platform::kMDItemPath);
    // The returned nullptr becomes a JSON null, which callers must test for before they read keys.
    if (!path || !path->is_string()) return nullptr;
    const auto& p = path->get_ref<const std::string&>();
    nlohmann::json doc = nlohmann::json::object();

    const nlohmann::json* title = member(attributes, platform::kMDItemTitle);
    // For "/m/rock/a.mp3" the last slash is at 7, so the title is substr(8), "a.mp3". Without a
    // slash, rfind gives npos, npos + 1 wraps to 0 and the whole path is the title.
    doc["title"] = isNonEmptyString(title) ? title->get<std::string>() : p.substr(p.rfind('/') + 1);

    const nlohmann::json* album = member(attributes, platform::kMDItemAlbum);
    doc["album"] =
        isNonEmptyString(album) ? album->get<std::string>() : WNLocalizedString("Unknown Album");

    const nlohmann::json* authors = member(attributes, platform::kMDItemAuthors);
    // Authors may be a plain string, as dictionaryWithItemAttributes leaves it, or still a list,
    // of which only the first entry is considered. An empty or non-string first entry leads to the
    // fallback text, even if later entries are usable.
    const nlohmann::json* artist = nullptr;
    if (isNonEmptyString(authors))
        artist = authors;
    else if (authors && authors->is_array() && !authors->empty() &&
             isNonEmptyString(&(*authors)[0]))
        artist = &(*authors)[0];
    doc["artist"] = artist ? artist->get<std::string>() : WNLocalizedString("Unknown Artist");

    const nlohmann::json* year = member(attributes, platform::kMDItemRecordingYear);
    // Copied as the JSON number it is, so an integer stays an integer. An unusable value leaves
    // the key out instead of storing a placeholder.
    if (isUsableNumber(year)) doc["year"] = *year;
    const nlohmann::json* genre = member(attributes, platform::kMDItemMusicalGenre);
    if (isNonEmptyString(genre)) doc["genre"] = *genre;
    doc["path"] = p;
    const nlohmann::json* index = member(attributes, platform::kMDItemAudioTrackNumber);
    if (isUsableNumber(index)) doc["index"] = *index;
    doc["serviceID"] = serviceID;
    return doc;
}

namespace WNMetadataQuery {

nlohmann::json dictionaryWithItemAttributes(const platform::MusicIndex& query,
                                            const std::vector<std::string>& attributes,
                                            size_t index) {
    // Fetched first, so an index past the end throws before anything is built.
    const nlohmann::json& item = query.resultAtIndex(index);
    nlohmann::json dict = nlohmann::json::object();
    for (const auto& name : attributes) {
        auto it = item.find(name);
        // A null value counts as missing, so readers need not tell the two apart.
        if (it == item.end() || it->is_null()) continue;
        if (it->is_array()) {
            if (it->empty()) continue;
            // ["A", "B"] becomes "A". The element is taken as it stands, so its type still has to
            // be checked by the reader.
            dict[name] = it->front();
        } else {
            dict[name] = *it;
        }
    }
    return dict;
}

}  // namespace WNMetadataQuery
