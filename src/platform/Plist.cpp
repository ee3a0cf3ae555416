#include "platform/Plist.h"

#include <plist/plist.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "platform/Base64.h"
#include "platform/BinaryPlistCheck.h"
#include "platform/Paths.h"
#include "platform/SystemLog.h"

namespace platform {

namespace {

constexpr int kMaxDepth = 64;
static_assert(BinaryPlistLimits{}.maxDepth == kMaxDepth);

// Sizes in memory of what a conversion holds (64-bit libstdc++ and glibc).
constexpr uint64_t kHeapBlockBytes = 16;  // malloc's own bytes a block
constexpr uint64_t kValueBytes = sizeof(nlohmann::json);
// A dictionary entry: a tree node holding the key and the value.
constexpr uint64_t kEntryBytes = 32 + sizeof(std::string) + kValueBytes + kHeapBlockBytes;

// Heap bytes of a std::string of `length` bytes beyond its own object.
uint64_t textBytes(uint64_t length) { return length > 15 ? length + 1 + kHeapBlockBytes : 0; }

// Turns libplist's tree into a JSON value, counting every object it visits
// and every byte the tree and the value hold, and stopping (before it
// builds) once a limit would be passed: the value never holds more than
// the budget, so a list cannot run the process out of memory here.
class Converter {
  public:
    explicit Converter(const BinaryPlistLimits& limits) : limits_(limits) {}

    bool convertTop(plist_t node, nlohmann::json& out) {
        return spend(kValueBytes) && convert(node, out, 0);
    }
    // Why the last conversion stopped (empty for malformed content).
    const std::string& refusal() const { return refusal_; }

  private:
    bool spend(uint64_t bytes) {
        if (bytes > limits_.maxBuiltBytes - built_) {
            refusal_ = "builds more than " + std::to_string(limits_.maxBuiltBytes) + " bytes";
            return false;
        }
        built_ += bytes;
        return true;
    }
    // A string value: its text in the tree, the value's string object and
    // its text.
    bool spendString(uint64_t treeLength, uint64_t length) {
        return spend(treeLength + 1 + kHeapBlockBytes + sizeof(std::string) + kHeapBlockBytes +
                     textBytes(length));
    }

    bool convert(plist_t node, nlohmann::json& out, int depth) {
        if (depth > kMaxDepth) return false;
        if (++objects_ > limits_.maxObjects) {
            refusal_ = "more than " + std::to_string(limits_.maxObjects) + " objects";
            return false;
        }
        if (!spend(BinaryPlistLimits::kTreeObjectBytes)) return false;
        switch (plist_get_node_type(node)) {
            case PLIST_BOOLEAN: {
                uint8_t b = 0;
                plist_get_bool_val(node, &b);
                out = b != 0;
                return true;
            }
            case PLIST_UINT: {
                uint64_t v = 0;
                plist_get_uint_val(node, &v);
                // libplist 2.2 keeps negative integers as two's complement.
                out = static_cast<int64_t>(v);
                return true;
            }
            case PLIST_REAL: {
                double d = 0;
                plist_get_real_val(node, &d);
                if (!std::isfinite(d)) return false;
                out = d;
                return true;
            }
            case PLIST_STRING: {
                uint64_t length = 0;
                const char* s = plist_get_string_ptr(node, &length);
                if (!s) length = 0;
                if (!spendString(length, length)) return false;
                out = std::string(s ? s : "", length);
                return true;
            }
            case PLIST_KEY: {
                char* s = nullptr;
                plist_get_key_val(node, &s);
                std::unique_ptr<char, decltype(&free)> owner(s, &free);
                uint64_t length = s ? std::strlen(s) : 0;
                if (!spendString(length, length)) return false;
                out = std::string(s ? s : "", length);
                return true;
            }
            case PLIST_DATA: {
                uint64_t length = 0;
                const char* d = plist_get_data_ptr(node, &length);
                if (!d) length = 0;
                if (!spendString(length, (length + 2) / 3 * 4)) return false;
                out = base64Encode(std::string_view(d, length));
                return true;
            }
            case PLIST_DATE: {
                int32_t sec = 0, usec = 0;
                plist_get_date_val(node, &sec, &usec);
                out = 978307200.0 + sec + usec / 1e6;  // plist dates count from 2001
                return true;
            }
            case PLIST_ARRAY:
                return convertArray(node, out, depth);
            case PLIST_DICT:
                return convertDict(node, out, depth);
            default:
                out = nullptr;
                return true;
        }
    }

