// The preferences reader: any file contents give an object nested at most
// the cap deep, or nothing; never a crash.
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/Preferences.h"

namespace {

// The deepest nesting of the value, walked without recursion.
int depthOf(const nlohmann::json& value) {
    int deepest = 0;
    std::vector<std::pair<const nlohmann::json*, int>> stack{{&value, 0}};
    while (!stack.empty()) {
        auto [node, depth] = stack.back();
        stack.pop_back();
        if (!node->is_structured()) continue;
        deepest = std::max(deepest, depth + 1);
        for (const auto& child : *node) stack.emplace_back(&child, depth + 1);
    }
    return deepest;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    auto parsed = platform::Preferences::parseFileText(text);
    if (!parsed) return 0;
    if (!parsed->is_object()) std::abort();
    if (depthOf(*parsed) > platform::Preferences::kMaxNesting) std::abort();
    nlohmann::json copy = *parsed;  // copied and destroyed as the preferences are
    (void)copy.dump();
    return 0;
}
