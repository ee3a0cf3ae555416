// Menu helpers and the texts made from data: items found and removed by
// action and target, "&" kept, strings tables keyed by the English text.
#include "ui/QXMenu.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QMenu>
#include <QTemporaryDir>

#include "app/WNLocalizedString.h"
#include "ui/WNTr.h"

namespace {

// Checks that menu items can be found and removed by action name and target, that text from data
// survives the menu's "&" markers, and that translation and formatting fall back predictably. The
// menu test gives each item its own tag and reads the tags back to see which items are left. The
// table tests write a small strings file, load it by language and look texts up in it. A text
// without a usable translation comes back unchanged.
TEST(QXMenu, AddFindAndRemoveByActionAndTarget) {
    QMenu menu;
    QObject owner, other;
    EXPECT_EQ(QXMenu::lastItem(&menu), nullptr);
    QAction* play =
        QXMenu::addItemWithTitle(&menu, "Play", "play:", QKeySequence("Ctrl+P"), 7, &owner, 1);
    // This item and the next differ only in tag and target, so a removal that ignored the target
    // would take both.
    QXMenu::addItemWithTitle(&menu, "Next", "next:", {}, 8, &owner, 0);
    QXMenu::addItemWithTitle(&menu, "Next", "next:", {}, 9, &other, 0);
    QXMenu::addItemWithTitle(&menu, "Stop", "stop:", {}, 10, nullptr, 0);
    EXPECT_EQ(QXMenu::tagOf(play), 7);
    EXPECT_EQ(QXMenu::indentationLevelOf(play), 1);
    EXPECT_EQ(play->shortcut(), QKeySequence("Ctrl+P"));
    EXPECT_EQ(QXMenu::tagOf(QXMenu::lastItem(&menu)), 10);

    // "missing:" is logged and skipped; "next:" of the other target stays.
    QXMenu::removeItemsWithTarget(&menu, &owner, {"missing:", "next:", "play:"});
    ASSERT_EQ(menu.actions().size(), 2);
    EXPECT_EQ(QXMenu::tagOf(menu.actions()[0]), 9);
    // Given no target, this removes "stop:", which has none, but leaves the "next:" item that
    // belongs to `other`.
    QXMenu::removeItemsWithActions(&menu, {"next:", "stop:"});
    ASSERT_EQ(menu.actions().size(), 1);
    EXPECT_EQ(QXMenu::tagOf(menu.actions()[0]), 9);
}

// A menu reads a single "&" as a shortcut marker and a double one as the character itself, so each
// is doubled: two become four.
TEST(QXMenu, DataTextKeepsItsAmpersand) {
    const std::pair<const char*, const char*> cases[] = {
        {"Tom & Jerry - Live", "Tom && Jerry - Live"}, {"&&", "&&&&"}, {"plain", "plain"}};
    for (const auto& [given, menuText] : cases) {
        QString text = QXMenu::plainMenuText(given);
        EXPECT_EQ(text, menuText);
        QAction action(text);
        // What the menu shows once the mnemonic markers are read.
        EXPECT_EQ(action.iconText(), QString(given)) << given;
    }
}

TEST(WNStrings, TablesAreKeyedByTheEnglishText) {
    QTemporaryDir folder;
    QDir(folder.path()).mkpath("de.lproj");
    QFile file(QDir(folder.path()).filePath("de.lproj/Localizable.plist"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict>
<key>Speakers:</key><string>Lautsprecher:</string>
<key>Zoom</key><integer>3</integer>
</dict></plist>)");
    // Closing flushes the written text to disk; the loader opens the file by itself and could
    // otherwise find it incomplete.
    file.close();
    auto table = WNLoadStringsTable(folder.path().toStdString(), "de");
    EXPECT_EQ(WNLocalizedStringInTable("Speakers:", table), "Lautsprecher:");
    // The entry exists but holds a number, so it counts as missing and the key is returned.
    EXPECT_EQ(WNLocalizedStringInTable("Zoom", table), "Zoom");
    EXPECT_EQ(WNLocalizedStringInTable("Window", table), "Window");
    EXPECT_TRUE(WNLoadStringsTable(folder.path().toStdString(), "fr").empty());
    // The bundled English table holds the window's texts as themselves.
    auto english = WNLoadStringsTable(std::string(WN_SOURCE_DIR) + "/resources", "en");
    // A lookup returns the key for a missing entry too, so only the `contains` check proves that
    // the table has it.
    for (const char* key : {"Speakers:", "Zoom", "Window", "Search", "Wavenest could not start."}) {
        EXPECT_EQ(WNLocalizedStringInTable(key, english), key);
        EXPECT_TRUE(english.contains(key)) << key;
    }
}

TEST(WNStrings, FormatFillsInOrderAndNeverReadsData) {
    // The "%@" inside the second value is copied as text and takes no further value.
    EXPECT_EQ(WNFormat("%@ - %@", {"abba", "%@ arrival"}), "abba - %@ arrival");
    // A placeholder without a value becomes empty.
    EXPECT_EQ(WNFormat("%@ and %@", {"one"}), "one and ");
    EXPECT_EQ(WNFormat("100% sure", {}), "100% sure");
}

}  // namespace
