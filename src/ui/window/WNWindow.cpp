/*
 * Creates the main window's widgets once, places them by hand and turns the space bar into a
 * notification. The constructor makes the delegate first, then the content widget with its bands,
 * page stack and menus, and installs the event filter last. From then on a resize of the content
 * widget goes through eventFilter() to the delegate, while layoutForMode() sets the geometry of
 * the parts for the full or the mini window. Controls that need a speaker start disabled, and
 * other code reaches them through the accessors.
 */
#include "ui/window/WNWindow.h"

#include <QEvent>
#include <QLineEdit>
#include <QMenuBar>
#include <QShortcut>
#include <QStackedWidget>
#include <QToolButton>

#include "app/WNNotifications.h"
#include "platform/NotificationCenter.h"
#include "ui/QXGradientPresets.h"
#include "ui/WNImages.h"
#include "ui/WNTr.h"
#include "ui/WNUiFonts.h"
#include "ui/controls/WNImageButton.h"
#include "ui/controls/WNPopupButton.h"
#include "ui/controls/WNProgressSlider.h"
#include "ui/controls/WNShadowLabel.h"
#include "ui/controls/WNSpinner.h"
#include "ui/controls/WNSubviewShadowView.h"
#include "ui/controls/WNVolumeSlider.h"
#include "ui/cover/WNArtworkView.h"
#include "ui/window/WNBandView.h"

WNWindow::WNWindow(QWidget* parent) : QMainWindow(parent) {
    setObjectName("mainWindow");
    setWindowTitle("Wavenest");
    setWindowIcon(QIcon(WNImages::named("AppIcon.png")));
    // The event filter and defaultFullFrame() below dereference the delegate, so it has to exist
    // before either is used.
    delegate_ = std::make_unique<WNMainWindowDelegate>(*this);
    content_ = new QWidget(this);
    content_->setObjectName("contentView");
    setCentralWidget(content_);
    buildTopBand();
    buildStack();
    buildBottomBar();
    buildMenus();
    // Installed only after every part is built: the layout code uses topBand_, stack_ and
    // bottomBar_ without null checks.
    content_->installEventFilter(this);
    // The window starts with the focus on itself, not in the search field,
    // so the space bar plays at once; a click on the background returns it.
    content_->setFocusPolicy(Qt::ClickFocus);
    content_->setFocus();

    // Views, lists and buttons take Space for themselves; a window shortcut
    // sees it first everywhere but in text fields, which type it.
    auto* space = new QShortcut(QKeySequence(Qt::Key_Space), this);
    space->setContext(Qt::WindowShortcut);
    connect(space, &QShortcut::activated, this, &WNWindow::spaceBarHit);

    // The menu bar takes its height from the window, not from the content widget, so it is added
    // to the band's height.
    setMinimumSize(WNMainWindowDelegate::kMiniWidth,
                   WNMainWindowDelegate::kMiniBandHeight + menuBarHeight());
    resize(delegate_->defaultFullFrame().size());
}

WNWindow::~WNWindow() = default;

