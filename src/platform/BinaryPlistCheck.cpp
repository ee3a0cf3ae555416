/*
 * Vets a binary property list and measures what it would grow to once expanded, without building
 * any tree. The trailer is checked first, because its widths, object count and table position
 * bound every later read. A depth-first walk from the top object then decodes what it reaches,
 * refusing bad extents, cycles and excess depth, and adds up objects and text as if each shared
 * reference were copied. Those totals are compared with the limits last. A refusal travels up as a
 * non-empty reason; an empty string means accepted.
 */
#include "platform/BinaryPlistCheck.h"

#include <algorithm>
#include <vector>

namespace platform {

namespace {

constexpr size_t kHeaderBytes = 8;
constexpr size_t kTrailerBytes = 32;
// Sums saturate here: far beyond any budget, far below overflow.
constexpr uint64_t kSaturated = uint64_t(1) << 62;

// Does no bounds check: the caller must have shown that at + width lies inside bytes. Widths up to
// 8 fit the result.
uint64_t readBigEndian(std::string_view bytes, uint64_t at, unsigned width) {
    uint64_t value = 0;
    for (unsigned i = 0; i < width; ++i) value = (value << 8) | uint8_t(bytes[at + i]);
    return value;
}

// Serves one check: run() fills the trailer fields, and the other methods rely on them having
// passed its tests. It keeps a view, so the bytes must outlive it.
class Checker {
  public:
    Checker(std::string_view bytes, const BinaryPlistLimits& limits)
        : bytes_(bytes), limits_(limits) {}

    std::string run() {
        // The two extra bytes are the least an object area and an offset table can take, so
        // anything under 42 bytes is refused. This also keeps the trailer reads below in range.
        if (bytes_.size() < kHeaderBytes + kTrailerBytes + 2) return "too short";
        if (bytes_.substr(0, kHeaderBytes) != "bplist00") return "not a bplist00 header";
        uint64_t trailer = bytes_.size() - kTrailerBytes;
        offsetSize_ = uint8_t(bytes_[trailer + 6]);
        refSize_ = uint8_t(bytes_[trailer + 7]);
        count_ = readBigEndian(bytes_, trailer + 8, 8);
        uint64_t top = readBigEndian(bytes_, trailer + 16, 8);
        tableAt_ = readBigEndian(bytes_, trailer + 24, 8);
        if (offsetSize_ < 1 || offsetSize_ > 8 || refSize_ < 1 || refSize_ > 8)
            return "offset or reference size out of range";
        if (count_ == 0) return "no objects";
        if (top >= count_) return "top object out of range";
        if (tableAt_ <= kHeaderBytes || tableAt_ > trailer) return "offset table out of range";
        // Dividing avoids the overflow that count_ * offsetSize_ could have. It also caps count_
        // at the file's size, which bounds the per-object vectors in walk().
        if (count_ > (trailer - tableAt_) / offsetSize_) return "object count beyond the table";
        return walk(top);
    }

  private:
    struct Object {
        uint64_t refsAt = 0;  // first reference
        uint64_t refs = 0;    // references (keys first for a dictionary)
        uint64_t keys = 0;    // how many of them are dictionary keys
        uint64_t text = 0;    // bytes of the text a string or data becomes
    };

    // Needs index < count_; run() has made sure that many entries fit before the trailer. The
    // offset returned is still unchecked.
    uint64_t offsetOf(uint64_t index) const {
        return readBigEndian(bytes_, tableAt_ + index * offsetSize_, offsetSize_);
    }

    // Whether `length` bytes from `at` lie before the offset table.
    bool fits(uint64_t at, uint64_t length) const {
        // Written as a subtraction because at + length could wrap for a length near 2^64 and seem
        // to fit.
        return at <= tableAt_ && length <= tableAt_ - at;
    }

