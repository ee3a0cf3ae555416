/*
 * Builds the preferences dialog in code, fills its controls from the stored preferences and writes
 * user changes straight back. build() runs once; refresh() then reads the stored values into the
 * controls, both after a change made here and when an observer reports one made elsewhere. A
 * change that affects the shared music or the published service is stored first and announced
 * last, because the notifications are posted synchronously and a receiver may read the preferences
 * at once. Folder choices arrive later, through callbacks from a chooser that does not block.
 */
#include "ui/panels/WNPreferencesWindowController.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QFormLayout>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>
#include <algorithm>
#include <memory>

#include "VEDeduver/QXUpdaterPreferencesManager.h"
#include "app/WNNotifications.h"
#include "platform/NotificationCenter.h"
#include "platform/Queue.h"
#include "ui/WNTr.h"
#include "ui/panels/WNFilePathLastComponentTransformer.h"
#include "ui/panels/WNFilePathToImageTransformer.h"

namespace {

// The preferences that refresh() shows. A control added for another key needs an entry here too,
// or a change made outside the window stays invisible until something else causes a refresh.
const char* const kObservedKeys[] = {"sharingFolderPath",
                                     "shouldRestrictSharing",
                                     "excludePaths",
                                     "shouldExcludePaths",
                                     "libraryName",
                                     "isAvailableAsSpeaker",
                                     kShouldCheckForUpdatesKey,
                                     kUpdaterDownloadInBackgroundKey,
                                     kShouldIncludeSystemInformationForUpdatesKey};

platform::Preferences& prefs() { return platform::Preferences::standard(); }

QFrame* separator(QWidget* parent, const char* name) {
    auto* line = new QFrame(parent);
    line->setObjectName(name);
    line->setFixedHeight(1);
    // Without background filling the frame would not paint the Window colour set below, and the
    // line would not be seen.
    line->setAutoFillBackground(true);
    QPalette p = line->palette();
    p.setColor(QPalette::Window, QColor(182, 182, 182));
    line->setPalette(p);
    return line;
}

// The path without a trailing slash ("/" stays).
QString cleanFolder(const QString& path) { return QDir::cleanPath(path); }

// Why `folder` cannot be shared, or "" when it can.
QString refusalForFolder(const QString& folder) {
    // The path is standardized first because the caller may pass "~/Music", and QFileInfo does not
    // expand "~" itself. The checks go from general to specific, so a missing folder is reported
    // as missing and not as unreadable.
    QFileInfo info(WNStandardizedPath(folder));
    if (!info.exists()) return WNTr("The folder does not exist.");
    if (!info.isDir()) return WNTr("It is not a folder.");
    // On a folder the execute permission is the right to enter it and the read permission the
    // right to list it; sharing its contents needs both.
    if (!info.isReadable() || !info.isExecutable()) return WNTr("The folder cannot be read.");
    return QString();
}

}  // namespace

WNPreferencesWindowController::WNPreferencesWindowController(QWidget* parent) : QDialog(parent) {
    setObjectName("PreferencesPanel");
    setWindowTitle(WNTr("Preferences"));
    // build() must come before refresh(), which uses the control pointers without testing them;
    // they are null until build() has run.
    build();
    refresh();
    // Outside changes (another window, SIGHUP) show too. Observers run on
    // the thread that stored the value, so the refresh is queued.
    QPointer<WNPreferencesWindowController> self(this);
    for (const char* key : kObservedKeys) {
        preferenceObservers_.push_back(prefs().addObserver(key, [self](const std::string&) {
            // The window may be destroyed between the store and this queued call. The QPointer is
            // then null and the call does nothing, where a captured plain pointer would dangle.
            platform::dispatchMain([self] {
                if (self && !self->refreshing_) self->refresh();
            });
        }));
    }
}

WNPreferencesWindowController::~WNPreferencesWindowController() {
    // The observers are registered with the shared preferences object, which outlives this window,
    // so they have to be taken out here. Refreshes already queued are covered by the QPointer they
    // hold.
    for (auto token : preferenceObservers_) prefs().removeObserver(token);
}

