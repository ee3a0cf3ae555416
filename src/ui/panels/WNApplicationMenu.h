// The "Wavenest" menu of the main window and the panels it opens: About
// Wavenest, Preferences… (made on first use and kept), Credits, Wavenest
// Website (the address of the preference "productWebsiteURL" in the default
// browser), Check for Updates… and Quit. GUI thread only; lives as long as the window.
#pragma once

#include <QObject>
#include <QPointer>

#include "ui/panels/WNAboutPanel.h"
#include "ui/panels/WNPreferencesWindowController.h"

class QMainWindow;
class QMenu;

class WNApplicationMenu : public QObject {
    Q_OBJECT
  public:
    // Puts the menu first in the window's menu bar.
    explicit WNApplicationMenu(QMainWindow& window);

    void showPreferencesPanel();
    void showCreditsPanel();
    // Nothing when the "Credits.html" resource is missing or empty.
    void showAboutPanel();
    void checkForUpdates();
    // Opens the product's web page. An address that is not an absolute
    // http or https URL is logged and not opened (the preference is a user
    // file).
    void openWavenestWebsite();

    QMenu* menu() const { return menu_; }
    WNPreferencesWindowController* preferencesController() const { return prefsController_; }
    WNAboutPanel* aboutPanel() const { return aboutPanel_; }

  private:
    QMainWindow& window_;
    QMenu* menu_ = nullptr;
    QPointer<WNPreferencesWindowController> prefsController_;
    QPointer<WNAboutPanel> aboutPanel_;
};