    // The object's extent and references, or a refusal.
    std::string decode(uint64_t index, Object& object) const {
        uint64_t at = offsetOf(index);
        if (at < kHeaderBytes || at >= tableAt_) return "object offset out of range";
        uint8_t marker = uint8_t(bytes_[at]);
        unsigned type = marker >> 4, info = marker & 0xF;
        uint64_t content = at + 1;
        uint64_t length = info;
        // For these types a low nibble of 0xF means that the length follows as an integer object.
        // The bytes 5F 10 20 start a string of 32 bytes: width is 1, and content moves to at + 3.
        bool counted =
            type == 0x4 || type == 0x5 || type == 0x6 || type == 0xA || type == 0xC || type == 0xD;
        if (counted && info == 0xF) {
            if (!fits(content, 1)) return "object beyond the objects";
            uint8_t lengthMarker = uint8_t(bytes_[content]);
            unsigned width = 1u << (lengthMarker & 0xF);
            if ((lengthMarker >> 4) != 0x1 || width > 8) return "malformed length";
            if (!fits(content + 1, width)) return "object beyond the objects";
            length = readBigEndian(bytes_, content + 1, width);
            content += 1 + width;
        }
        uint64_t size = 0;
        switch (type) {
            case 0x0:
                if (info != 0x0 && info != 0x8 && info != 0x9 && info != 0xF)
                    return "unknown object type";
                break;
            case 0x1:
                if (info > 4) return "integer too wide";
                size = uint64_t(1) << info;
                break;
            case 0x2:
                if (info != 2 && info != 3) return "malformed real";
                size = uint64_t(1) << info;
                break;
            case 0x3:
                if (info != 3) return "malformed date";
                size = 8;
                break;
            case 0x4:
                size = length;
                // Four bytes of data become (4 + 2) / 3 * 4 = 8 characters. A length large enough
                // to wrap this is refused by fits() below.
                object.text = (length + 2) / 3 * 4;  // as Base64
                break;
            case 0x5:
                size = length;
                object.text = length;
                break;
            case 0x6:
                // Must come before the doubling: a length of 2^63 would double to 0 and pass
                // fits().
                if (length > tableAt_) return "object beyond the objects";
                size = length * 2;
                // A UTF-16 unit takes at most three bytes in UTF-8, and a surrogate pair takes
                // four for its two units, so this is an upper bound.
                object.text = length * 3;  // as UTF-8
                break;
            case 0x8:
                size = info + 1;
                break;
            case 0xA:
            case 0xC:
            case 0xD: {
                uint64_t refs = type == 0xD ? length * 2 : length;
                // The length is tested first, so a doubled count that wrapped is never relied on.
                // The division keeps refs * refSize_ from overflowing. A dictionary of 3 entries
                // has 6 references, the first 3 being its keys.
                if (length > tableAt_ || refs > tableAt_ / refSize_)
                    return "object beyond the objects";
                object.refsAt = content;
                object.refs = refs;
                object.keys = type == 0xD ? length : 0;
                size = refs * refSize_;
                break;
            }
            default:
                return "unknown object type";
        }
        if (!fits(content, size)) return "object beyond the objects";
        // libplist aborts on a string whose length is not that of its C text.
        if (type == 0x5 && bytes_.substr(content, size).find('\0') != std::string_view::npos)
            return "string holding a NUL";
        if (type == 0x6) {
            // Steps by whole UTF-16 units, since one zero byte is normal: "A" is stored as 00 41.
            for (uint64_t i = 0; i < size; i += 2)
                if (bytes_[content + i] == 0 && bytes_[content + i + 1] == 0)
                    return "string holding a NUL";
        }
        return {};
    }

    uint64_t referenceAt(const Object& object, uint64_t i) const {
        return readBigEndian(bytes_, object.refsAt + i * refSize_, refSize_);
    }

    // Looks at the marker alone, as the child may not have been decoded yet; hence its offset is
    // range-checked again. A bad offset counts as not a string.
    bool isString(uint64_t index) const {
        uint64_t at = offsetOf(index);
        if (at < kHeaderBytes || at >= tableAt_) return false;
        unsigned type = uint8_t(bytes_[at]) >> 4;
        return type == 0x5 || type == 0x6;
    }

    // What a subtree becomes once every reference in it is copied.
    struct Expansion {
        uint64_t objects = 1;
        uint64_t bytes = 0;  // of text
        // Both operands are at most kSaturated, so their sum stays within 64 bits before it is
        // clamped.
        void add(const Expansion& child) {
            objects = std::min(kSaturated, objects + child.objects);
            bytes = std::min(kSaturated, bytes + child.bytes);
        }
    };