// Creates the controls and layouts, top to bottom, and connects them at the end. It sets no stored
// values; those come from refresh().
void WNPreferencesWindowController::build() {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 12);
    layout->setSpacing(10);

    musicLocationBox_ = new QFrame(this);
    musicLocationBox_->setObjectName("musicLocationBox");
    musicLocationBox_->setAutoFillBackground(true);
    QPalette fill = musicLocationBox_->palette();
    fill.setColor(QPalette::Window, QColor(226, 226, 226));
    musicLocationBox_->setPalette(fill);
    auto* box = new QVBoxLayout(musicLocationBox_);
    box->setContentsMargins(16, 12, 16, 12);
    auto* heading = new QLabel(WNTr("Music Location"), musicLocationBox_);
    QFont bold = heading->font();
    bold.setBold(true);
    heading->setFont(bold);
    box->addWidget(heading);

    auto* shareRow = new QHBoxLayout;
    restrictSharing_ = new QCheckBox(WNTr("Share only this folder:"), musicLocationBox_);
    restrictSharing_->setObjectName("shouldRestrictSharing");
    sharingPopup_ = new QComboBox(musicLocationBox_);
    sharingPopup_->setObjectName("sharingPopup");
    sharingPopup_->setMinimumWidth(200);
    shareRow->addWidget(restrictSharing_);
    // The stretch factor gives the pop-up the spare width of the row, while the check box keeps
    // its natural size.
    shareRow->addWidget(sharingPopup_, 1);
    box->addLayout(shareRow);

    excludePaths_ = new QCheckBox(WNTr("Exclude these folders:"), musicLocationBox_);
    excludePaths_->setObjectName("shouldExcludePaths");
    box->addWidget(excludePaths_);
    excludeList_ = new QListWidget(musicLocationBox_);
    excludeList_->setObjectName("excludeListController");
    excludeList_->setSelectionMode(QAbstractItemView::ExtendedSelection);
    excludeList_->setMinimumHeight(90);
    box->addWidget(excludeList_);
    auto* buttons = new QHBoxLayout;
    addExclude_ = new QPushButton("+", musicLocationBox_);
    addExclude_->setObjectName("addExcludeFolderButton");
    addExclude_->setToolTip(WNTr("Add a folder to exclude"));
    removeExclude_ = new QPushButton(QString::fromUtf8("\xe2\x88\x92"), musicLocationBox_);
    removeExclude_->setObjectName("removeExcludeFolderButton");
    removeExclude_->setToolTip(WNTr("Remove the selected folders"));
    for (auto* b : {addExclude_, removeExclude_}) b->setFixedWidth(32);
    buttons->addWidget(addExclude_);
    buttons->addWidget(removeExclude_);
    buttons->addStretch(1);
    box->addLayout(buttons);
    layout->addWidget(musicLocationBox_);

    topSeparator_ = separator(this, "topSeparator");
    layout->addWidget(topSeparator_);

    auto* sharing = new QFormLayout;
    sharing->setContentsMargins(16, 0, 16, 0);
    libraryName_ = new QLineEdit(this);
    libraryName_->setObjectName("libraryName");
    sharing->addRow(WNTr("Library name:"), libraryName_);
    speaker_ = new QCheckBox(WNTr("Offer this computer as a speaker"), this);
    speaker_->setObjectName("isAvailableAsSpeaker");
    sharing->addRow(QString(), speaker_);
    layout->addLayout(sharing);

    bottomSeparator_ = separator(this, "bottomSeparator");
    layout->addWidget(bottomSeparator_);

    auto* updates = new QVBoxLayout;
    updates->setContentsMargins(16, 0, 16, 0);
    checkForUpdates_ = new QCheckBox(WNTr("Check for new versions on launch"), this);
    checkForUpdates_->setObjectName(kShouldCheckForUpdatesKey);
    downloadInBackground_ =
        new QCheckBox(WNTr("Download and install new versions without asking"), this);
    downloadInBackground_->setObjectName(kUpdaterDownloadInBackgroundKey);
    includeSystemInformation_ =
        new QCheckBox(WNTr("Send the system and application versions with a check"), this);
    includeSystemInformation_->setObjectName(kShouldIncludeSystemInformationForUpdatesKey);
    for (auto* c : {checkForUpdates_, downloadInBackground_, includeSystemInformation_})
        updates->addWidget(c);
    layout->addLayout(updates);

    // activated is emitted for a choice by the user only, so the setCurrentIndex calls elsewhere
    // in this class do not open the chooser. Choosing item 0, the current folder, changes nothing.
    connect(sharingPopup_, qOverload<int>(&QComboBox::activated), this, [this](int index) {
        if (index == kChooseFolderItem) selectSharingFolder();
    });
    // The check boxes use clicked and not toggled: setChecked() in refresh() does not emit
    // clicked, so showing a stored value never writes it back or posts a notification.
    connect(restrictSharing_, &QCheckBox::clicked, this,
            &WNPreferencesWindowController::toggleShouldRestrictSharing);
    connect(excludePaths_, &QCheckBox::clicked, this,
            &WNPreferencesWindowController::toggleShouldExcludePaths);
    connect(addExclude_, &QPushButton::clicked, this,
            &WNPreferencesWindowController::addExlcudeFolder);
    connect(removeExclude_, &QPushButton::clicked, this,
            &WNPreferencesWindowController::removeExlcudeFolder);
    // editingFinished comes on Return and again when the field loses focus, so libraryNameEdited()
    // has to cope with being called when nothing has changed.
    connect(libraryName_, &QLineEdit::editingFinished, this,
            &WNPreferencesWindowController::libraryNameEdited);
    connect(speaker_, &QCheckBox::clicked, this, [this](bool on) {
        // Stored before the notification goes out, so a receiver that reads the preference during
        // the post sees the new value.
        storeBool("isAvailableAsSpeaker", on);
        serverNeedsRestartAction();
    });
    connect(checkForUpdates_, &QCheckBox::clicked, this,
            [](bool on) { QXUpdaterPreferencesManager::setCheckForUpdates(on); });
    connect(downloadInBackground_, &QCheckBox::clicked, this,
            [this](bool on) { storeBool(kUpdaterDownloadInBackgroundKey, on); });
    connect(includeSystemInformation_, &QCheckBox::clicked, this,
            [this](bool on) { storeBool(kShouldIncludeSystemInformationForUpdatesKey, on); });
}