void WNWindow::buildTopBand() {
    auto* band = new WNBandView(content_);
    band->setObjectName("topBand");
    band->setTileImages("window-BG.png", "window-BG_inactive.png");
    topBand_ = band;

    auto button = [this](const char* name, const QString& image) {
        auto* b = new WNImageButton(topBand_);
        b->setObjectName(name);
        // "Next" gives Next.png and Next-pressed.png.
        b->setImages(image + ".png", image + "-pressed.png");
        return b;
    };
    previous_ = button("previousButton", "Previous");
    playPause_ = button("playPauseButton", "Play");
    next_ = button("nextButton", "Next");
    // The transport has nothing to drive until a speaker is chosen.
    for (auto* b : {previous_, playPause_, next_}) b->setEnabled(false);
    // The shuffle mode shows in its image only (no pressed look of its own).
    shuffle_ = button("shuffleModeButton", "shuffle-disabled");
    // Replaces the pair the helper has just set, whose second name would be
    // shuffle-disabled-pressed.png.
    shuffle_->setImages("shuffle-disabled.png", "shuffle-disabled.png");

    auto label = [this](const char* name, int pixels, bool bold, Qt::Alignment alignment) {
        auto* l = new WNShadowLabel(topBand_);
        l->setObjectName(name);
        l->setPixelSize(pixels, bold);
        l->setAlignment(alignment | Qt::AlignVCenter);
        return l;
    };
    artwork_ = new WNArtworkView(topBand_);
    // The song's title and "artist - album" are cut at their end, the
    // position text at its start (its end, the duration, matters most).
    title_ = label("titleLabel", 13, true, Qt::AlignLeft);
    artistAndAlbum_ = label("artistAndAlbumLabel", 11, false, Qt::AlignLeft);
    timeInfo_ = label("timeInfoLabel", 9, false, Qt::AlignRight);
    timeInfo_->setElideMode(Qt::ElideLeft);

    // The sliders and the pop-up cast a soft shadow on the band.
    auto* shadowed = new WNSubviewShadowView(topBand_);
    shadowed->setObjectName("controlShadowView");
    progress_ = new WNProgressSlider(topBand_);
    progress_->setObjectName("progressSlider");
    progress_->setRange(0, 0);
    progress_->setEnabled(false);
    // The volume slider and the pop-up are children of the shadow view, so layoutTopBand() places
    // them relative to that row, not to the band.
    volume_ = new WNVolumeSlider(shadowed);
    volume_->setObjectName("volumeSlider");
    volume_->setRange(0, 1);
    // Only a resting position in the middle of the range; the slider is disabled at this point.
    volume_->setValue(0.5);
    volume_->setEnabled(false);
    popup_ = new WNPopupButton(shadowed);
    popup_->setObjectName("controlServicesPopup");
    setupControlServicesPopup();
    // Above the shadow row, which spans the band's width.
    shuffle_->raise();

    // Both arrays follow the order of the Page enum: index 1 is ColumnView.png, browserButton and
    // kBrowserPage. Reordering one of them alone would break viewModeButton().
    const char* modes[] = {"IconView", "ColumnView", "TableView"};
    const char* names[] = {"coverGridButton", "browserButton", "songListButton"};
    for (int i = 0; i < 3; ++i) {
        modeButtons_[i] = new WNImageButton(topBand_);
        modeButtons_[i]->setObjectName(names[i]);
        modeButtons_[i]->setImages(QString(modes[i]) + ".png", QString(modes[i]) + "-selected.png");
        modeButtons_[i]->setCheckable(true);
        // Exclusive among siblings with the same parent: checking one mode button unchecks the
        // other two.
        modeButtons_[i]->setAutoExclusive(true);
    }
    // The stack is not built yet, so this marks the button and selects no page.
    modeButtons_[1]->setChecked(true);
    search_ = new QLineEdit(topBand_);
    search_->setObjectName("searchField");
    search_->setClearButtonEnabled(true);
    search_->setPlaceholderText(WNTr("Search"));
    search_->setFont(WNUiFonts::font(12));
}

void WNWindow::buildStack() {
    stack_ = new QStackedWidget(content_);
    stack_->setObjectName("tabView");
    // The order of adding fixes the page indexes: these three become 0 to 2, and the start page,
    // added last, becomes kStartPage (3).
    const char* names[] = {"coverGridPage", "browserPage", "songListPage"};
    for (const char* name : names) {
        auto* page = new WNBandView;
        page->setObjectName(name);
        page->setGradient(QXGradientPresets::mzDetailViewUnselectedInnerGradient());
        // The page is made without a parent; the stack takes ownership here.
        stack_->addWidget(page);
    }
    auto* start = new WNBandView;
    start->setObjectName("startPage");
    spinner_ = new WNSpinner(start);
    spinner_->setObjectName("startPageSpinner");
    spinner_->resize(32, 32);
    // The start page changes size with the stack, so it is watched on its own to keep the spinner
    // centred.
    start->installEventFilter(this);
    stack_->addWidget(start);
}

