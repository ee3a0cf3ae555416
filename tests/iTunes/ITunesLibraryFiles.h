// Writes music-library property lists for tests and benchmarks, described
// as JSON (objects -> dictionaries, arrays, strings, integers, booleans),
// as XML or binary through libplist, so the reader under test never reads
// what it wrote itself.
#pragma once

#include <plist/plist.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <ostream>
#include <stdexcept>
#include <string>

namespace wntest {

inline plist_t plistFromJson(const nlohmann::json& value) {
    switch (value.type()) {
        case nlohmann::json::value_t::object: {
            plist_t dict = plist_new_dict();
            for (const auto& [k, v] : value.items())
                plist_dict_set_item(dict, k.c_str(), plistFromJson(v));
            return dict;
        }
        case nlohmann::json::value_t::array: {
            plist_t array = plist_new_array();
            for (const auto& v : value) plist_array_append_item(array, plistFromJson(v));
            return array;
        }
        case nlohmann::json::value_t::string:
            return plist_new_string(value.get_ref<const std::string&>().c_str());
        case nlohmann::json::value_t::boolean:
            return plist_new_bool(value.get<bool>());
        case nlohmann::json::value_t::number_unsigned:
        case nlohmann::json::value_t::number_integer:
            return plist_new_uint(value.get<uint64_t>());
        default:
            throw std::logic_error("no plist form for " + value.dump());
    }
}

enum class PlistFormat { xml, binary };

inline const char* plistFormatName(PlistFormat format) {
    return format == PlistFormat::xml ? "XML" : "Binary";
}

// How GoogleTest prints the format (in listings and failure messages).
inline void PrintTo(PlistFormat format, std::ostream* out) { *out << plistFormatName(format); }

inline void writePlist(const std::string& path, const nlohmann::json& value, PlistFormat format) {
    plist_t root = plistFromJson(value);
    char* bytes = nullptr;
    uint32_t length = 0;
    if (format == PlistFormat::xml) {
        plist_to_xml(root, &bytes, &length);
    } else {
        plist_to_bin(root, &bytes, &length);
    }
    plist_free(root);
    if (!bytes) throw std::runtime_error("libplist wrote nothing");
    std::ofstream(path, std::ios::binary).write(bytes, length);
    if (format == PlistFormat::xml) {
        plist_to_xml_free(bytes);
    } else {
        plist_to_bin_free(bytes);
    }
}

// A library with the usual top-level keys around the given tracks.
inline nlohmann::json libraryWithTracks(nlohmann::json tracks,
                                        const std::string& id = "0123ABCD4567EF89") {
    return {{"Major Version", 1},
            {"Minor Version", 1},
            {"Application Version", "12.13.2"},
            {"Library Persistent ID", id},
            {"Tracks", std::move(tracks)},
            {"Playlists", nlohmann::json::array({{{"Name", "Library"}, {"Master", true}}})}};
}

}  // namespace wntest
