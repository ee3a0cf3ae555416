// Binary property lists: what the structure check lets through is read by
// libplist without a crash, nested at most the cap deep and no larger than
// the check's expansion budget allows; never a crash for anything else.
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/BinaryPlistCheck.h"
#include "platform/Plist.h"

namespace {

// Nodes and deepest nesting of the value, walked without recursion.
std::pair<size_t, size_t> sizeAndDepthOf(const nlohmann::json& value) {
    size_t nodes = 0, deepest = 0;
    std::vector<std::pair<const nlohmann::json*, size_t>> stack{{&value, 0}};
    while (!stack.empty()) {
        auto [node, depth] = stack.back();
        stack.pop_back();
        ++nodes;
        deepest = std::max(deepest, depth);
        if (node->is_structured())
            for (const auto& child : *node) stack.emplace_back(&child, depth + 1);
    }
    return {nodes, deepest};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Every input is read as a binary list.
    std::string bytes = "bplist00" + std::string(reinterpret_cast<const char*>(data), size);
    bool passes = platform::binaryPlistRefusal(bytes).empty();
    auto parsed = platform::plistToJson(bytes);
    if (parsed && !passes) std::abort();
    if (!parsed) return 0;
    auto [nodes, depth] = sizeAndDepthOf(*parsed);
    platform::BinaryPlistLimits limits;
    // A dictionary's key and value make one JSON member: never more nodes
    // than objects expanded.
    if (depth > limits.maxDepth || nodes > bytes.size() + 1 + limits.extraExpandedObjects)
        std::abort();
    return 0;
}
