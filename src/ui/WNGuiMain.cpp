#include "ui/WNGuiMain.h"

#include <unistd.h>

#include <QApplication>
#include <QDBusConnection>
#include <QMessageBox>
#include <QTimer>

#include "OrvelDB/ODBLocalDatabase.h"
#include "app/WNAppDelegate.h"
#include "iTunes/WNITunesLibraryAdapter.h"
#include "platform/Queue.h"
#include "platform/Signals.h"
#include "platform/SystemLog.h"
#include "ui/WNMainQueueBridge.h"
#include "ui/WNQtUserInterface.h"
#include "ui/WNSleepWatcher.h"
#include "ui/WNTr.h"
#include "ui/WNWindowControl.h"
#include "ui/cover/WNArtworkController.h"
#include "ui/cover/WNCoverImageCache.h"
#include "ui/cover/WNCoverImageCacheSource.h"
#include "ui/menu/WNDesktopActions.h"
#include "ui/panels/WNApplicationMenu.h"
#include "ui/panels/WNFreedesktopNotifier.h"
#include "ui/panels/WNNotificationAdapter.h"
#include "ui/panels/WNOpenFileService.h"
#include "ui/views/WNCollectionViews.h"
#include "ui/window/WNTransportView.h"
#include "ui/window/WNTrayMenu.h"
#include "ui/window/WNWindow.h"

WNGuiLauncher::WNGuiLauncher(ErrorDisplay showError) : showError_(std::move(showError)) {}

WNGuiLauncher::~WNGuiLauncher() = default;

bool WNGuiLauncher::start(std::function<void()> onLaunchFailure) {
    try {
        WNAppDelegate::initialize();
    } catch (const std::exception& e) {
        platform::systemLogf("cannot start: %s", e.what());
        showError_(e.what());
        return false;
    }
    // The window, its port and the delegate live as long as the process:
    // global-queue work may still refer to the delegate when the loop ends.
    window_ = new WNWindow;
    auto* ui = new WNQtUserInterface(*window_);
    auto* delegate = new WNAppDelegate(*ui);
    delegate_ = delegate;
    // What the user plays goes to the speaker selected in the speaker menu.
    WNPlaylistTarget* playlistTarget = &delegate->transport();
    WNSongContextMenuController::Sources menuSources;
    menuSources.dataRetriever = &delegate->dataRetriever();
    menuSources.localServiceID = [delegate] { return delegate->localServiceID(); };
    menuSources.localSongForID = [delegate](const std::string& songID) {
        return delegate->localSongForServingWithID(songID);
    };
    menuSources.musicLibrary = &WNITunesLibraryAdapter::sharedWNITunesLibraryAdapter();
    menuSources.fileActions = new WNDesktopActions;
    views_ = new WNCollectionViews(
        *window_, *playlistTarget, [delegate] { return delegate->mergeDatabase(); },
        std::move(menuSources), window_);
    ui->setCollectionViews(views_);
    views_->addCoverGrid(
        *new WNCoverImageCacheSource(WNCoverImageCache::sharedWNCoverImageCache()));
    auto* transportView = new WNTransportView(*window_, window_);
    ui->setTransportView(transportView);
    auto* artwork = new WNArtworkController(WNCoverImageCache::sharedWNCoverImageCache());
    artwork->setImageView(window_->artworkView());
    ui->setArtworkController(artwork);
    std::string error;
    if (!delegate->awakeFromNib(&error)) {
        platform::systemLogf("cannot start: %s", error.c_str());
        showError_(error);
        window_->hide();
        return false;
    }
    delegate_ = delegate;
    WNCoverImageCache::sharedWNCoverImageCache().setCoverImageCacheDelegate(delegate);
    // The speaker list and the transport model exist from awakeFromNib on.
    transportView->setCore(&delegate->speakerList(), &delegate->transport());
    auto* tray = new WNTrayMenu(true, window_);
    tray->setTransport(&delegate->transport());
    // The machine's sleep pauses this instance's own player, whichever
    // speaker is selected.
    auto* sleepWatcher = new WNSleepWatcher(
        [delegate] {
            if (auto* player = delegate->audioPlayer()) player->pause();
        },
        window_);
    sleepWatcher->watch(QDBusConnection::systemBus());
    new WNApplicationMenu(*window_);
    window_->setupControlServicesPopup();
    window_->showStartPage();
    window_->show();
    platform::systemLog("Wavenest started with a window");
    QTimer::singleShot(
        0, window_,
        [window = window_, views = views_, showError = showError_, delegate, onLaunchFailure] {
            if (delegate->applicationDidFinishLaunching()) {
                // The merged database exists from here on.
                views->setDataRetriever(&delegate->dataRetriever());
                // Connected once: a notification service that
                // is not reachable now is never used.
                WNNotificationAdapter::sharedWNNotificationAdapter().registerWithNotifier(
                    std::make_shared<WNFreedesktopNotifier>());
                return;
            }
            const char* reason = "the databases or the database service failed";
            platform::systemLogf("cannot start: %s", reason);
            window->hide();
            showError(reason);
            if (onLaunchFailure) onLaunchFailure();
        });
    return true;
}

void WNGuiLauncher::openFiles(const std::vector<std::string>& paths) {
    if (!delegate_) return;
    delegate_->applicationOpenFiles(paths);
}

int wavenestGuiMain(int argc, char** argv, const std::vector<std::string>& filesToOpen) {
    // Before any thread starts, so every thread inherits the signal mask.
    platform::handleTerminationSignals([](int sig) {
        platform::systemLogf("received signal %d, quitting", sig);
        platform::dispatchMain([] { QCoreApplication::quit(); });
    });
    QApplication app(argc, argv);
    QApplication::setApplicationName("Wavenest");
    WNMainQueueBridge::install();
    // One instance per user session takes files handed over later; a
    // second process started with files hands them to it and ends.
    WNGuiLauncher* running = nullptr;
    auto* openService = new WNOpenFileService(
        [&running](const std::vector<std::string>& paths) {
            if (running) running->openFiles(paths);
        },
        [&running] {
            if (running && running->window()) {
                running->window()->show();
                running->window()->raise();
                running->window()->activateWindow();
            }
        },
        &app);
    if (!openService->registerOn(QDBusConnection::sessionBus()) && !filesToOpen.empty() &&
        WNOpenFileService::forwardFiles(QDBusConnection::sessionBus(), filesToOpen)) {
        platform::systemLog("files handed to the running instance");
        WNMainQueueBridge::remove();
        return 0;
    }
    auto showError = [](const std::string& reason) {
        // Plain text: the reason may quote a path or a peer's data.
        QMessageBox box(QMessageBox::Critical, "Wavenest", QString(), QMessageBox::Ok);
        box.setTextFormat(Qt::PlainText);
        box.setText(WNTr("Wavenest could not start.") + "\n\n" + QString::fromStdString(reason));
        box.exec();
    };
    WNGuiLauncher launcher(showError);
    if (!launcher.start([] { QCoreApplication::exit(1); })) {
        WNMainQueueBridge::remove();
        return 1;
    }
    running = &launcher;
    // The multi-host tests drive the window through its standard input.
    if (WNWindowControl::isEnabled())
        new WNWindowControl(STDIN_FILENO, *launcher.window(), *launcher.collectionViews(), &app);
    launcher.openFiles(filesToOpen);
    int status = app.exec();
    running = nullptr;
    WNMainQueueBridge::remove();
    platform::systemLog("Wavenest stopped");
    return status;
}
