/*
 * Creates atoms, decodes a metadata item's value from its first child, and prints an atom tree by
 * recursion. Decoding drops the child's 8 leading bytes and reads the rest by the format name; an
 * unknown format gives nothing.
 */
#include "QXMediaKit/AAC/RVQTAtom.h"

#include "OrvelDB/QXKit/QXUnicode.h"
#include "platform/SystemLog.h"

std::shared_ptr<RVQTAtom> RVQTAtom::atomWithType(std::string type, uint64_t size) {
    // The constructor is private, so std::make_shared could not call it.
    return std::shared_ptr<RVQTAtom>(new RVQTAtom(std::move(type), size));
}

std::optional<RVQTValue> RVQTAtom::parsedAtomDataOfFormat(const std::string& format) const {
    if (!subAtoms_ || subAtoms_->empty()) return std::nullopt;
    const auto& first = subAtoms_->front()->data();
    if (!first || first->size() < 8) return std::nullopt;
    std::string payload = first->substr(8);
    // Reads a signed big-endian number: FF FE gives -2. The caller must make sure that at + 1 lies
    // inside the payload.
    auto s16 = [&](size_t at) {
        return static_cast<int>(
            static_cast<int16_t>((static_cast<unsigned char>(payload[at]) << 8) |
                                 static_cast<unsigned char>(payload[at + 1])));
    };
    if (format == "text") {
        if (!QXUnicode::isValidUTF8(payload)) return std::nullopt;
        return RVQTValue(payload);
    }
    if (format == "image") return RVQTValue(RVQTData{std::move(payload)});
    if (format == "integers") {
        std::vector<int> numbers;
        if (payload.size() > 4) {
            // Skips the first and last two bytes: 00 00 00 03 00 0C 00 00 gives 3 and 12. The size
            // check above also keeps the subtraction from wrapping; shorter payloads give an empty
            // list.
            for (size_t at = 2; at < payload.size() - 2; at += 2) numbers.push_back(s16(at));
        }
        return RVQTValue(numbers);
    }
    if (format == "genre") {
        if (payload.size() < 2) return std::nullopt;
        return RVQTValue(s16(0));
    }
    return std::nullopt;
}

std::string RVQTAtom::description() const {
    if (!subAtoms_) {
        // Shows the payload's size, not size_; a leaf without data shows 0.
        return platform::format("Data atom: %s, size: %lu\n", type_.c_str(),
                                static_cast<unsigned long>(data_ ? data_->size() : 0));
    }
    std::string out = platform::format("Container atom: %s, subatoms: %lu\n, = {", type_.c_str(),
                                       static_cast<unsigned long>(subAtoms_->size()));
    for (const auto& a : *subAtoms_) out += a->description();
    out += "}\n";
    return out;
}
