/*
 * Reads a media file's nested atoms into a tree and collects named metadata values from it. A type
 * table loaded from a resource steers both steps: a listed type is descended into as a container,
 * and one whose entry has a "name" gets its leaf children's payloads read and supplies a key of
 * the result. The mutex covers only the loading of the table, which is constant afterwards, so
 * parsing itself runs unlocked.
 */
#include "QXMediaKit/AAC/RVQTFileParser.h"

#include "QXMediaKit/MediaFile.h"
#include "platform/Paths.h"
#include "platform/Plist.h"
#include "platform/SystemLog.h"
#include "platform/UTF8.h"

namespace {

// Big-endian: 00 00 01 10 gives 272. The caller must have checked that `b` holds at + n bytes; n
// is at most 8.
uint64_t be(const std::string& b, size_t at, size_t n) {
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
    return v;
}

// The resource entry of a type, or nullptr.
const nlohmann::json* entryFor(const nlohmann::json& types, const std::string& type) {
    auto it = types.find(type);
    return it == types.end() || !it->is_object() ? nullptr : &*it;
}

bool hasName(const nlohmann::json* entry) {
    if (!entry) return false;
    auto n = entry->find("name");
    return n != entry->end() && n->is_string();
}

}  // namespace

// State of one parse, passed down the recursion. `atoms` counts across all depths, so kMaxAtoms
// bounds the whole tree and not each level. The file and table are references and must outlive the
// walk.
struct RVQTFileParser::Walk {
    MediaFile& file;
    const nlohmann::json& types;
    size_t atoms = 0;
};

RVQTFileParser& RVQTFileParser::sharedInstance() {
    static RVQTFileParser parser;
    return parser;
}

std::shared_ptr<const nlohmann::json> RVQTFileParser::atomTypeDictionary() {
    // Held during the load as well, so simultaneous first callers read the resource once.
    std::lock_guard lock(mutex_);
    if (!types_) {
        auto loaded = platform::readPlistFile(platform::resourcePath("QTAtoms.plist"), 1u << 20);
        if (!loaded || !loaded->is_object()) {
            platform::systemLog(
                "couldn't find QTAtoms dictionary - file missing or no more file handles left");
            // A failure is not remembered: types_ stays empty and the next call tries again.
            return nullptr;
        }
        types_ = std::make_shared<const nlohmann::json>(std::move(*loaded));
    }
    return types_;
}

std::vector<std::string> RVQTFileParser::containerAtomTypes() {
    std::vector<std::string> out;
    if (auto types = atomTypeDictionary()) {
        for (const auto& [key, value] : types->items()) out.push_back(key);
    }
    return out;
}

std::vector<std::shared_ptr<RVQTAtom>> RVQTFileParser::parseFileAtPath(const std::string& path) {
    auto types = atomTypeDictionary();
    MediaFile file;
    // A missing table or a file that does not open gives the same empty list as a file without
    // atoms.
    if (!types || file.open(path) != MediaFile::OpenResult::Ok) return {};
    Walk walk{file, *types};
    return parseAtoms(walk, 0, file.size(), 0, false);
}

std::vector<std::shared_ptr<RVQTAtom>> RVQTFileParser::parseAtoms(Walk& walk, uint64_t start,
                                                                  uint64_t stop, int depth,
                                                                  bool readLeaves) {
    std::vector<std::shared_ptr<RVQTAtom>> atoms;
    // A container at the depth limit still gets a child list, but an empty one.
    if (depth >= kMaxDepth) return atoms;
    uint64_t pos = start;
    std::string buf;
    // `stop` never lies beyond the file: the caller bounds it by the file's
    // size or by the parent atom, which was itself bounded.
    while (pos < stop && stop - pos >= 8 && walk.atoms < kMaxAtoms) {
        const uint64_t offset = pos;
        if (walk.file.readAt(offset, 8, buf) != 8) break;
        uint64_t size = be(buf, 0, 4);
        // Taken before the extended size is read, since that read reuses buf.
        std::string type = platform::UTF8::fromLatin1(std::string_view(buf).substr(4, 4));
        uint64_t header = 8;
        if (size == 1) {
            if (stop - pos < 16 || walk.file.readAt(offset + 8, 8, buf) != 8) break;
            size = be(buf, 0, 8);
            header = 16;
        }
        // An atom must hold its own header and fit inside its parent (or
        // the file); a size of 0 ("to the end") is not followed.
        if (size < header || size > stop - offset) break;
        // Cannot overflow, because size was just bounded by stop - offset.
        const uint64_t end = offset + size;
        ++walk.atoms;
        auto atom = RVQTAtom::atomWithType(type, size);
        const nlohmann::json* entry = entryFor(walk.types, type);
        if (entry) {
            uint64_t childStart = offset + header;
            // With an 8-byte header at offset 100, the children start at 112.
            if (type == "meta") childStart += 4;  // version and flags
            // Too short for those four bytes: the atom is dropped and this level ends, keeping the
            // siblings already read.
            if (childStart > end) break;
            // Only the direct parent's entry decides whether leaves are read, so large payloads
            // elsewhere cost no more than their headers.
            atom->setSubAtoms(parseAtoms(walk, childStart, end, depth + 1, hasName(entry)));
        } else if (readLeaves) {
            uint64_t length = size - header;
            // Ends this list only; the parent is still added and its siblings are parsed.
            if (length > kMaxItemBytes) break;
            if (walk.file.readAt(offset + header, static_cast<size_t>(length), buf) != length)
                break;
            atom->setData(buf);
        }
        atoms.push_back(std::move(atom));
        // The next sibling starts at this atom's end, wherever a truncated
        // child list stopped.
        pos = end;
    }
    return atoms;
}

RVQTFileParser::MetaData RVQTFileParser::metaDataDictionaryForFileAtPath(const std::string& path) {
    MetaData out;
    auto types = atomTypeDictionary();
    if (!types) return out;
    for (const auto& atom : parseFileAtPath(path)) mergeMetaData(*atom, *types, out);
    return out;
}

RVQTFileParser::MetaData RVQTFileParser::metaDataDictionaryForAtom(const RVQTAtom& atom) {
    MetaData out;
    if (auto types = atomTypeDictionary()) mergeMetaData(atom, *types, out);
    return out;
}

void RVQTFileParser::mergeMetaData(const RVQTAtom& atom, const nlohmann::json& types,
                                   MetaData& out) {
    const nlohmann::json* entry = entryFor(types, atom.type());
    // Also rules out a null entry, so the dereferences below are valid.
    if (hasName(entry)) {
        auto format = entry->find("format");
        if (format != entry->end() && format->is_string()) {
            if (auto value = atom.parsedAtomDataOfFormat(format->get<std::string>())) {
                // Atoms are visited in file order, parent before children, so a later value under
                // the same name replaces an earlier one.
                out[(*entry)["name"].get<std::string>()] = std::move(*value);
            }
        }
    }
    if (atom.subAtoms()) {
        // Children are visited even when this atom gave a value or has no entry.
        for (const auto& child : *atom.subAtoms()) mergeMetaData(*child, types, out);
    }
}
