#include "app/WNLibraryViews.h"

#include <gtest/gtest.h>

#include <utility>

#include "OrvelDB/ODBInMemoryDatabase.h"

using nlohmann::json;

namespace {

// Hands view queries to a real database and records the ranges asked.
class RangeRecorder final : public ODBDatabase {
  public:
    explicit RangeRecorder(std::shared_ptr<ODBDatabase> inner) : inner_(std::move(inner)) {}
    std::optional<ODBViewResult> resultForView(const std::string& view,
                                               const std::optional<std::string>& start,
                                               const std::optional<std::string>& end,
                                               bool reduce) override {
        ranges.emplace_back(start.value_or("<none>"), end.value_or("<none>"));
        return inner_->resultForView(view, start, end, reduce);
    }
    std::vector<std::pair<std::string, std::string>> ranges;

  private:
    std::shared_ptr<ODBDatabase> inner_;
};

// Paths that fold alike, stored in both orders, and keys that begin with
// another: each lookup answers its own spelling from the range [key, key].
TEST(WNLibraryViews, ExactKeyRowsComeFromTheExactRange) {
    auto local = ODBInMemoryDatabase::databaseWithName(kWNLocalDatabaseName);
    WNLibraryViews::addLocalViews(*local);
    RangeRecorder recorder(local);
    for (const char* path :
         {"/m/a.mp3", "/m/A.mp3", "/m/A.mp3.bak", "", "/m/Straße.mp3", "/m/Strasse.mp3"}) {
        ASSERT_TRUE(local->updateDocument(json{{"_id", std::string("id") + path}, {"path", path}}));
        local->resultForView(kWNSongByPathView, false);  // indexed one by one: known order
    }
    for (const char* path : {"/m/a.mp3", "/m/A.mp3", "", "/m/Straße.mp3", "/m/Strasse.mp3"}) {
        SCOPED_TRACE(path);
        recorder.ranges.clear();
        auto rows = WNLibraryViews::rowsWithExactKey(recorder, kWNSongByPathView, path);
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0].key(), path);
        EXPECT_EQ(rows[0].value(), std::string("id") + path);
        EXPECT_EQ(recorder.ranges,
                  (std::vector<std::pair<std::string, std::string>>{{path, path}}));
    }
    EXPECT_TRUE(WNLibraryViews::rowsWithExactKey(recorder, kWNSongByPathView, "/m/b.mp3").empty());
}

}  // namespace
