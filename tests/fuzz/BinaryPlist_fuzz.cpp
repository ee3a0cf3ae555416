// Binary property lists: what the structure check lets through is read by
// libplist without a crash, nested at most the cap deep, with no more nodes
// than the check's object budget and no more bytes of text than its byte
// budget allow; never a crash for anything else.
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/BinaryPlistCheck.h"
#include "platform/Plist.h"

namespace {

struct Shape {
    size_t nodes = 0;
    size_t deepest = 0;
    size_t textBytes = 0;  // of strings and object keys
};

// The value's shape, walked without recursion.
Shape shapeOf(const nlohmann::json& value) {
    Shape shape;
    std::vector<std::pair<const nlohmann::json*, size_t>> stack{{&value, 0}};
    while (!stack.empty()) {
        auto [node, depth] = stack.back();
        stack.pop_back();
        ++shape.nodes;
        shape.deepest = std::max(shape.deepest, depth);
        if (node->is_string()) shape.textBytes += node->get_ref<const std::string&>().size();
        if (node->is_object()) {
            for (const auto& [key, child] : node->items()) shape.textBytes += key.size();
        }
        if (node->is_structured())
            for (const auto& child : *node) stack.emplace_back(&child, depth + 1);
    }
    return shape;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Every input is read as a binary list. A byte budget far below the
    // default lets short inputs reach it through shared strings.
    std::string bytes = "bplist00" + std::string(reinterpret_cast<const char*>(data), size);
    platform::BinaryPlistLimits limits;
    limits.maxExpandedBytes = 64u << 10;
    bool passes = platform::binaryPlistRefusal(bytes, limits).empty();
    auto parsed = platform::plistToJson(bytes, limits);
    if (parsed && !passes) std::abort();
    if (!parsed) return 0;
    Shape shape = shapeOf(*parsed);
    // A dictionary's key and value make one JSON member: never more nodes
    // than objects expanded.
    if (shape.deepest > limits.maxDepth ||
        shape.nodes > bytes.size() + 1 + limits.extraExpandedObjects)
        std::abort();
    // Data becomes its Base64 text, UTF-16 at most 3 bytes a unit: the check
    // counts both as they come out.
    if (shape.textBytes > limits.maxExpandedBytes) std::abort();
    return 0;
}
