/*
 * Checks the panels reached from the application menu: their texts, their placing and whether they
 * are reused. Small files in a temporary directory feed the credits and about panels directly,
 * while the menu tests load the bundled resources. Since a closed panel is kept, the tests compare
 * pointers to tell a reused window from a new one. The website test puts a recording opener in
 * place of the real one, so an address ends up in a list instead of a browser.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QGuiApplication>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QScreen>
#include <fstream>

#include "UiHarness.h"
#include "platform/Paths.h"
#include "platform/Preferences.h"
#include "support/TestSupport.h"
#include "ui/WNUrlOpener.h"
#include "ui/panels/KRCreditsPanelController.h"
#include "ui/panels/WNAboutPanel.h"
#include "ui/panels/WNApplicationMenu.h"
#include "ui/panels/WNPreferencesWindowController.h"
#include "ui/panels/WNSafeTextBrowser.h"
#include "ui/window/WNWindow.h"

namespace {

TEST(KRCreditsPanelTest, OnePanelPerFileWithItsTextOrTheBuiltInOne) {
    wntest::TempDir dir;
    std::ofstream(dir.file("credits.html")) << "<h3>Built on</h3><p>Qt &amp; SQLite</p>";
    std::ofstream(dir.file("credits.md")) << "# Built on\n\n*TagLib*\n";
    std::ofstream(dir.file("credits.txt")) << "<b>plain</b>";
    struct Case {
        const char* file;
        const char* shown;
    };
    // The format follows the file: HTML and Markdown lose their markup, while the .txt file shows
    // its <b> as written. A missing file still gets a panel, with a built-in text.
    const Case cases[] = {{"credits.html", "Built on\nQt & SQLite"},
                          {"credits.md", "Built on\nTagLib"},
                          {"credits.txt", "<b>plain</b>"},
                          {"missing.html", "No credits are available."}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        QString path = QString::fromStdString(dir.file(c.file));
        auto* panel = KRCreditsPanelController::creditsPanelControllerForPath(path);
        // Panels are looked up by path, so a second request must give the same window, not a copy.
        EXPECT_EQ(KRCreditsPanelController::creditsPanelControllerForPath(path), panel);
        EXPECT_EQ(panel->path(), path);
        EXPECT_EQ(panel->windowTitle(), "Wavenest Credits");
        EXPECT_EQ(panel->creditsTextView()->toPlainText(), QString::fromUtf8(c.shown));
        // The panel has not been shown yet, so it must get its position when it is made.
        QRect area = QGuiApplication::primaryScreen()->availableGeometry();
        EXPECT_EQ(panel->geometry().center(), area.center()) << "centred on the screen";
    }
    EXPECT_NE(KRCreditsPanelController::creditsPanelControllerForPath(
                  QString::fromStdString(dir.file("credits.html"))),
              KRCreditsPanelController::creditsPanelControllerForPath(
                  QString::fromStdString(dir.file("credits.md"))));
    // Closing hides: the same window comes back.
    auto* panel = KRCreditsPanelController::creditsPanelControllerForPath(
        QString::fromStdString(dir.file("credits.html")));
    // The pointer is used again after close(), which holds only as long as closing does not delete
    // the window.
    panel->show();
    panel->close();
    EXPECT_EQ(KRCreditsPanelController::creditsPanelControllerForPath(
                  QString::fromStdString(dir.file("credits.html"))),
              panel);
    EXPECT_EQ(panel->creditsTextView()->toPlainText(), "Built on\nQt & SQLite");
}

TEST(WNAboutPanelTest, TheCreditsCarryAnEncodedFeedbackSubject) {
    wntest::TempDir dir;
    // The placeholder stands once in the link and once in the visible text, which is why two
    // replacements are counted below.
    std::ofstream(dir.file("Credits.html"))
        << "<p><a href=\"mailto:a@b.invalid?subject=__MAILTO_SUBJECT__\">mail</a> "
           "__MAILTO_SUBJECT__</p>";
    // Opening the stream creates a file of no length, which has to give a null string just as a
    // missing file does.
    std::ofstream(dir.file("Empty.html"));
    QString html =
        WNAboutPanel::creditsHtmlFromFile(QString::fromStdString(dir.file("Credits.html")));
    EXPECT_FALSE(html.contains("__MAILTO_SUBJECT__"));
    // This is "Wavenest 0.1.0 (1) Feedback" with spaces as %20 and the brackets as %28 and %29, so
    // that it can stand in a mailto link.
    EXPECT_EQ(html.count("Wavenest%200.1.0%20%281%29%20Feedback"), 2) << html.toStdString();
    EXPECT_TRUE(
        WNAboutPanel::creditsHtmlFromFile(QString::fromStdString(dir.file("Empty.html"))).isNull());
    EXPECT_TRUE(
        WNAboutPanel::creditsHtmlFromFile(QString::fromStdString(dir.file("none.html"))).isNull());

    WNAboutPanel panel(html);
    EXPECT_EQ(panel.findChild<QLabel*>("versionLabel")->text(), "Version 0.1.0 (1)");
    EXPECT_TRUE(panel.creditsView()->toPlainText().contains("mail"));
}

TEST(WNApplicationMenuTest, TheMenuOpensThePanelsAndKeepsThePreferences) {
    WNWindow window;
    auto* menu = new WNApplicationMenu(window);
    QMenuBar* bar = window.menuBar();
    // value(0) gives null for an empty menu bar, so the check fails there instead of reading out
    // of range.
    ASSERT_EQ(bar->actions().value(0), menu->menu()->menuAction()) << "first in the menu bar";
    QStringList texts;
    for (QAction* a : menu->menu()->actions())
        if (!a->isSeparator()) texts << a->text();
    EXPECT_EQ(texts, (QStringList{"About Wavenest", "Preferences…", "Credits", "Wavenest Website",
                                  "Check for Updates…", "Quit Wavenest"}));

    menu->showPreferencesPanel();
    auto* prefs = menu->preferencesController();
    ASSERT_TRUE(prefs);
    EXPECT_TRUE(prefs->isVisible());
    prefs->close();
    menu->showPreferencesPanel();
    EXPECT_EQ(menu->preferencesController(), prefs) << "made once and kept";

    // The bundled resources.
    menu->showAboutPanel();
    ASSERT_TRUE(menu->aboutPanel());
    EXPECT_TRUE(menu->aboutPanel()->creditsView()->toHtml().contains(
        "Wavenest%200.1.0%20%281%29%20Feedback"));
    menu->showCreditsPanel();
    bool credits = false;
    // The credits panel is searched for among the top-level windows. Panels made by earlier tests
    // may still exist, so hidden ones are passed over.
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (auto* panel = qobject_cast<KRCreditsPanelController*>(w); panel && panel->isVisible())
            credits = panel->creditsTextView()->toPlainText().contains("Qt 6");
    }
    EXPECT_TRUE(credits) << "the bundled CodeCredits.html";
    // These windows may outlive the test; hidden, they are not mistaken for open ones later.
    for (QWidget* w : QApplication::topLevelWidgets()) w->hide();
}

TEST(WNApplicationMenuTest, TheWebsiteActionOpensTheConfiguredHttpAddressOnly) {
    auto& prefs = platform::Preferences::standard();
    // Supplies the address used while no value is stored under productWebsiteURL.
    ASSERT_TRUE(prefs.registerDefaultsFromFile(platform::resourcePath("defaults.plist")));
    std::vector<QUrl> opened;
    // The opener writes to a local vector, so it has to be replaced before the test ends, as the
    // last statement does.
    WNUrlOpener::setOpenerForTesting([&](const QUrl& url) { opened.push_back(url); });
    WNWindow window;
    auto* menu = new WNApplicationMenu(window);
    QAction* website = menu->menu()->findChild<QAction*>("websiteAction");
    ASSERT_TRUE(website);

    // The bundled default: a page under the project's own name.
    website->trigger();
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0].scheme(), "https");
    EXPECT_EQ(opened[0].host(), "wavenest.example");

    struct Case {
        const char* address;
        const char* opens;  // null: nothing opened
    } cases[] = {
        {"http://music.example.org/wavenest?a=1", "http://music.example.org/wavenest?a=1"},
        {"HTTPS://Example.org/", "https://example.org/"},
        {"file:///etc/passwd", nullptr},
        {"javascript:alert(1)", nullptr},
        {"/usr/bin/xterm", nullptr},
        {"https://", nullptr},
        {"", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        opened.clear();
        // A stored value goes before the bundled one. The menu exists already, so the address must
        // be read at the moment of opening.
        prefs.set("productWebsiteURL", c.address);
        menu->openWavenestWebsite();
        if (c.opens) {
            ASSERT_EQ(opened.size(), 1u);
            EXPECT_EQ(opened[0].toString(), c.opens);
        } else {
            EXPECT_TRUE(opened.empty());
        }
    }
    // The preferences are shared by the whole process; without the stored value the bundled
    // address counts again.
    prefs.remove("productWebsiteURL");
    // Nothing a later test does reaches the desktop.
    WNUrlOpener::setOpenerForTesting([](const QUrl&) {});
}

}  // namespace