    // Depth-first over the references from the top without recursion; each
    // object is decoded once, its subtree's height and expansion kept.
    std::string walk(uint64_t top) {
        // An open object is on the stack, so meeting it again is a cycle. A done one has its final
        // expansion and height stored, which lets later references reuse them instead of walking
        // the subtree again.
        enum : uint8_t { unseen, open, done };
        std::vector<uint8_t> state(count_, unseen);
        std::vector<Expansion> expanded(count_);
        std::vector<uint32_t> height(count_, 0);
        struct Frame {
            uint64_t index;
            Object object;
            uint64_t next = 0;
            Expansion expanded;
            uint32_t height = 0;
        };
        std::vector<Frame> stack;
        uint64_t references = 0;

        auto enter = [&](uint64_t index) -> std::string {
            // The top object enters with an empty stack, at depth 0, so maxDepth counts the levels
            // below it.
            if (stack.size() > limits_.maxDepth) return "nested too deep";
            Frame frame{index, {}, 0, {}, 0};
            if (auto why = decode(index, frame.object); !why.empty()) return why;
            frame.expanded.bytes = frame.object.text;
            references += frame.object.refs;
            state[index] = open;
            stack.push_back(frame);
            return {};
        };
        if (auto why = enter(top); !why.empty()) return why;
        while (!stack.empty()) {
            Frame& frame = stack.back();
            if (frame.next == frame.object.refs) {
                state[frame.index] = done;
                expanded[frame.index] = frame.expanded;
                height[frame.index] = frame.height;
                // Copied out first, because pop_back() ends the life of what frame refers to.
                Expansion childExpanded = frame.expanded;
                uint32_t childHeight = frame.height;
                stack.pop_back();
                if (!stack.empty()) {
                    Frame& parent = stack.back();
                    parent.expanded.add(childExpanded);
                    parent.height = std::max(parent.height, childHeight + 1);
                }
                continue;
            }
            // Advanced before enter(), whose push_back may move the stack's storage and leave
            // frame dangling; frame must not be used after that call.
            uint64_t i = frame.next++;
            uint64_t child = referenceAt(frame.object, i);
            if (child >= count_) return "reference out of range";
            if (i < frame.object.keys && !isString(child)) return "dictionary key not a string";
            if (state[child] == open) return "a cycle of references";
            if (state[child] == done) {
                // Reached again: its subtree is copied here once more.
                if (stack.size() + height[child] > limits_.maxDepth) return "nested too deep";
                frame.expanded.add(expanded[child]);
                frame.height = std::max(frame.height, height[child] + 1);
                continue;
            }
            if (auto why = enter(child); !why.empty()) return why;
        }
        // Without shared containers, the expansion has exactly one object per reference plus the
        // top, so only their repeated copies use up the extra allowance. Ten nested arrays, each
        // holding the next twice and the last a string twice, have 20 references but expand to
        // 2047 objects. A string listed 1000 times stays within budget, at 1001 objects.
        uint64_t budget = references + 1 + limits_.extraExpandedObjects;
        if (expanded[top].objects > budget) return "shared references expand too far";
        // libplist copies a shared string, key or data at every reference,
        // and the conversion to JSON copies it again: a short list of
        // references to one long string would otherwise become gigabytes.
        if (expanded[top].bytes > limits_.maxExpandedBytes)
            return "shared references expand to too many bytes";
        if (expanded[top].objects > limits_.maxObjects) return "too many objects";
        // What libplist's tree of it holds: its objects and their text.
        constexpr uint64_t perObject = BinaryPlistLimits::kTreeObjectBytes;
        uint64_t objects = expanded[top].objects, text = expanded[top].bytes;
        // The division guards against overflow when the count is saturated, and as it is tested
        // first, the subtraction after it cannot go below zero.
        if (objects > limits_.maxBuiltBytes / perObject ||
            text > limits_.maxBuiltBytes - objects * perObject)
            return "expands to too much memory";
        return {};
    }

    std::string_view bytes_;
    BinaryPlistLimits limits_;
    unsigned offsetSize_ = 0, refSize_ = 0;
    uint64_t count_ = 0, tableAt_ = 0;
};

}  // namespace

std::string binaryPlistRefusal(std::string_view bytes, const BinaryPlistLimits& limits) {
    return Checker(bytes, limits).run();
}

}  // namespace platform