void WNWindow::buildBottomBar() {
    auto* bar = new WNBandView(content_);
    bar->setObjectName("bottomToolBarView");
    bar->setGradient(QXGradientPresets::krToolbarGradient());
    bottomBar_ = bar;
    status_ = new WNShadowLabel(bar);
    status_->setObjectName("bottomBarInfo");
    status_->setTextColour(Qt::black);
    status_->setShadowColour(QColor(255, 255, 255, 200));
    status_->setAlignment(Qt::AlignCenter);
    status_->setPixelSize(11);
    // The cover grid's back control and the artist whose albums it shows;
    // shown only while the grid is the view.
    back_ = new QToolButton(bar);
    back_->setObjectName("backButton");
    back_->setArrowType(Qt::LeftArrow);
    back_->setAutoRaise(true);
    // A click on it leaves the keyboard focus where it was.
    back_->setFocusPolicy(Qt::NoFocus);
    back_->setToolTip(WNTr("Back"));
    // Enabled state and visibility are separate: setShowsBackButton() changes only the latter.
    back_->setEnabled(false);
    back_->hide();
    viewedArtist_ = new WNShadowLabel(bar);
    viewedArtist_->setObjectName("viewedArtistInfo");
    viewedArtist_->setPixelSize(11);
    viewedArtist_->setElideMode(Qt::ElideLeft);
    viewedArtist_->setTextColour(palette().color(QPalette::WindowText));
    viewedArtist_->setShadowColour(QColor(210, 210, 210));
    viewedArtist_->hide();
}

void WNWindow::buildMenus() {
    QMenu* window = menuBar()->addMenu(WNTr("Window"));
    zoomAction_ = window->addAction(WNTr("Zoom"));
    zoomAction_->setObjectName("zoomAction");
    zoomAction_->setShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_M));
    connect(zoomAction_, &QAction::triggered, this, [this] { delegate_->zoom(); });
}

int WNWindow::menuBarHeight() const {
    // menuWidget() is used because menuBar() would create a bar where there is none.
    QWidget* bar = menuWidget();
    // isHidden() rather than !isVisible(): the constructor asks before the window is shown, when
    // the bar is not yet visible but already needs its room.
    return bar && !bar->isHidden() ? bar->sizeHint().height() : 0;
}

QSize WNWindow::miniSize() const {
    return {WNMainWindowDelegate::kMiniWidth,
            WNMainWindowDelegate::kMiniBandHeight + menuBarHeight()};
}

QWidget* WNWindow::page(Page index) const { return stack_->widget(index); }

// Nothing here stops the spinner when another page is chosen; whoever leaves the start page calls
// stopStartPageSpinner().
void WNWindow::showStartPage() {
    stack_->setCurrentIndex(kStartPage);
    spinner_->startAnimation();
}

void WNWindow::stopStartPageSpinner() { spinner_->stopAnimation(); }

void WNWindow::setStatusLine(const QString& text) { status_->setText(text); }

void WNWindow::setupControlServicesPopup() {
    // Emptying first keeps repeated calls from stacking up headings and leaves the heading as the
    // first entry, with the speakers after it.
    popup_->clear();
    popup_->addDisabledItem(WNTr("Speakers:"));
}

void WNWindow::layoutForMode(bool mini) {
    const int w = content_->width();
    const int h = content_->height();
    // The band keeps its full height in both modes; the shorter content area of the mini window
    // simply cuts off its lower row.
    topBand_->setGeometry(0, 0, w, WNMainWindowDelegate::kTopBandHeight);
    layoutTopBand(w);
    if (mini) {
        bottomBar_->hide();
        stack_->hide();
        return;
    }
    int bar = WNMainWindowDelegate::kBottomBarHeight;
    int top = WNMainWindowDelegate::kTopBandHeight;
    // A content area lower than both bars together would give a negative height, hence the floor
    // of 0.
    stack_->setGeometry(0, top, w, std::max(0, h - top - bar));
    stack_->show();
    bottomBar_->setGeometry(0, h - bar, w, bar);
    bottomBar_->show();
    // Spans nearly the whole bar so the text is centred on the window. The back button and the
    // artist line overlap it, and stay on top because they were created later.
    status_->setGeometry(8, 0, std::max(0, w - 16), bar);
    back_->setGeometry(6, 2, 24, bar - 4);
    // A quarter of the width, at most 220: 800 gives 200, 1000 gives 220. It starts 4 points after
    // the back button, which ends at 30.
    viewedArtist_->setGeometry(34, 0, std::max(0, std::min(220, w / 4)), bar);
}

