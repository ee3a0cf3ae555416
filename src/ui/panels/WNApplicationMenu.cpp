/*
 * Builds the application menu and carries out its commands. Each entry except Quit is connected to
 * a method of this object, and the methods that open panels finish in present(). The preferences
 * and about panels are held by QPointer, which turns null when the panel is destroyed, so a null
 * pointer is the signal to build a new one.
 */
#include "ui/panels/WNApplicationMenu.h"

#include <QApplication>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>

#include "OrvelDB/QXKit/QXLogger.h"
#include "VEDeduver/KRURL.h"
#include "VEDeduver/VEDeduver.h"
#include "platform/Paths.h"
#include "platform/Preferences.h"
#include "ui/WNTr.h"
#include "ui/WNUrlOpener.h"
#include "ui/panels/KRCreditsPanelController.h"
#include "ui/panels/WNAboutPanel.h"
#include "ui/panels/WNPreferencesWindowController.h"

namespace {

// show() alone does not bring forward a window that is already visible but covered, so it is also
// raised and asked to become active.
void present(QWidget* window) {
    window->show();
    window->raise();
    window->activateWindow();
}

}  // namespace

WNApplicationMenu::WNApplicationMenu(QMainWindow& window) : QObject(&window), window_(window) {
    menu_ = new QMenu(WNTr("Wavenest"), &window);
    menu_->setObjectName("applicationMenu");
    // Adds one entry and connects it to a method of this object. The object name is a fixed
    // identifier that stays the same when the visible text is translated; an omitted key sequence
    // leaves the entry without a shortcut.
    auto add = [this](const char* text, const char* name, void (WNApplicationMenu::*slot)(),
                      QKeySequence keys = {}) {
        QAction* action = menu_->addAction(WNTr(text));
        action->setObjectName(name);
        action->setShortcut(keys);
        connect(action, &QAction::triggered, this, slot);
        return action;
    };
    add("About Wavenest", "aboutAction", &WNApplicationMenu::showAboutPanel);
    menu_->addSeparator();
    add("Preferences…", "preferencesAction", &WNApplicationMenu::showPreferencesPanel,
        QKeySequence::Preferences);
    add("Credits", "creditsAction", &WNApplicationMenu::showCreditsPanel);
    add("Wavenest Website", "websiteAction", &WNApplicationMenu::openWavenestWebsite);
    add("Check for Updates…", "checkForUpdatesAction", &WNApplicationMenu::checkForUpdates);
    menu_->addSeparator();
    QAction* quit = menu_->addAction(WNTr("Quit Wavenest"));
    quit->setObjectName("quitAction");
    quit->setShortcut(QKeySequence::Quit);
    connect(quit, &QAction::triggered, qApp, &QApplication::quit);
    QMenuBar* bar = window.menuBar();
    // value(0) is null when the menu bar has no entries yet, and insertMenu() then appends, so
    // this works for an empty bar as well as a filled one.
    bar->insertMenu(bar->actions().value(0), menu_);
}

void WNApplicationMenu::showPreferencesPanel() {
    if (!prefsController_) prefsController_ = new WNPreferencesWindowController(&window_);
    // Runs on each opening, not just the first, because the controller is reused.
    prefsController_->refresh();
    present(prefsController_);
}

void WNApplicationMenu::showCreditsPanel() {
    auto* panel = KRCreditsPanelController::creditsPanelControllerForPath(
        QString::fromStdString(platform::resourcePath("CodeCredits.html")));
    present(panel);
}

void WNApplicationMenu::showAboutPanel() {
    QString html = WNAboutPanel::creditsHtmlFromFile(
        QString::fromStdString(platform::resourcePath("Credits.html")));
    // Checked before a panel is made or presented, so a failed read also leaves a panel that is
    // already open where it is.
    if (html.isNull()) return;
    if (!aboutPanel_) {
        aboutPanel_ = new WNAboutPanel(html, &window_);
        // Closing destroys the panel and clears aboutPanel_, so the next call builds one from
        // freshly read HTML. While it is still open, the same panel is presented again and the
        // HTML just read is not used.
        aboutPanel_->setAttribute(Qt::WA_DeleteOnClose);
    }
    present(aboutPanel_);
}

void WNApplicationMenu::checkForUpdates() { VEDeduver::sharedUpdater().checkForUpdates(); }

void WNApplicationMenu::openWavenestWebsite() {
    std::string address = platform::Preferences::standard().stringForKey("productWebsiteURL");
    // The check comes before the address is handed to the desktop, so another scheme such as
    // "file:" never reaches the opener.
    if (!KRURL::isWebURL(address)) {
        QXLogWithLevel(1, "not opening the web page \"%s\": not an http or https address",
                       address.c_str());
        return;
    }
    WNUrlOpener::openUrl(QUrl(QString::fromStdString(address)));
}
