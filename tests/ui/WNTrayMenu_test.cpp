// The tray icon's menu: its items for each state of the selected speaker
// and what they call (WNTransportView_test opens it over a transport).
#include "ui/window/WNTrayMenu.h"

#include <gtest/gtest.h>

#include <QMenu>

#include "app/WNTransportController.h"

namespace {

using json = nlohmann::json;

// Refills one QMenu from a list of speaker records and compares what it shows with the expected
// titles. itemTitles() folds an item's text and enabled state into one string, so a single list
// comparison covers both. The same menu object is used throughout, so items left over from an
// earlier record would show up as extra titles. Afterwards the items are triggered, and the names
// that the callbacks pushed are compared in menu order.
QStringList itemTitles(const QMenu& menu) {
    QStringList titles;
    for (QAction* a : menu.actions()) titles << a->text() + (a->isEnabled() ? "" : " (off)");
    return titles;
}

TEST(WNTrayMenu, ItemsFollowTheLastStateAndCallTheTransport) {
    struct Case {
        std::optional<json> record;
        QStringList items;
    };
    const std::vector<Case> cases = {
        {std::nullopt, {"Next (off)", "Previous"}},
        {json{{"state", "idle"}}, {"Play", "Next (off)", "Previous (off)"}},
        {json{{"state", "pause"}, {"hasNextSong", true}}, {"Play", "Next", "Previous"}},
        {json{{"state", "play"}, {"hasNextSong", false}}, {"Pause", "Next (off)", "Previous"}},
        {json{{"state", "stopped"}}, {"Next (off)", "Previous"}},
        {json{{"state", 1}}, {"Next (off)", "Previous"}},
    };
    std::vector<std::string> calls;
    WNTrayMenu::Actions actions;
    actions.pause = [&] { calls.push_back("pause"); };
    actions.next = [&] { calls.push_back("next"); };
    actions.previous = [&] { calls.push_back("previous"); };
    QMenu menu;
    for (const Case& c : cases) {
        // An absent record reaches fillMenu() as a null pointer and expects the same items as an
        // unusable state such as the number 1.
        const json* record = c.record ? &*c.record : nullptr;
        // Captures the pointer by value; it points into cases, which outlives the loop.
        actions.nextEnabled = [record] {
            return WNTransportController::menuItemEnabled(
                WNTransportController::MenuAction::nextSong, record);
        };
        actions.previousEnabled = [record] {
            return WNTransportController::menuItemEnabled(
                WNTransportController::MenuAction::previousSong, record);
        };
        WNTrayMenu::fillMenu(menu, record, actions);
        EXPECT_EQ(itemTitles(menu), c.items) << (record ? record->dump() : "no record");
        for (QAction* a : menu.actions()) EXPECT_TRUE(a->shortcut().isEmpty());
    }
    // A paused speaker with a next song: every item works.
    const json paused = {{"state", "pause"}, {"hasNextSong", true}};
    // The last closures judge the record with the state 1, for which Next is off, and triggering a
    // disabled action calls nothing.
    actions.nextEnabled = nullptr;
    actions.previousEnabled = nullptr;
    WNTrayMenu::fillMenu(menu, &paused, actions);
    for (QAction* a : menu.actions()) a->trigger();
    // The first item reads "Play" for a paused speaker, yet the pause callback is the one
    // expected.
    EXPECT_EQ(calls, (std::vector<std::string>{"pause", "next", "previous"}));
}

}  // namespace
