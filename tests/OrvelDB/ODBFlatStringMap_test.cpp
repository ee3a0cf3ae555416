#include "OrvelDB/ODBFlatStringMap.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>

namespace {

// Random insertions, lookups and erasures against std::map, through several
// growths and with runs of colliding slots that erasures must close up.
TEST(ODBFlatStringMap, BehavesLikeAMap) {
    ODBFlatStringMap<int> map;
    std::map<std::string, int> model;
    std::mt19937 random(7);
    auto below = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(random); };
    for (int step = 0; step < 200000; ++step) {
        // Long keys too, so that entries own heap text when they move.
        const int n = below(step < 100000 ? 5000 : 300);
        const std::string key = n % 3 ? "k" + std::to_string(n) : std::string(40, 'x') + std::to_string(n);
        switch (below(3)) {
            case 0: {
                auto [entry, made] = map.tryEmplace(key);
                ASSERT_EQ(made, model.count(key) == 0) << key;
                ASSERT_EQ(entry->key, key);
                if (made) ASSERT_EQ(entry->value, 0);
                entry->value = step;
                model[key] = step;
                break;
            }
            case 1: {
                auto* entry = map.find(key);
                auto it = model.find(key);
                ASSERT_EQ(entry != nullptr, it != model.end()) << key;
                if (entry) ASSERT_EQ(entry->value, it->second);
                break;
            }
            default: {
                auto* entry = map.find(key);
                ASSERT_EQ(entry != nullptr, model.erase(key) == 1) << key;
                if (entry) map.erase(entry);
                break;
            }
        }
        ASSERT_EQ(map.size(), model.size());
    }
    std::map<std::string, int> contents;
    for (const auto& entry : map.entries()) contents[entry.key] = entry.value;
    EXPECT_EQ(contents, model);
    for (const auto& [key, value] : model) {
        auto* entry = map.find(key);
        ASSERT_NE(entry, nullptr) << key;
        EXPECT_EQ(entry->value, value);
    }
    EXPECT_EQ(map.find("absent"), nullptr);
}

}  // namespace
