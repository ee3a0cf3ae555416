// Renders the window's parts for a person to look at (never pass/fail):
//   wn_ui_gallery --out DIR          the full window, the mini window, a
//                                    gallery of every control (the mini
//                                    window with a now-playing cover), the image
//                                    grid's states and the panels
//                                    (preferences, credits, about, update
//                                    alert and progress), as PNGs
//   wn_ui_gallery --grab-screen FILE the whole screen (another program's
//                                    window under Xvfb)
//   wn_ui_gallery --write-images DIR the application's image set
//   wn_ui_gallery --library-views DIR
//                                    the program's start-up over the music
//                                    of $HOME, then the column browser, the
//                                    cover grid (artists, an artist's albums,
//                                    back), the song list of a search and its
//                                    context menu, as PNGs
#include <QApplication>
#include <QBuffer>
#include <QContextMenuEvent>
#include <QDir>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>
#include <QStandardItemModel>
#include <QTableView>
#include <QTemporaryDir>
#include <QTimer>
#include <QVBoxLayout>
#include <cstdio>
#include <cstring>

#include "GridGallery.h"
#include "VEDeduver/KRRelease.h"
#include "app/WNAppDelegate.h"
#include "app/WNTransportController.h"
#include "platform/Paths.h"
#include "platform/Preferences.h"
#include "ui/QXGradientPresets.h"
#include "ui/WNGuiMain.h"
#include "ui/WNImageArt.h"
#include "ui/WNImages.h"
#include "ui/WNMainQueueBridge.h"
#include "ui/WNUiFonts.h"
#include "ui/browser/WNBrowser.h"
#include "ui/browser/WNBrowserViewController.h"
#include "ui/controls/WNImageAndTextDelegate.h"
#include "ui/controls/WNPopupButton.h"
#include "ui/controls/WNProgressSlider.h"
#include "ui/controls/WNShadowLabel.h"
#include "ui/controls/WNSpinner.h"
#include "ui/controls/WNSubviewShadowView.h"
#include "ui/controls/WNTableHeaderView.h"
#include "ui/controls/WNVolumeSlider.h"
#include "ui/cover/WNArtworkController.h"
#include "ui/cover/WNCoverImageCache.h"
#include "ui/cover/WNCoverImageViewController.h"
#include "ui/panels/KRCreditsPanelController.h"
#include "ui/panels/KRUpdateAlertController.h"
#include "ui/panels/KRUpdateStatusController.h"
#include "ui/panels/WNAboutPanel.h"
#include "ui/panels/WNPreferencesWindowController.h"
#include "ui/songlist/WNListViewController.h"
#include "ui/songlist/WNTableView.h"
#include "ui/views/WNCollectionViews.h"
#include "ui/window/WNBandView.h"
#include "ui/window/WNTransportView.h"
#include "ui/window/WNWindow.h"