// Rebuilds the pop-up and the exclude list from scratch, so a selection in the exclude list is
// lost with each call.
void WNPreferencesWindowController::refresh() {
    refreshing_ = true;
    // Item 0 is the shared folder; an empty setting shares the home folder.
    QString folder = QString::fromStdString(prefs().stringForKey("sharingFolderPath"));
    if (folder.isEmpty()) folder = QDir::homePath();
    sharingPopup_->clear();
    QString name = WNFilePathLastComponentTransformer::transformedValue(folder);
    // The label is the folder's last component, or the whole path when the transformer returns an
    // empty name. The path goes along as the item's data, and the tooltip shows its standardized
    // form.
    sharingPopup_->addItem(WNFilePathToImageTransformer::transformedValue(folder),
                           name.isEmpty() ? folder : name, folder);
    sharingPopup_->setItemData(0, WNStandardizedPath(folder), Qt::ToolTipRole);
    // The separator takes index 1, which puts "Other…" at index 2, the value of kChooseFolderItem.
    // An item inserted before it would require changing that constant.
    sharingPopup_->insertSeparator(1);
    sharingPopup_->addItem(WNTr("Other…"));
    sharingPopup_->setCurrentIndex(0);
    restrictSharing_->setChecked(prefs().boolForKey("shouldRestrictSharing"));
    excludePaths_->setChecked(prefs().boolForKey("shouldExcludePaths"));
    excludeList_->clear();
    for (const auto& path : prefs().stringArrayForKey("excludePaths"))
        excludeList_->addItem(QString::fromStdString(path));
    // While the user is typing in the field its text is left alone; otherwise a refresh caused by
    // an unrelated preference would overwrite a half-typed name.
    if (!libraryName_->hasFocus())
        libraryName_->setText(QString::fromStdString(prefs().stringForKey("libraryName")));
    speaker_->setChecked(prefs().boolForKey("isAvailableAsSpeaker"));
    // The updater's answer is optional here: when there is none yet, the box is shown unchecked.
    checkForUpdates_->setChecked(QXUpdaterPreferencesManager::checkForUpdates().value_or(false));
    downloadInBackground_->setChecked(QXUpdaterPreferencesManager::updaterDownloadInBackground());
    includeSystemInformation_->setChecked(
        QXUpdaterPreferencesManager::shouldIncludeSystemInformationForUpdates());
    refreshing_ = false;
}

