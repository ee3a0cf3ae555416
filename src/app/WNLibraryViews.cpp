/*
 * Defines how songs are indexed: each view's map function turns a document into a key and a value
 * pointing back to it. The three artist views lower-case their members and put a fixed name in
 * place of missing ones, so lookups must build their keys the same way, through jsonKey where the
 * key has several members. Path and service keys are emitted with their case unchanged, and
 * documents lacking them get no row.
 */
#include "app/WNLibraryViews.h"

#include "OrvelDB/ODBLocalDatabase.h"
#include "OrvelDB/QXKit/QXUnicode.h"

namespace WNLibraryViews {

namespace {

// A string member, or the fallback when missing or not a string.
std::string memberOr(const nlohmann::json& doc, const char* key, const char* fallback) {
    auto it = doc.find(key);
    if (it != doc.end() && it->is_string()) return it->get<std::string>();
    // An empty string is still a string and is returned as it is; only a missing member or one of
    // another type gets the fallback.
    return fallback;
}

// The fallback is lower-cased too, so a document without an artist is keyed as "unknown artist".
std::string lowerMember(const nlohmann::json& doc, const char* key, const char* fallback) {
    return QXUnicode::lowercase(memberOr(doc, key, fallback));
}

nlohmann::json idOf(const nlohmann::json& doc) {
    auto it = doc.find("_id");
    // Null stands for a missing `_id`. The row is still emitted, and readers that want a string id
    // pass over it.
    return it == doc.end() ? nlohmann::json() : *it;
}

}  // namespace

std::string jsonKey(const std::vector<std::string>& members) {
    nlohmann::json array = nlohmann::json::array();
    for (const auto& m : members) array.push_back(m);
    // The canonical writer escapes only quote, backslash and control
    // characters and writes "/" and non-ASCII raw, as every instance does.
    // Members that are not UTF-8 cannot be written: such a key is empty.
    return ODBDatabase::jsonStringForObject(array).value_or(std::string());
}

// Reads unreduced rows, so every copy of a song appears with its own document id. A view that
// cannot be read gives the same empty result as a key without rows.
ODBViewResult rowsWithExactKey(ODBDatabase& database, const char* view, const std::string& key) {
    ODBViewResult exact;
    auto rows = database.resultForView(view, key, key, false);
    if (!rows) return exact;
    for (const auto& row : *rows) {
        if (row.key() == key) exact.push_back(row);
    }
    return exact;
}

void addLocalViews(ODBLocalDatabase& local) {
    local.addViewWithName(
        kWNSongByPathView,
        [](ODBView& view, const nlohmann::json& doc) {
            auto path = doc.find("path");
            if (path == doc.end() || !path->is_string()) return;
            view.emitValue(idOf(doc), path->get<std::string>());
        },
        nullptr);
}

void addMergeViews(ODBLocalDatabase& merge) {
    merge.addViewWithName(
        kWNSongByArtistAlbumView,
        [](ODBView& view, const nlohmann::json& doc) {
            std::string key = jsonKey({lowerMember(doc, "artist", kWNUnknownArtistKey),
                                       lowerMember(doc, "album", kWNUnknownAlbumKey)});
            // An empty key means the members could not be written as JSON; emitting it would
            // gather unrelated songs under one key.
            if (!key.empty()) view.emitValue(idOf(doc), key);
        },
        ODBView::standardReduceBlock());
    merge.addViewWithName(
        kWNSongByArtistLowercaseView,
        [](ODBView& view, const nlohmann::json& doc) {
            view.emitValue(idOf(doc), lowerMember(doc, "artist", kWNUnknownArtistKey));
        },
        ODBView::standardReduceBlock());
    merge.addViewWithName(
        kWNSongByArtistAlbumTitleView,
        [](ODBView& view, const nlohmann::json& doc) {
            std::string key = jsonKey({lowerMember(doc, "artist", kWNUnknownArtistKey),
                                       lowerMember(doc, "album", kWNUnknownAlbumKey),
                                       lowerMember(doc, "title", kWNUnknownTitleKey)});
            if (!key.empty()) view.emitValue(idOf(doc), key);
        },
        ODBView::standardReduceBlock());
    merge.addViewWithName(
        kWNSongByServiceIDView,
        [](ODBView& view, const nlohmann::json& doc) {
            auto sid = doc.find("serviceID");
            if (sid == doc.end() || !sid->is_string()) return;
            // Unlike the other views, the value is an object holding the id and, when present, the
            // revision, so both can be had without loading the document.
            nlohmann::json value = {{"_id", idOf(doc)}};
            if (auto rev = doc.find("_rev"); rev != doc.end()) value["_rev"] = *rev;
            view.emitValue(std::move(value), sid->get<std::string>());
        },
        nullptr);
}

}  // namespace WNLibraryViews
