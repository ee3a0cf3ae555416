#include "OrvelDB/ODBFlatStringMap.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <utility>

namespace {

using Map = ODBFlatStringMap<int>;

// Random insertions, lookups and erasures against std::map, through several
// growths and with runs of colliding slots that erasures must close up; an
// entry keeps its index until it is erased.
TEST(ODBFlatStringMap, BehavesLikeAMap) {
    Map map;
    std::map<std::string, std::pair<Map::Index, int>> model;  // key: (index, value)
    std::mt19937 random(7);
    auto below = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(random); };
    for (int step = 0; step < 200000; ++step) {
        // Long keys too, so that entries own heap text when they move.
        const int n = below(step < 100000 ? 5000 : 300);
        const std::string key =
            n % 3 ? "k" + std::to_string(n) : std::string(40, 'x') + std::to_string(n);
        auto it = model.find(key);
        switch (below(3)) {
            case 0: {
                auto [index, made] = map.tryEmplace(key);
                ASSERT_EQ(made, it == model.end()) << key;
                ASSERT_EQ(map[index].key, key);
                if (made) {
                    ASSERT_EQ(map[index].value, 0);
                } else {
                    ASSERT_EQ(index, it->second.first);
                }
                map[index].value = step;
                model[key] = {index, step};
                break;
            }
            case 1: {
                const auto index = map.find(key);
                ASSERT_EQ(index != Map::kNone, it != model.end()) << key;
                if (index != Map::kNone) {
                    ASSERT_EQ(index, it->second.first);
                    ASSERT_EQ(map[index].value, it->second.second);
                }
                break;
            }
            default: {
                const auto index = map.find(key);
                ASSERT_EQ(index != Map::kNone, it != model.end()) << key;
                if (index != Map::kNone) {
                    map.erase(index);
                    model.erase(it);
                }
                break;
            }
        }
        ASSERT_EQ(map.size(), model.size());
    }
    std::map<std::string, std::pair<Map::Index, int>> contents;
    map.forEach([&](const Map::Entry& entry) {
        contents[entry.key] = {map.find(entry.key), entry.value};
    });
    EXPECT_EQ(contents, model);
    EXPECT_EQ(map.find("absent"), Map::kNone);

    // Emptied: nothing found, and it fills again.
    for (const auto& [key, entry] : model) map.erase(entry.first);
    EXPECT_TRUE(map.empty());
    EXPECT_EQ(map.find(model.begin()->first), Map::kNone);
    EXPECT_TRUE(map.tryEmplace("again").second);
    EXPECT_EQ(map[map.find("again")].key, "again");
}

}  // namespace