namespace {

// Puts the program's real widgets into chosen states and saves each as a PNG; main() picks one of
// four modes from the first argument. The made-up modes build windows from sample data and draw
// them with save(), while the library mode starts the whole program, waits for its import and
// walks through its views. Helpers report failure as a bool, the render functions add these up,
// and the sum ends as the exit status. Menus are windows of their own, so they are taken with
// grabScreen() and not with save(). Preferences have to be redirected before a mode touches them,
// which main() does.
void settle() {
    for (int i = 0; i < 20; ++i) QApplication::processEvents();
}

bool save(QWidget* widget, const QString& dir, const QString& name) {
    settle();
    QString path = QDir(dir).filePath(name);
    bool ok = widget->grab().save(path, "PNG");
    std::printf("%s %s\n", ok ? "wrote" : "could not write", path.toUtf8().constData());
    return ok;
}

// One titled row of the gallery.
QWidget* row(QWidget* parent, const QString& title, QWidget* content, int height) {
    auto* box = new QWidget(parent);
    auto* label = new QLabel(title, box);
    // Keeps "&" and "<b>" in a title from being read as markup.
    label->setTextFormat(Qt::PlainText);
    label->setGeometry(8, 0, 180, height);
    content->setParent(box);
    content->setGeometry(190, 0, 360, height);
    box->setFixedHeight(height);
    return box;
}

QWidget* sliderRow(QWidget* parent, const QString& title, bool progress, double value,
                   bool enabled) {
    // Both kinds are handled through the volume slider's type, so one function serves the two sets
    // of rows.
    WNVolumeSlider* slider = progress ? new WNProgressSlider : new WNVolumeSlider;
    slider->setRange(0, 1);
    slider->setValue(value);
    slider->setEnabled(enabled);
    // The sliders sit on the window's tiled background, so their transparent edges are seen as in
    // the real window.
    auto* band = new WNBandView;
    band->setTileImages("window-BG.png", "window-BG.png");
    slider->setParent(band);
    slider->setGeometry(10, 4, 200, 17);
    return row(parent, title, band, 25);
}

// Returns a page without a parent, which the caller has to delete. Its rows are stacked by a
// vertical layout, each built as a band or table and wrapped by row().
QWidget* gallery() {
    auto* page = new QWidget;
    page->setObjectName("gallery");
    page->setAutoFillBackground(true);
    auto* layout = new QVBoxLayout(page);
    layout->setSpacing(6);
    for (double value : {0.0, 0.5, 1.0}) {
        layout->addWidget(sliderRow(page, QString("volume %1").arg(value), false, value, true));
    }
    layout->addWidget(sliderRow(page, "volume 0.5 disabled", false, 0.5, false));
    for (double value : {0.0, 0.5, 1.0}) {
        layout->addWidget(sliderRow(page, QString("progress %1").arg(value), true, value, true));
    }
    layout->addWidget(sliderRow(page, "progress disabled", true, 0.0, false));

    auto popupRow = [&](const QString& title, const QStringList& items, int current, int width) {
        auto* band = new WNBandView;
        band->setTileImages("window-BG.png", "window-BG.png");
        auto* popup = new WNPopupButton(band);
        // The heading takes index 0, so a current index of 0 shows the heading and 1 shows the
        // first real item.
        popup->addDisabledItem("Speakers:");
        for (const QString& item : items) popup->addItem(item);
        popup->setCurrentIndex(current);
        popup->setGeometry(10, 3, width, 20);
        layout->addWidget(row(page, title, band, 26));
    };
    popupRow("pop-up, heading", {}, 0, 170);
    popupRow("pop-up, \"&\" in a name", {"Tom & Jerry's Office (2)"}, 1, 170);
    popupRow("pop-up, long name, narrow", {"A very long library name from a peer on the network"},
             1, 120);

    auto* shadowBand = new WNBandView;
    shadowBand->setTileImages("window-BG.png", "window-BG.png");
    auto* shadowView = new WNSubviewShadowView(shadowBand);
    shadowView->setGeometry(0, 0, 360, 40);
    auto* a = new QWidget(shadowView);
    a->setAutoFillBackground(true);
    a->setGeometry(20, 8, 120, 22);
    auto* b = new QWidget(shadowView);
    b->setAutoFillBackground(true);
    b->setGeometry(180, 8, 120, 22);
    layout->addWidget(row(page, "subview shadows", shadowBand, 40));

    auto* labels = new WNBandView;
    labels->setTileImages("window-BG.png", "window-BG.png");
    auto* title = new WNShadowLabel(labels);
    title->setPixelSize(13, true);
    title->setText("<b>Not bold</b> & a title far too long to fit into this label");
    title->setGeometry(10, 2, 340, 18);
    auto* time = new WNShadowLabel(labels);
    // Cuts the text at its start, so the end stays readable; the title above is left to its
    // default way of shortening.
    time->setElideMode(Qt::ElideLeft);
    time->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    time->setText("Office (2) — 0:05 / 3:20 from the start of a long text");
    time->setGeometry(10, 22, 340, 16);
    layout->addWidget(row(page, "shadow labels", labels, 40));

    // Builds the same table twice, differing only in the application state given to the header and
    // in the height.
    auto tableRow = [&](const QString& title, bool active, int height) {
        auto* table = new QTableView;
        auto* model = new QStandardItemModel(4, 3, table);
        model->setHorizontalHeaderLabels({"Title", "Artist", "Album"});
        // The rows include markup, "&" and characters outside ASCII, which would expose wrong
        // escaping or decoding.
        const char* rows[4][3] = {{"Dancing Queen", "ABBA", "Arrival"},
                                  {"Tom & Jerry <b>Live</b>", "Simon & Garfunkel", "Old Friends"},
                                  {"Bohemian Rhapsody", "Queen", "A Night at the Opera"},
                                  {"Ünïcödé ✔ ✘ …", "Björk", "Homogenic"}};
        for (int r = 0; r < 4; ++r) {
            for (int c = 0; c < 3; ++c)
                model->setItem(r, c, new QStandardItem(QString::fromUtf8(rows[r][c])));
        }
        // This one cell carries its own picture, while the delegate below is given an image for
        // the column, so both sources are seen side by side.
        model->item(2, 0)->setData(WNImages::named("currentlyPlaying_19x19.png"),
                                   Qt::DecorationRole);
        table->setModel(model);
        auto* delegate = new WNImageAndTextDelegate(table);
        delegate->setImage(WNImages::named("Clear_16x16.png"));
        table->setItemDelegateForColumn(0, delegate);
        WNTableHeaderView* header = WNTableHeaderView::installOn(table);
        // Called directly because the application has just one real state at a time, and the
        // gallery shows active and inactive headers in one picture.
        header->applicationStateDidChange(active ? Qt::ApplicationActive : Qt::ApplicationInactive);
        table->setSortingEnabled(true);
        // Ascending by artist gives ABBA, Björk, Queen, Simon & Garfunkel.
        table->sortByColumn(1, Qt::AscendingOrder);
        table->setColumnWidth(0, 150);
        table->setColumnWidth(1, 110);
        table->verticalHeader()->hide();
        table->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
        table->setFont(WNUiFonts::font(11));
        table->verticalHeader()->setDefaultSectionSize(20);
        // Selects by position after the sort; position 1 is the second line, Björk, and not the
        // second row of the data above. Selecting before the sort would mark a different song.
        table->selectRow(1);
        layout->addWidget(row(page, title, table, height));
    };
    tableRow("header sorted by artist,\nactive; image-and-text\ncells, row 2 selected", true, 120);
    tableRow("the same, application\nnot active", false, 60);

    auto* gradients = new QWidget;
    gradients->setAttribute(Qt::WA_OpaquePaintEvent);
    struct Named {
        const char* name;
        QGradientStops stops;
    };
    // The order here is the order of the strips from left to right, and the tool tip below lists
    // them in the same order, so a new entry belongs in both.
    static const std::vector<Named> presets = {
        {"toolbar", QXGradientPresets::krToolbarGradient()},
        {"item view 100", QXGradientPresets::mzItemViewGradientWithHeight(100)},
        {"source list", QXGradientPresets::mzSourceListSelectedGradient()},
        {"detail selected", QXGradientPresets::mzDetailViewSelectedGradient()},
        {"detail non-responder", QXGradientPresets::mzDetailViewSelectedNonResponderGradient()},
        {"detail unselected", QXGradientPresets::mzDetailViewUnselectedGradient()},
        {"inner", QXGradientPresets::mzDetailViewUnselectedInnerGradient()},
        {"alternate inner", QXGradientPresets::mzDetailViewAlternateUnselectedInnerGradient()},
        {"red aqua", QXGradientPresets::redAquaSelectedGradient()},
        {"header normal", QXGradientPresets::headerNormalGradient()},
        {"header graphite", QXGradientPresets::headerSelectedGradient(true)},
        {"header blue", QXGradientPresets::headerSelectedGradient(false)},
    };
    auto* strip = new QLabel;
    QImage image(360, 60, QImage::Format_RGB32);
    image.fill(Qt::white);
    {
        // The inner block ends the painter before the image is turned into a pixmap.
        QPainter p(&image);
        // Twelve presets share 360 pixels, so each gets 30, of which 28 are filled and 2 stay
        // white as a gap.
        double w = 360.0 / presets.size();
        for (size_t i = 0; i < presets.size(); ++i) {
            QRectF r(i * w, 0, w - 2, 60);
            // Runs from the top left to the bottom left corner, so the colours change only
            // downwards.
            QLinearGradient g(r.topLeft(), r.bottomLeft());
            g.setStops(presets[i].stops);
            p.fillRect(r, g);
        }
    }
    strip->setPixmap(QPixmap::fromImage(image));
    strip->setToolTip(
        "toolbar, item view, source list, detail x5, red aqua, header normal, graphite, blue");
    layout->addWidget(row(page,
                          "gradients (top to bottom):\ntoolbar, item view, source,\n"
                          "detail x5, red aqua, header x3",
                          strip, 60));

    auto* spinBand = new WNBandView;
    spinBand->setGradient(QXGradientPresets::mzItemViewGradientWithHeight(40));
    auto* spinner = new WNSpinner(spinBand);
    spinner->setGeometry(10, 4, 32, 32);
    // The saved picture holds whichever step the animation has reached by then.
    spinner->startAnimation();
    layout->addWidget(row(page, "spinner", spinBand, 40));
    // A row needs 190 + 360 = 550, which leaves 20 of the width for the layout's margins; the
    // height is what the rows ask for.
    page->resize(570, page->sizeHint().height());
    return page;
}

// The panels with data that shows clipping and lost "&": the preferences,
// the credits and about panels, the update alert and the progress panel.
int renderPanels(const QString& dir) {
    int failures = 0;
    auto& prefs = platform::Preferences::standard();
    // Filled in before the preferences window is built, so the values are there when it reads
    // them.
    prefs.set("sharingFolderPath", "/srv/media/Rock & Roll");
    prefs.set("shouldRestrictSharing", true);
    prefs.set("shouldExcludePaths", true);
    prefs.set("excludePaths", std::vector<std::string>{"/srv/media/Rock & Roll/Demos & Outtakes",
                                                       "/srv/media/Rock & Roll/Podcasts"});
    prefs.set("libraryName", "Tom & Jerry's <b>Music</b>");
    prefs.set("isAvailableAsSpeaker", true);
    prefs.set("shouldCheckForUpdates", true);
    WNPreferencesWindowController preferences;
    preferences.show();
    // Takes the size the content asks for, so clipped text in the picture points to a wrong size
    // hint.
    preferences.resize(preferences.sizeHint());
    failures += !save(&preferences, dir, "preferences.png");

    auto* credits = KRCreditsPanelController::creditsPanelControllerForPath(
        QString::fromStdString(platform::resourcePath("CodeCredits.html")));
    credits->show();
    failures += !save(credits, dir, "credits.png");
    // This panel comes as a pointer and is only hidden here; the other panels are locals that go
    // away at the end of the function.
    credits->hide();

    WNAboutPanel about(WNAboutPanel::creditsHtmlFromFile(
        QString::fromStdString(platform::resourcePath("Credits.html"))));
    about.show();
    failures += !save(&about, dir, "about.png");

    auto release = std::make_shared<KRRelease>();
    release->title = "Wavenest 0.2.0 (2)";
    // The notes mix named and numeric entities, a list and a link, so a viewer can see whether
    // each is turned into proper text.
    release->releaseNotes =
        "<h3>What&rsquo;s new</h3><ul><li>Search &amp; play from the song list</li>"
        "<li>Speakers come back after a restart</li><li>Faster covers &#8212; see "
        "<a href=\"https://wavenest.invalid/notes\">the notes</a></li></ul>";
    release->updateConditions = "<p><i>Needs Debian 12 or later.</i></p>";
    KRUpdateAlertController alert(release, nullptr);
    alert.show();
    failures += !save(&alert, dir, "update-alert.png");

    KRUpdateStatusController progress;
    progress.show();
    // The third argument is the full amount: 2.5e6 of 5e6 is the half that the text "50.00 %"
    // speaks of. The text is passed in ready-made, so the two have to be kept in step by hand.
    progress.beginActionWithTitle("Downloading update...", 5e6, "50.00 % downloaded.");
    progress.setProgressValue(2.5e6);
    progress.setButtonTitle(
        "Cancel", [] {}, false);
    failures += !save(&progress, dir, "update-progress.png");
    // A full amount of 0 stands for an unknown length, shown in a picture of its own.
    progress.beginActionWithTitle("Mounting update...", 0, "");
    failures += !save(&progress, dir, "update-progress-unknown.png");
    return failures;
}

// The window with a speaker playing: the pop-up with the speaker chosen,
// the song's texts, the sliders, the pause and shuffle images; full and mini.
int renderTransport(const QString& dir) {
    WNWindow window;
    window.setGeometry(40, 40, 960, 640);
    window.setStatusLine("1,234 songs from 56 artists");
    WNTransportView view(window);
    // Index 2 is "me@studio", since the heading counts as entry 0.
    view.speakerMenuDidChange({"Speakers:", "Kitchen", "me@studio"}, 2, true);
    WNTransportViewState state;
    state.volume = 0.7f;
    // The fractions are there on purpose: 65.9 s goes with "1:05" and 200.5 s with "3:20", whole
    // seconds cut and not rounded. The text is set separately in timeInfo and has to be matched by
    // hand.
    state.duration = 200.5f;
    state.position = 65.9f;
    state.positionSliderEnabled = true;
    state.playButton = WNTransportViewState::PlayButton::pause;
    state.playButtonEnabled = true;
    state.previousButtonEnabled = true;
    state.nextButtonEnabled = true;
    state.shuffleActive = true;
    state.title = "A440 (Concert Pitch) and a Title Far Too Long for the Band of the Window";
    state.artistAndAlbum = "Tone Artist - Tone Album";
    state.timeInfo = "1:05 / 3:20";
    view.transportDidChange(state);
    window.show();
    int failures = !save(&window, dir, "transport-playing.png");
    // The first zoom goes to the mini window and the second brings the full one back.
    window.windowDelegate().zoom();
    failures += !save(&window, dir, "transport-playing-mini.png");
    window.windowDelegate().zoom();
    return failures;
}

// Makes all pictures of the --out mode and returns an exit status. A picture that fails is counted
// and the rest are still made; only a folder that cannot be created stops it at once.
int renderAll(const QString& dir) {
    if (!QDir().mkpath(dir)) return 1;
    int failures = 0;
    WNWindow window;
    window.setGeometry(40, 40, 960, 640);
    window.setupControlServicesPopup();
    window.showStartPage();
    window.setStatusLine("1,234 songs from 56 artists");
    // The now-playing cover: the default one, then a cover the cache holds.
    WNCoverImageCache& covers = WNCoverImageCache::sharedWNCoverImageCache();
    WNArtworkController artwork(covers);
    artwork.setImageView(window.artworkView());
    window.show();
    // Taken before the cache gets the sample cover, so this picture shows the default one.
    failures += !save(&window, dir, "window-full.png");
    window.windowDelegate().zoom();
    QImage picture(300, 300, QImage::Format_RGB32);
    QPainter painter(&picture);
    painter.fillRect(picture.rect(), QColor(200, 60, 40));
    painter.fillRect(QRect(60, 60, 180, 180), QColor(240, 190, 60));
    // Ends the painting before the image is read for scaling.
    painter.end();
    QByteArray jpeg;
    QBuffer buffer(&jpeg);
    buffer.open(QIODevice::WriteOnly);
    // The same size and flag go to both calls, so the cover is stored under the size it was made
    // for.
    covers.artworkFromImage(picture, window.artworkView()->size(), true).save(&buffer, "JPEG");
    covers.storeImageData(jpeg, "Gallery Band", "Colours", window.artworkView()->size(), true);
    // Artist and album have to match the names stored above exactly, or the lookup would not find
    // this cover.
    artwork.updateState({{"state", "play"},
                         {"artist", "Gallery Band"},
                         {"album", "Colours"},
                         {"serviceID", "GALLERY"}});
    failures += !save(&window, dir, "window-mini.png");
    window.windowDelegate().zoom();
    // A second full picture after the mini one lets a person compare it with the first and see
    // whether the layout came back.
    failures += !save(&window, dir, "window-full-again.png");
    failures += renderTransport(dir);
    QWidget* page = gallery();
    page->show();
    failures += !save(page, dir, "controls.png");
    // The page has no parent that would delete it.
    delete page;
    failures += GridGallery::render(dir);
    failures += renderPanels(dir);
    // Reduced to 0 or 1, because a process status keeps only 8 bits and a raw count could wrap
    // round to 0.
    return failures ? 1 : 0;
}

// Runs the loop until the condition holds or `limitMs` passes.
bool runUntil(const std::function<bool()>& condition, int limitMs) {
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        if (timer.elapsed() > limitMs) return false;
        QApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

// Takes everything on the primary screen, including an open menu, which drawing the main window
// alone would leave out. Without a screen it returns false.
bool grabScreen(const QString& dir, const QString& name) {
    settle();
    QString path = QDir(dir).filePath(name);
    QScreen* screen = QGuiApplication::primaryScreen();
    bool ok = screen && screen->grabWindow(0).save(path, "PNG");
    std::printf("%s %s\n", ok ? "wrote" : "could not write", path.toUtf8().constData());
    return ok;
}

// The real start-up over the music of $HOME; the views are shown as the
// window shows them once the own speaker is found.
int renderLibraryViews(const QString& dir) {
    if (!QDir().mkpath(dir)) return 1;
    // Installed before the launcher starts, so that work sent to the main queue during start-up is
    // run by Qt's loop.
    WNMainQueueBridge::install();
    WNGuiLauncher launcher([](const std::string& reason) {
        std::fprintf(stderr, "start-up failed: %s\n", reason.c_str());
    });
    if (!launcher.start(nullptr)) return 1;
    WNWindow* window = launcher.window();
    window->setGeometry(0, 0, 1000, 660);
    // The import goes on after start() has returned, so up to 30 s are allowed for the first songs
    // to appear.
    if (!runUntil([&] { return launcher.delegate()->hasSongs(); }, 30000)) {
        std::fprintf(stderr, "no songs were imported\n");
        return 1;
    }
    runUntil([] { return false; }, 1500);  // the last import pass settles
    std::printf("library: %s\n", launcher.delegate()->bottomBarStatusString().c_str());
    WNCollectionViews& views = *launcher.collectionViews();
    // A song made up only to name what the browser should select; it is matched by these texts, so
    // the music in $HOME needs to contain it.
    auto selection = Song::song();
    selection->setArtist("Queen");
    selection->setAlbum("A Night at the Opera");
    selection->setTitle("Love of My Life");
    views.viewModes().switchToViewModeWithTag(kWNBrowserViewMode, true, selection);
    int failures = !save(window, dir, "browser.png");
    // A right click on the selected artist: the song selection goes, the
    // menu names the artist.
    auto rightClick = [](QWidget* widget, QPoint at) {
        // Sent and not posted, so the widget has handled the click when this returns and the menu
        // can be photographed next. The global position tells the menu where to open.
        QContextMenuEvent event(QContextMenuEvent::Mouse, at, widget->mapToGlobal(at));
        QApplication::sendEvent(widget, &event);
    };
    {
        WNBrowserColumn* artists = views.browser().column(0);
        // With no artist selected the click is left out, and the picture is still taken but shows
        // no menu.
        QModelIndexList selected = artists->selectionModel()->selectedRows();
        if (!selected.isEmpty())
            rightClick(artists->viewport(), artists->visualRect(selected.first()).center());
        failures += !grabScreen(dir, "browser-menu.png");
        // Closed again so that it neither covers the next picture nor keeps the input for itself.
        views.contextMenu().menu()->hide();
    }

    // The cover grid with the browser's artist selected, then that artist's
    // albums; covers that arrive within a few seconds are shown.
    views.viewModes().switchViewMode(kWNCoverGridViewMode);
    WNCoverImageViewController& grid = *views.coverGridController();
    // Polls the number of cached covers every 500 ms and stops once it is unchanged over a round,
    // but not before the fourth. That makes at least 2 s, so a slow first cover is not missed, and
    // at most 8 rounds or 4 s while covers keep arriving.
    auto coversSettle = [] {
        auto& cache = WNCoverImageCache::sharedWNCoverImageCache();
        size_t count = cache.coverCount();
        for (int i = 0; i < 8; ++i) {
            runUntil([] { return false; }, 500);
            if (cache.coverCount() == count && i >= 3) break;
            count = cache.coverCount();
        }
        std::printf("covers held: %zu\n", count);
    };
    coversSettle();
    failures += !save(window, dir, "covergrid.png");
    // Calls the handler of a double click directly with the present selection, which opens the
    // selected artist's albums.
    grid.imageViewDidDoubleClickObjects(grid.imageView(), grid.selectedObjects());
    coversSettle();
    failures += !save(window, dir, "covergrid-albums.png");
    // Leads from the albums back to the artists, to be compared with the first grid picture.
    grid.backButtonAction();
    failures += !save(window, dir, "covergrid-back.png");
    // A right click on another artist's cover selects it and opens its menu.
    {
        KRImageView& view = grid.imageView();
        // Picks a row other than the selected one: 1 if row 0 is selected, otherwise 0. An empty
        // selection gives a default index with row -1, so row 0 is taken. The library needs at
        // least two artists for this.
        int row = grid.selectedObjects().value(0).row() == 0 ? 1 : 0;
        QPoint centre = view.rectForImageObjectWithIndex(row).center().toPoint();
        QPointF global = view.mapToGlobal(QPointF(centre));
        // Press, context menu event and release are sent one after the other, so the view gets
        // both the press that selects and the event that opens the menu. The button state is the
        // right button at the press and none at the release.
        QMouseEvent press(QEvent::MouseButtonPress, QPointF(centre), global, Qt::RightButton,
                          Qt::RightButton, Qt::NoModifier);
        QApplication::sendEvent(&view, &press);
        rightClick(&view, centre);
        QMouseEvent release(QEvent::MouseButtonRelease, QPointF(centre), global, Qt::RightButton,
                            Qt::NoButton, Qt::NoModifier);
        QApplication::sendEvent(&view, &release);
        failures += !grabScreen(dir, "covergrid-menu.png");
        views.contextMenu().menu()->hide();
    }

    // The text is set first and the search action then called by hand, as no key is typed here.
    window->searchField()->setText("queen");
    views.viewModes().searchFieldAction();
    // The result of the wait is not checked: if nothing is found within 10 s, the picture is taken
    // anyway and shows an empty list.
    runUntil([&] { return views.songTable().model()->rowCount() > 0; }, 10000);
    // The names are given in lower case here, unlike those set on the song for the browser.
    views.listController().selectArtist("queen", "a night at the opera", "bohemian rhapsody");
    failures += !save(window, dir, "songlist.png");

    // Every song, a song with "&" in its names selected and its menu open.
    window->searchField()->clear();
    views.viewModes().searchFieldAction();
    // Rows of the search before may still be in the table, so the wait asks for more than 6 and
    // not just for any.
    runUntil([&] { return views.songTable().model()->rowCount() > 6; }, 10000);
    views.listController().selectArtist("simon & garfunkel", "bridge over troubled water",
                                        "the boxer");
    WNTableView& table = views.songTable();
    int row = views.listController().selectedRow();
    // A negative row is raised to 0, so the menu still opens over the first line when the song was
    // not found.
    QRect cell = table.visualRect(table.model()->index(std::max(0, row), 1));
    // popup() returns at once, unlike exec(), so the screen can be taken while the menu is open.
    views.contextMenu().menu()->popup(table.viewport()->mapToGlobal(cell.center()));
    failures += !grabScreen(dir, "songlist-menu.png");
    views.contextMenu().menu()->hide();
    // Taken out while the application object still exists.
    WNMainQueueBridge::remove();
    // std::_Exit() does not write out buffered output, so the lines printed above could be lost
    // without this.
    std::fflush(stdout);
    // The delegate lives as long as the process, as in the program.
    std::_Exit(failures ? 1 : 0);
}

}  // namespace

// Takes exactly one mode and one target. The status is 0 for success, 1 for a failed picture or
// start, and 2 for a wrong call.
int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr,
                     "usage: wn_ui_gallery --out DIR | --library-views DIR | --grab-screen FILE | "
                     "--write-images DIR\n");
        return 2;
    }
    // Fonts, pixmaps and screens need the application object, so it comes before any mode.
    QApplication app(argc, argv);
    // One font with a size in pixels for all modes, so texts take the same room whatever the
    // desktop's own font setting is.
    QFont font("DejaVu Sans");
    font.setPixelSize(12);
    QApplication::setFont(font);
    QString target = QString::fromLocal8Bit(argv[2]);
    if (std::strcmp(argv[1], "--write-images") == 0) return WNImageArt::writeAll(target) ? 0 : 1;
    if (std::strcmp(argv[1], "--grab-screen") == 0) {
        // Window 0 means the whole screen. The format is given as PNG, so the target's name needs
        // no particular ending.
        QScreen* screen = QGuiApplication::primaryScreen();
        return screen && screen->grabWindow(0).save(target, "PNG") ? 0 : 1;
    }
    if (std::strcmp(argv[1], "--library-views") == 0) {
        QTemporaryDir config;
        // Has to come before the first use of Preferences below, so that the setting lands in the
        // temporary folder.
        qputenv("XDG_CONFIG_HOME", config.path().toUtf8());
        // Answered before: the updater's launch question would hold the views.
        platform::Preferences::standard().set("shouldCheckForUpdates", false);
        return renderLibraryViews(target);
    }
    if (std::strcmp(argv[1], "--out") == 0) {
        // The zooms store frames: in a private preferences file, never the
        // user's.
        QTemporaryDir config;
        // The folder belongs to this block and is removed when renderAll() has returned, so it
        // lasts as long as the windows that write to it.
        qputenv("XDG_CONFIG_HOME", config.path().toUtf8());
        return renderAll(target);
    }
    // Reached for an unknown mode, which gets the same status as a wrong number of arguments.
    return 2;
}