// Writes one switch and leaves announcing it to the caller: the sharing and speaker switches post
// a notification afterwards, the two updater switches that come through here do not.
void WNPreferencesWindowController::storeBool(const char* key, bool value) {
    refreshing_ = true;
    prefs().set(key, value);
    refreshing_ = false;
}

// Returns as soon as the dialog is shown, so code that depends on the answer belongs in the
// callbacks. The connection has this window as its context, which keeps the callbacks from running
// once the window is gone.
void WNPreferencesWindowController::chooseFolder(const QString& title,
                                                 std::function<void(const QString&)> chosen,
                                                 std::function<void()> finished) {
    auto* dialog = new QFileDialog(this, title);
    dialog->setObjectName("folderChooser");
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setFileMode(QFileDialog::Directory);
    dialog->setOption(QFileDialog::ShowDirsOnly, true);
    dialog->setOption(QFileDialog::DontUseNativeDialog, true);
    dialog->setWindowModality(Qt::WindowModal);
    connect(dialog, &QFileDialog::finished, this,
            [dialog, chosen = std::move(chosen), finished = std::move(finished)](int result) {
                if (result == QDialog::Accepted) {
                    QStringList files = dialog->selectedFiles();
                    // An empty string is passed on when the dialog was accepted without a
                    // selection. The callers treat it differently: the sharing folder falls back
                    // to "~/Music", the exclude list ignores it.
                    chosen(files.isEmpty() ? QString() : files.last());
                }
                // Runs after `chosen`, and also after a cancel. The test is needed because
                // addExlcudeFolder() passes nullptr, and calling an empty std::function throws.
                if (finished) finished();
            });
    dialog->open();
}

void WNPreferencesWindowController::selectSharingFolder() {
    chooseFolder(
        WNTr("Choose the folder to share"),
        [this](const QString& picked) { sharingFolderChosen(picked); },
        [this] { sharingPopup_->setCurrentIndex(0); });
}

void WNPreferencesWindowController::sharingFolderChosen(const QString& picked) {
    // The fallback is stored with its "~" as written. A picked folder is cleaned first, so
    // "/srv/music/" is stored as "/srv/music".
    QString folder = picked.isEmpty() ? QStringLiteral("~/Music") : cleanFolder(picked);
    // A chosen folder only counts while sharing is restricted to it, so
    // choosing one switches that on; a folder that cannot be read would
    // share nothing, so it is refused with the reason.
    QString why = refusalForFolder(folder);
    if (!why.isEmpty()) {
        auto* box = new QMessageBox(QMessageBox::Warning, WNTr("Preferences"), QString(),
                                    QMessageBox::Ok, this);
        box->setObjectName("sharingFolderRefusal");
        box->setAttribute(Qt::WA_DeleteOnClose);
        // The folder's name becomes part of the text. With the default format, a name containing
        // something like "<b>" could be taken for rich text and shown wrongly.
        box->setTextFormat(Qt::PlainText);
        box->setText(
            WNFormat(WNTr("The folder '%@' cannot be shared."), {WNStandardizedPath(folder)}));
        box->setInformativeText(why);
        box->open();
        return;
    }
    refreshing_ = true;
    // Both values are stored before the single notification below, so a receiver never sees the
    // new folder with the restriction still off.
    prefs().set("sharingFolderPath", folder.toStdString());
    prefs().set("shouldRestrictSharing", true);
    refreshing_ = false;
    refresh();
    musicLocationChanged();
}

