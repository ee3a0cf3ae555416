// The preferences window ("PreferencesPanel"): the shared folder and the
// folders excluded from sharing, the library name and whether this
// instance is offered as a speaker, and the updater's choices. Every control
// writes its preference at once; a change of the music location posts
// kMusicLocationChangedNotification, a change of what the control service
// publishes posts kServerNeedsRestartNotification (both synchronously, with
// the controller as object). Made by the application menu on first use and
// kept. GUI thread only.
#pragma once

#include <QDialog>
#include <functional>
#include <vector>

#include "platform/Preferences.h"

class QCheckBox;
class QComboBox;
class QFrame;
class QLineEdit;
class QListWidget;
class QPushButton;

class WNPreferencesWindowController : public QDialog {
    Q_OBJECT
  public:
    explicit WNPreferencesWindowController(QWidget* parent = nullptr);
    ~WNPreferencesWindowController() override;

    // Actions (the exclude actions keep their historical spelling).
    void selectSharingFolder();
    void addExlcudeFolder();
    void removeExlcudeFolder();
    void toggleShouldExcludePaths();
    void toggleShouldRestrictSharing();
    void serverNeedsRestartAction();
    void musicLocationChanged();
    // What confirming the folder chooser does with its folder ("" stands
    // for none: "~/Music"): a readable folder is stored, sharing is
    // restricted to it and the change announced; any other is refused in a
    // message that says why, and nothing changes.
    void sharingFolderChosen(const QString& folder);

    // Shows the stored values in every control.
    void refresh();

    // The sharing-folder pop-up's item that starts the folder chooser.
    static constexpr int kChooseFolderItem = 2;

  private:
    void build();
    // The folder chooser, window-modal on this window (the sheet); `chosen`
    // runs with the confirmed folder, `finished` after either answer.
    void chooseFolder(const QString& title, std::function<void(const QString&)> chosen,
                      std::function<void()> finished);
    void libraryNameEdited();
    void storeBool(const char* key, bool value);

    QFrame* musicLocationBox_ = nullptr;
    QFrame* topSeparator_ = nullptr;
    QFrame* bottomSeparator_ = nullptr;
    QCheckBox* restrictSharing_ = nullptr;
    QComboBox* sharingPopup_ = nullptr;
    QCheckBox* excludePaths_ = nullptr;
    QListWidget* excludeList_ = nullptr;
    QPushButton* addExclude_ = nullptr;
    QPushButton* removeExclude_ = nullptr;
    QLineEdit* libraryName_ = nullptr;
    QCheckBox* speaker_ = nullptr;
    QCheckBox* checkForUpdates_ = nullptr;
    QCheckBox* downloadInBackground_ = nullptr;
    QCheckBox* includeSystemInformation_ = nullptr;
    bool refreshing_ = false;
    std::vector<platform::Preferences::Token> preferenceObservers_;
};
