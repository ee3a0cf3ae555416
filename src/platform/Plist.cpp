#include "platform/Plist.h"

#include <plist/plist.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "platform/Base64.h"
#include "platform/BinaryPlistCheck.h"
#include "platform/Paths.h"
#include "platform/SystemLog.h"

namespace platform {

namespace {

constexpr int kMaxDepth = 64;
static_assert(BinaryPlistLimits{}.maxDepth == kMaxDepth);

bool convert(plist_t node, nlohmann::json& out, int depth) {
    if (depth > kMaxDepth) return false;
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
            char* s = nullptr;
            plist_get_string_val(node, &s);
            out = s ? std::string(s) : std::string();
            free(s);
            return true;
        }
        case PLIST_KEY: {
            char* s = nullptr;
            plist_get_key_val(node, &s);
            out = s ? std::string(s) : std::string();
            free(s);
            return true;
        }
        case PLIST_DATA: {
            char* d = nullptr;
            uint64_t len = 0;
            plist_get_data_val(node, &d, &len);
            out = base64Encode(std::string_view(d, len));
            free(d);
            return true;
        }
        case PLIST_DATE: {
            int32_t sec = 0, usec = 0;
            plist_get_date_val(node, &sec, &usec);
            out = 978307200.0 + sec + usec / 1e6;  // plist dates count from 2001
            return true;
        }
        case PLIST_ARRAY: {
            out = nlohmann::json::array();
            uint32_t n = plist_array_get_size(node);
            for (uint32_t i = 0; i < n; ++i) {
                nlohmann::json item;
                if (!convert(plist_array_get_item(node, i), item, depth + 1)) return false;
                out.push_back(std::move(item));
            }
            return true;
        }
        case PLIST_DICT: {
            out = nlohmann::json::object();
            plist_dict_iter it = nullptr;
            plist_dict_new_iter(node, &it);
            for (;;) {
                char* key = nullptr;
                plist_t value = nullptr;
                plist_dict_next_item(node, it, &key, &value);
                if (!value) {
                    free(key);
                    break;
                }
                nlohmann::json item;
                bool ok = convert(value, item, depth + 1);
                if (ok && key) out[key] = std::move(item);
                free(key);
                if (!ok) {
                    free(it);
                    return false;
                }
            }
            free(it);
            return true;
        }
        default:
            out = nullptr;
            return true;
    }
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
        plist_from_xml(bytes.data(), static_cast<uint32_t>(bytes.size()), &root);
    }
    if (!root) return std::nullopt;
    std::unique_ptr<void, decltype(&plist_free)> owner(root, &plist_free);
    // The list comes from a file or a device: a failure to build its value
    // refuses the list and never reaches the caller's queue.
    try {
        nlohmann::json out;
        if (!convert(root, out, 0)) return std::nullopt;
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
    return plistToJson(bytes, BinaryPlistLimits::forInputCap(maxBytes));
}

}  // namespace platform
