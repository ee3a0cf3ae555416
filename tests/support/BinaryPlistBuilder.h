// Writes binary property lists object by object, so that tests can make
// well-formed ones and the hostile ones a device might send: shared
// references that fan out, cycles, references and offsets out of range,
// deep nesting, a damaged trailer.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace wntest {

class BinaryPlistBuilder {
  public:
    // `refSize`: bytes per object reference (1 to 8).
    explicit BinaryPlistBuilder(int refSize = 1) : refSize_(refSize) {}

    // Each adds one object and returns its number.
    size_t add(std::string encoded) {
        objects_.push_back(std::move(encoded));
        return objects_.size() - 1;
    }
    size_t addInteger(uint8_t value) { return add(std::string{'\x10', char(value)}); }
    size_t addString(const std::string& ascii) { return add(marker(0x5, ascii.size()) + ascii); }
    size_t addArray(const std::vector<uint64_t>& refs) {
        return add(marker(0xA, refs.size()) + references(refs));
    }
    size_t addDict(const std::vector<uint64_t>& keys, const std::vector<uint64_t>& values) {
        return add(marker(0xD, keys.size()) + references(keys) + references(values));
    }

    // A marker byte with its count (counts of 15 and more follow as an integer).
    static std::string marker(uint8_t type, uint64_t count) {
        if (count < 15) return std::string(1, char((type << 4) | count));
        return std::string(1, char((type << 4) | 0xF)) + "\x13" + bigEndian(count, 8);
    }
    std::string references(const std::vector<uint64_t>& refs) const {
        std::string out;
        for (auto r : refs) out += bigEndian(r, refSize_);
        return out;
    }
    static std::string bigEndian(uint64_t value, int width) {
        std::string out(width, '\0');
        for (int i = width - 1; i >= 0; --i, value >>= 8) out[i] = char(value & 0xFF);
        return out;
    }

    // Trailer and table fields as written unless overridden.
    std::optional<uint64_t> objectCount, topObject, offsetTableOffset;
    std::optional<int> offsetSize;
    uint64_t top = 0;
    // Changes the offsets before they are written.
    std::function<void(std::vector<uint64_t>&)> editOffsets;

    std::string bytes() const {
        std::string out = "bplist00";
        std::vector<uint64_t> offsets;
        for (const auto& o : objects_) {
            offsets.push_back(out.size());
            out += o;
        }
        if (editOffsets) editOffsets(offsets);
        uint64_t tableAt = out.size();
        int width = offsetSize.value_or(tableAt < 256 ? 1 : tableAt < 65536 ? 2 : 4);
        for (auto o : offsets) out += bigEndian(o, width);
        out += std::string(6, '\0');
        out += char(width);
        out += char(refSize_);
        out += bigEndian(objectCount.value_or(objects_.size()), 8);
        out += bigEndian(topObject.value_or(top), 8);
        out += bigEndian(offsetTableOffset.value_or(tableAt), 8);
        return out;
    }

    // `levels` arrays each holding `fanOut` references to the one below,
    // over one integer: fanOut^levels integers once expanded.
    static std::string fanOut(int levels, int fanOut) {
        BinaryPlistBuilder b;
        uint64_t below = b.addInteger(1);
        for (int i = 0; i < levels; ++i) below = b.addArray(std::vector<uint64_t>(fanOut, below));
        b.top = below;
        return b.bytes();
    }
    // `levels` arrays, each holding the next, the innermost an integer.
    static std::string nested(int levels) {
        BinaryPlistBuilder b(levels < 250 ? 1 : 3);
        for (int i = 0; i < levels; ++i) b.addArray({uint64_t(i + 1)});
        b.addInteger(7);
        return b.bytes();
    }
    // One array referring `references` times to one object (a string of
    // `length` ASCII bytes, data of `length` bytes or a UTF-16 string of
    // `length` units): a short list whose copies make references * length
    // bytes.
    enum class Shared { string, data, utf16 };
    static std::string sharedObject(uint64_t references, uint64_t length,
                                    Shared kind = Shared::string) {
        BinaryPlistBuilder b;
        b.addArray(std::vector<uint64_t>(references, 1));
        if (kind == Shared::string) b.add(marker(0x5, length) + std::string(length, 's'));
        if (kind == Shared::data) b.add(marker(0x4, length) + std::string(length, '\x01'));
        if (kind == Shared::utf16) {
            std::string units;
            for (uint64_t i = 0; i < length; ++i) units += std::string("\x26\x6b", 2);  // U+266B
            b.add(marker(0x6, length) + units);
        }
        return b.bytes();
    }
    // One dictionary of `entries` keys that all refer to one key string of
    // `length` bytes (libplist copies the key for each), each value an integer.
    static std::string sharedKey(uint64_t entries, uint64_t length) {
        BinaryPlistBuilder b;
        b.addDict(std::vector<uint64_t>(entries, 1), std::vector<uint64_t>(entries, 2));
        b.addString(std::string(length, 'k'));
        b.addInteger(1);
        return b.bytes();
    }

    // An array of `count` references (one byte each) to 200 small integers,
    // element i being i % 200: a million elements fit in a megabyte.
    static std::string smallElements(uint64_t count) {
        BinaryPlistBuilder b;
        std::vector<uint64_t> refs(count);
        for (uint64_t i = 0; i < count; ++i) refs[i] = 1 + i % 200;
        b.addArray(refs);
        for (int i = 0; i < 200; ++i) b.addInteger(uint8_t(i));
        return b.bytes();
    }

    // {"Tracks": {}, "Other": [one string of `length` bytes, `references`
    // times]}: the top a music library or a defaults file must have, with a
    // short list of references whose copies make references * length bytes.
    static std::string dictionaryWithSharedString(uint64_t references, uint64_t length) {
        BinaryPlistBuilder b(1);
        b.addDict({1, 2}, {3, 4});
        b.addString("Tracks");
        b.addString("Other");
        b.addDict({}, {});
        b.addArray(std::vector<uint64_t>(references, 5));
        b.addString(std::string(length, 's'));
        return b.bytes();
    }

    // Files with the top of a library or defaults file that ask for more
    // than their size: 21 kB asking for 20 MB of text (refused), 2 kB
    // asking for 10 kB (read). A file's budget follows its size, not its cap.
    struct SizedFile {
        const char* name;
        std::string bytes;
        bool read;
    };
    static std::vector<SizedFile> filesAskingForMoreThanTheirSize() {
        return {{"a thousand times its size", dictionaryWithSharedString(20000, 1000), false},
                {"five times its size", dictionaryWithSharedString(10, 1000), true}};
    }

    // Two arrays holding each other.
    static std::string cycle() {
        BinaryPlistBuilder b;
        b.addArray({1});
        b.addArray({0});
        return b.bytes();
    }

  private:
    int refSize_;
    std::vector<std::string> objects_;
};

}  // namespace wntest