void WNWindow::setShowsBackButton(bool show) {
    back_->setVisible(show);
    viewedArtist_->setVisible(show);
}

void WNWindow::layoutTopBand(int w) {
    // Upper 101 points: what the mini window keeps.
    previous_->setGeometry(14, 22, 28, 28);
    playPause_->setGeometry(46, 20, 32, 32);
    next_->setGeometry(82, 22, 28, 28);
    artwork_->setGeometry(124, 10, 64, 64);
    // The cover's right edge (188) plus a gap of 10, so the texts start at 198.
    const int left = 124 + 64 + 10;
    // The rest of the width less a right margin of 14, but at least 60: a width of 600 gives 388,
    // a width of 250 gives 60 instead of 38.
    const int centre = std::max(60, w - left - 14);
    title_->setGeometry(left, 10, centre, 18);
    artistAndAlbum_->setGeometry(left, 30, centre, 16);
    progress_->setGeometry(left, 50, centre, 15);
    timeInfo_->setGeometry(left, 66, centre, 14);
    shuffle_->setGeometry(left, 81, 24, 16);
    auto* shadowed = popup_->parentWidget();
    // This row covers 76 to 100 over the full width, so it also lies over the shuffle button's
    // place; that is why the button is raised above it.
    shadowed->setGeometry(0, 76, w, 24);
    volume_->setGeometry(10, 4, 104, 17);
    popup_->setGeometry(w - 14 - 170, 2, 170, 20);
    // Lower 27 points: view modes and search (hidden in the mini window).
    for (int i = 0; i < 3; ++i) modeButtons_[i]->setGeometry(14 + i * 32, 103, 30, 22);
    // Between 80 and 220: a width of 600 gives 220, and 300 gives 156, which puts the field's left
    // edge at 130, clear of the last mode button's end at 108.
    int searchWidth = std::min(220, std::max(80, w - 130 - 14));
    search_->setGeometry(w - 14 - searchWidth, 104, searchWidth, 20);
}

bool WNWindow::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::Resize) {
        if (watched == content_) {
            // The content widget already has its new size when this event arrives. Watching it
            // instead of the window also catches a change in the menu bar's height.
            delegate_->windowDidResize();
        } else if (auto* start = qobject_cast<QWidget*>(watched);
                   start && start->objectName() == "startPage") {
            QPoint centre = start->rect().center();
            // The spinner's own size is subtracted by halves: on a page 500 wide the centre is
            // 249, so a spinner of 32 starts at 233.
            spinner_->move(centre.x() - spinner_->width() / 2, centre.y() - spinner_->height() / 2);
            // The item-view gradient darkens the last 70 points of the page.
            if (auto* band = qobject_cast<WNBandView*>(start)) {
                // The gradient is made for one height, so it is built again on each resize; the
                // height passed is at least 1.
                band->setGradient(
                    QXGradientPresets::mzItemViewGradientWithHeight(std::max(1, start->height())));
            }
        }
    }
    // The filter only observes: both branches fall through to here, so the watched widget still
    // handles its own resize.
    return QMainWindow::eventFilter(watched, event);
}

void WNWindow::changeEvent(QEvent* event) {
    // The band has separate tile images for the active and the inactive window, so it must be
    // repainted when the activation changes.
    if (event->type() == QEvent::ActivationChange) topBand_->update();
    QMainWindow::changeEvent(event);
}

void WNWindow::spaceBarHit() {
    // The window is the object but not owned by the notification.
    platform::Notification note;
    note.name = kWNSpaceBarHitNotification;
    // The deleter does nothing, so the pointer does not keep the window alive and must not be used
    // after it is gone. It was made from a WNWindow*, so a receiver has to cast it back to exactly
    // that type.
    note.object = std::shared_ptr<void>(static_cast<void*>(this), [](void*) {});
    platform::NotificationCenter::defaultCenter().postNow(note);
}
