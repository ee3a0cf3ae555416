/*
 * Reads a library file, either a binary or an XML property list, into an index of lower-case names
 * and the library's ID. The first bytes of the file decide the way: a binary list is loaded whole
 * as a JSON value, XML is pulled element by element. Both ways add tracks through the same
 * function under the same track limit, and a failed read gives nothing rather than a partial
 * index. The XML methods all move one shared cursor, so each one that consumes an element must
 * leave the cursor at that element's end.
 */
#include "iTunes/WNITunesLibraryReader.h"

#include <libxml/xmlreader.h>
#include <sys/stat.h>

#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string_view>

#include "OrvelDB/QXKit/QXUnicode.h"
#include "platform/Plist.h"
#include "platform/SystemLog.h"

namespace {

constexpr std::string_view kBinaryMagic = "bplist00";

bool isRegularFile(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Adds one track's names to the index, as the lookup needs them: no artist,
// nothing; no album, the artist's entry only; no name, the album's entry only.
void addTrack(WNITunesLibraryIndex& index, const std::optional<std::string>& artist,
              const std::optional<std::string>& album, const std::optional<std::string>& name) {
    if (!artist) return;
    // The subscript creates the entry if needed, so an artist is recorded even when the album is
    // missing. Spellings that differ only in case, such as "ABBA" and "Abba", share one entry.
    auto& albums = index[QXUnicode::lowercase(*artist)];
    if (!album) return;
    auto& names = albums[QXUnicode::lowercase(*album)];
    if (name) names.insert(QXUnicode::lowercase(*name));
}

// ---- XML: a pull reader over the property-list elements ----

class PlistXMLReader {
  public:
    // The flags keep the parser off the network and stop it printing messages; errors still show
    // in its return codes. If the file cannot be opened the pointer is null, which read() checks
    // first.
    explicit PlistXMLReader(const std::string& path)
        : reader_(xmlReaderForFile(path.c_str(), nullptr,
                                   XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING),
                  xmlFreeTextReader) {}

    std::optional<WNITunesLibraryContents> read() {
        if (!reader_) return std::nullopt;
        // An empty plist element is refused here, because the next tag would no longer lie inside
        // it.
        if (!nextTag() || !isStart("plist") || isEmpty()) return std::nullopt;
        if (!nextTag() || !isStart("dict")) return std::nullopt;  // the top level is no dictionary
        WNITunesLibraryContents contents;
        // Each branch consumes its value completely. A value of the wrong type falls through to
        // skip(), so "Tracks" that is no dictionary leaves the index empty without failing the
        // read.
        bool ok = readDict([&](const std::string& key) {
            if (key == "Tracks" && isStart("dict")) return readTracks(contents.index);
            if (key == "Library Persistent ID" && isStart("string")) {
                auto id = readString();
                if (!id) return false;
                contents.libraryID = std::move(*id);
                return true;
            }
            return skip();
        });
        if (!ok) return std::nullopt;
        // The rest must be well-formed too: only the closing tag may follow.
        while (nextTag()) {
            if (!(type() == XML_READER_TYPE_END_ELEMENT && name() == "plist")) return std::nullopt;
        }
        // nextTag() returns false both at the end of the input and on an error; only this flag
        // tells a complete file from a broken one.
        if (failed_) return std::nullopt;
        return contents;
    }

  private:
    int type() const { return xmlTextReaderNodeType(reader_.get()); }
    std::string_view name() const {
        const xmlChar* n = xmlTextReaderConstLocalName(reader_.get());
        return n ? std::string_view(reinterpret_cast<const char*>(n)) : std::string_view();
    }
    bool isStart(std::string_view element) const {
        return type() == XML_READER_TYPE_ELEMENT && name() == element;
    }
    // The parser reports no end tag for an element written as <dict/>. Whatever consumes an
    // element must ask this first, or it would run on into the elements that follow.
    bool isEmpty() const { return xmlTextReaderIsEmptyElement(reader_.get()) == 1; }
    int depth() const { return xmlTextReaderDepth(reader_.get()); }

    bool advance() {
        // The call returns 1 for a node, 0 at the end of the input and a negative number on an
        // error.
        int rc = xmlTextReaderRead(reader_.get());
        if (rc < 0) failed_ = true;
        return rc == 1;
    }

    // To the next element start or end; false at the end of the input or on
    // an error (then failed_ is set).
    bool nextTag() {
        while (advance()) {
            int t = type();
            if (t == XML_READER_TYPE_ELEMENT || t == XML_READER_TYPE_END_ELEMENT) return true;
        }
        return false;
    }

    // On the start of an element: to its end, whatever it holds.
    bool skip() {
        if (isEmpty()) return true;
        // An end tag has the same depth as its start tag. With a dict at depth 3 that holds
        // another at depth 4, the inner end tag is passed over and the one at 3 stops the loop.
        int d = depth();
        while (advance()) {
            if (type() == XML_READER_TYPE_END_ELEMENT && depth() == d) return true;
        }
        return false;
    }

    // On the start of <string> or <key>: its text, up to the name cap.
    std::optional<std::string> readString() {
        std::string text;
        // An empty element is an empty string, not a missing one, so an empty album name gets its
        // own entry in the index.
        if (isEmpty()) return text;
        int d = depth();
        while (advance()) {
            int t = type();
            if (t == XML_READER_TYPE_END_ELEMENT && depth() == d) return text;
            // The text can arrive in several nodes, for example when a comment or a CDATA section
            // splits it, so the pieces are joined until the end tag.
            if (t == XML_READER_TYPE_TEXT || t == XML_READER_TYPE_CDATA ||
                t == XML_READER_TYPE_SIGNIFICANT_WHITESPACE || t == XML_READER_TYPE_WHITESPACE) {
                const xmlChar* v = xmlTextReaderConstValue(reader_.get());
                if (v) text += reinterpret_cast<const char*>(v);
                // A name of exactly the cap passes. A longer one makes the whole XML read fail,
                // whereas the binary path merely treats that name as missing.
                if (text.size() > WNITunesLibraryReader::kMaxNameBytes) {
                    platform::systemLogf("iTunes library: a name is longer than %zu bytes",
                                         WNITunesLibraryReader::kMaxNameBytes);
                    return std::nullopt;
                }
            }
        }
        return std::nullopt;
    }

    // On the start of <dict>: calls `onValue(key)` with the reader on the
    // start of each value; the handler consumes the value. False for a
    // malformed dictionary or when a handler fails.
    template <typename Handler>
    bool readDict(Handler&& onValue) {
        if (isEmpty()) return true;
        for (;;) {
            if (!nextTag()) return false;
            // Handlers stop at the end of their own value, so an end tag met here closes this
            // dictionary. A handler that stopped earlier would have its inner tags taken for keys.
            if (type() == XML_READER_TYPE_END_ELEMENT) return name() == "dict";
            if (!isStart("key")) return false;
            auto key = readString();
            // A key without a value is followed by the closing tag, not by a start tag, and fails
            // here.
            if (!key || !nextTag() || type() != XML_READER_TYPE_ELEMENT) return false;
            if (!onValue(*key)) return false;
        }
    }

    bool readTracks(WNITunesLibraryIndex& index) {
        size_t count = 0;
        return readDict([&](const std::string&) {
            // Counted before the type check, so entries that are no dictionaries use up the limit
            // too. Exactly kMaxTracks entries are accepted.
            if (++count > WNITunesLibraryReader::kMaxTracks) {
                platform::systemLogf("iTunes library: more than %zu tracks",
                                     WNITunesLibraryReader::kMaxTracks);
                return false;
            }
            if (!isStart("dict")) return skip();  // a track that is no dictionary
            // Collected first and added after the dictionary ends, since the three keys may come
            // in any order. If a key is repeated, its last value counts.
            std::optional<std::string> artist, album, title;
            bool ok = readDict([&](const std::string& key) {
                std::optional<std::string>* field = key == "Artist"  ? &artist
                                                    : key == "Album" ? &album
                                                    : key == "Name"  ? &title
                                                                     : nullptr;
                if (!field) return skip();
                if (!isStart("string")) {  // the wrong type counts as missing
                    *field = std::nullopt;
                    return skip();
                }
                *field = readString();
                return field->has_value();
            });
            if (ok) addTrack(index, artist, album, title);
            return ok;
        });
    }

    std::unique_ptr<xmlTextReader, decltype(&xmlFreeTextReader)> reader_;
    bool failed_ = false;
};

// ---- Binary: the whole file through the property-list library ----

std::optional<std::string> stringMember(const nlohmann::json& track, const char* key) {
    auto it = track.find(key);
    if (it == track.end() || !it->is_string()) return std::nullopt;
    const auto& s = it->get_ref<const std::string&>();
    // A name that is too long or not valid UTF-8 counts as missing; addTrack then uses what the
    // remaining names allow.
    if (s.size() > WNITunesLibraryReader::kMaxNameBytes || !QXUnicode::isValidUTF8(s))
        return std::nullopt;
    return s;
}

std::optional<WNITunesLibraryContents> readBinary(const std::string& path) {
    auto root = platform::readPlistFile(path, WNITunesLibraryReader::kMaxBinaryFileBytes);
    if (!root || !root->is_object()) return std::nullopt;
    WNITunesLibraryContents contents;
    if (auto id = stringMember(*root, "Library Persistent ID")) contents.libraryID = id;
    auto tracks = root->find("Tracks");
    // A list without a track dictionary is still a library: it gives an empty index, and the
    // adapter counts that as parsed.
    if (tracks == root->end() || !tracks->is_object()) return contents;
    if (tracks->size() > WNITunesLibraryReader::kMaxTracks) {
        platform::systemLogf("iTunes library: more than %zu tracks",
                             WNITunesLibraryReader::kMaxTracks);
        return std::nullopt;
    }
    for (const auto& [key, track] : tracks->items()) {
        if (!track.is_object()) continue;
        addTrack(contents.index, stringMember(track, "Artist"), stringMember(track, "Album"),
                 stringMember(track, "Name"));
    }
    return contents;
}

}  // namespace

std::optional<WNITunesLibraryContents> WNITunesLibraryReader::readLibraryFile(
    const std::string& path) {
    // Checked before opening, because opening something like a named pipe could block.
    if (path.empty() || !isRegularFile(path)) return std::nullopt;
    std::string magic(kBinaryMagic.size(), '\0');
    {
        std::ifstream in(path, std::ios::binary);
        if (!in) return std::nullopt;
        in.read(magic.data(), static_cast<std::streamsize>(magic.size()));
        // A file shorter than the magic leaves fewer characters here, say 3 instead of 8. The
        // comparison then fails and the XML reader decides whether the file is usable.
        magic.resize(static_cast<size_t>(in.gcount()));
    }
    auto contents = magic == kBinaryMagic ? readBinary(path) : PlistXMLReader(path).read();
    if (!contents) platform::systemLogf("iTunes library: cannot read %s", path.c_str());
    return contents;
}