    // Through libplist's iterator: asking for item i walks from the start.
    bool convertArray(plist_t node, nlohmann::json& out, int depth) {
        uint64_t n = plist_array_get_size(node);  // at most 2^32: no overflow below
        if (!spend(sizeof(nlohmann::json::array_t) + kHeapBlockBytes + n * kValueBytes +
                   kHeapBlockBytes))
            return false;
        out = nlohmann::json::array();
        auto& items = out.get_ref<nlohmann::json::array_t&>();
        items.reserve(n);
        plist_array_iter it = nullptr;
        plist_array_new_iter(node, &it);
        std::unique_ptr<void, decltype(&free)> iterOwner(it, &free);
        for (uint64_t i = 0; i < n; ++i) {
            plist_t item = nullptr;
            plist_array_next_item(node, it, &item);
            if (!item) break;
            items.emplace_back();
            if (!convert(item, items.back(), depth + 1)) return false;
        }
        return true;
    }

    bool convertDict(plist_t node, nlohmann::json& out, int depth) {
        if (!spend(sizeof(nlohmann::json::object_t) + kHeapBlockBytes)) return false;
        out = nlohmann::json::object();
        auto& entries = out.get_ref<nlohmann::json::object_t&>();
        plist_dict_iter it = nullptr;
        plist_dict_new_iter(node, &it);
        std::unique_ptr<void, decltype(&free)> iterOwner(it, &free);
        for (;;) {
            char* key = nullptr;
            plist_t value = nullptr;
            plist_dict_next_item(node, it, &key, &value);
            std::unique_ptr<char, decltype(&free)> keyOwner(key, &free);
            if (!value) return true;
            if (!key) continue;
            // The key node, its text, and the entry made of it.
            uint64_t length = std::strlen(key);
            if (!spend(BinaryPlistLimits::kTreeObjectBytes + length + 1 + kHeapBlockBytes +
                       kEntryBytes + textBytes(length)))
                return false;
            nlohmann::json item;
            if (!convert(value, item, depth + 1)) return false;
            entries[std::string(key, length)] = std::move(item);
        }
    }

    BinaryPlistLimits limits_;
    uint64_t built_ = 0;
    uint64_t objects_ = 0;
    std::string refusal_;
};

// Whether libplist may parse an XML list: every element begins with '<'
// and becomes at most one object (an element has at most two tags, the
// document four more), so the tags bound its tree before it is built.
std::string xmlRefusal(const std::string& bytes, const BinaryPlistLimits& limits) {
    uint64_t tags = static_cast<uint64_t>(std::count(bytes.begin(), bytes.end(), '<'));
    if (limits.maxObjects != UINT64_MAX && tags > 2 * limits.maxObjects + 4)
        return "more than " + std::to_string(limits.maxObjects) + " objects";
    if (tags > limits.maxBuiltBytes / BinaryPlistLimits::kTreeObjectBytes ||
        bytes.size() > limits.maxBuiltBytes - tags * BinaryPlistLimits::kTreeObjectBytes)
        return "too large for the memory budget";
    return {};
}

}  // namespace

std::optional<nlohmann::json> plistToJson(const std::string& bytes,
                                          const BinaryPlistLimits& limits) {
    if (bytes.empty() || bytes.size() > UINT32_MAX) return std::nullopt;
    plist_t root = nullptr;
    if (plist_is_binary(bytes.data(), static_cast<uint32_t>(bytes.size()))) {
        // libplist would build every shared object once per reference and
        // recurse per level before the nesting cap below applies.
        if (auto why = binaryPlistRefusal(bytes, limits); !why.empty()) {
            systemLogf("binary property list refused: %s", why.c_str());
            return std::nullopt;
        }
        plist_from_bin(bytes.data(), static_cast<uint32_t>(bytes.size()), &root);
    } else {
        if (auto why = xmlRefusal(bytes, limits); !why.empty()) {
            systemLogf("property list refused: %s", why.c_str());
            return std::nullopt;
        }
        plist_from_xml(bytes.data(), static_cast<uint32_t>(bytes.size()), &root);
    }
    if (!root) return std::nullopt;
    std::unique_ptr<void, decltype(&plist_free)> owner(root, &plist_free);
    // The list comes from a file or a device: a failure to build its value
    // refuses the list and never reaches the caller's queue. The converter
    // stops at its budget, so memory does not run out on the way.
    try {
        Converter converter(limits);
        nlohmann::json out;
        if (!converter.convertTop(root, out)) {
            if (!converter.refusal().empty())
                systemLogf("property list refused: %s", converter.refusal().c_str());
            return std::nullopt;
        }
        return out;
    } catch (const std::exception& e) {
        owner.reset();
        try {
            systemLogf("property list not read: %s", e.what());
        } catch (...) {
        }
        return std::nullopt;
    }
}

std::optional<nlohmann::json> readPlistFile(const std::string& path, size_t maxBytes) {
    std::string bytes;
    if (!readFile(path, bytes, maxBytes)) return std::nullopt;
    // The budgets follow what the file holds, within its cap: a small file
    // may not grow as far as the largest one allowed.
    uint64_t size = std::min<uint64_t>(maxBytes, bytes.size());
    return plistToJson(bytes, BinaryPlistLimits::forInputCap(size));
}

}  // namespace platform