void WNPreferencesWindowController::addExlcudeFolder() {
    chooseFolder(
        WNTr("Choose a folder to exclude"),
        [this](const QString& picked) {
            // There is no default folder to exclude, so an empty answer ends here without a store
            // or a notification.
            if (picked.isEmpty()) return;
            std::string folder = cleanFolder(picked).toStdString();
            auto paths = prefs().stringArrayForKey("excludePaths");
            // The comparison is by exact text, which is why the pick is cleaned first: "/a/b/"
            // becomes "/a/b" and matches an existing entry. A folder already listed is not added
            // twice, though the list is still stored and announced.
            if (std::find(paths.begin(), paths.end(), folder) == paths.end())
                paths.push_back(folder);
            refreshing_ = true;
            prefs().set("excludePaths", paths);
            refreshing_ = false;
            refresh();
            musicLocationChanged();
        },
        nullptr);
}

// Builds the new list from the rows that are not selected. With "/a", "/b" and "/c" shown and "/b"
// selected, "/a" and "/c" are stored in that order. With nothing selected the same list is stored
// again and the change is still announced.
void WNPreferencesWindowController::removeExlcudeFolder() {
    std::vector<std::string> kept;
    for (int row = 0; row < excludeList_->count(); ++row) {
        QListWidgetItem* item = excludeList_->item(row);
        if (!item->isSelected()) kept.push_back(item->text().toStdString());
    }
    refreshing_ = true;
    prefs().set("excludePaths", kept);
    refreshing_ = false;
    refresh();
    musicLocationChanged();
}

void WNPreferencesWindowController::toggleShouldExcludePaths() {
    // clicked is emitted after the box has changed, so isChecked() already gives the state the
    // user wants.
    storeBool("shouldExcludePaths", excludePaths_->isChecked());
    musicLocationChanged();
}

void WNPreferencesWindowController::toggleShouldRestrictSharing() {
    storeBool("shouldRestrictSharing", restrictSharing_->isChecked());
    musicLocationChanged();
}

void WNPreferencesWindowController::libraryNameEdited() {
    // A blank name would publish an empty "libraryName": the stored value
    // is removed instead, so the fallback (login@host) applies.
    std::string name = libraryName_->text().trimmed().toStdString();
    // Nothing is stored or announced when the name is the same or when there is no stored name to
    // remove. With "Den" stored, typing " Den " trims to the same name and ends here, so merely
    // leaving the field does not ask for a server restart.
    if (name == prefs().stringForKey("libraryName") ||
        (name.empty() && !prefs().hasUserValue("libraryName"))) {
        refresh();
        return;
    }
    refreshing_ = true;
    if (name.empty()) {
        prefs().remove("libraryName");
    } else {
        prefs().set("libraryName", name);
    }
    refreshing_ = false;
    refresh();
    serverNeedsRestartAction();
}

void WNPreferencesWindowController::serverNeedsRestartAction() {
    // The empty deleter makes the shared_ptr a plain reference to this window: releasing it must
    // not delete a widget that Qt owns. The reference does not keep the window alive either, so a
    // receiver should not hold on to it after the post.
    platform::NotificationCenter::defaultCenter().postNow(
        {kServerNeedsRestartNotification, std::shared_ptr<void>(this, [](void*) {}), nullptr});
}

// Called last by the actions that change the shared folder, the exclude list or their two
// switches, once the new values are stored. The object is passed without ownership, as in
// serverNeedsRestartAction().
void WNPreferencesWindowController::musicLocationChanged() {
    platform::NotificationCenter::defaultCenter().postNow(
        {kMusicLocationChangedNotification, std::shared_ptr<void>(this, [](void*) {}), nullptr});
}
