/*
 * Ties the window's playback controls and a "Controls" menu to the transport controller and the
 * speaker list. User actions go out through slots that test the core pointers at the time of use,
 * so the controls do nothing until setCore has supplied them. State comes back through
 * speakerMenuDidChange and transportDidChange, which write it into the widgets. The menu items are
 * validated again whenever the core or the transport state changes, and when the menu opens.
 */
#include "ui/window/WNTransportView.h"

#include <QApplication>
#include <QGuiApplication>
#include <QMenu>
#include <QMenuBar>
#include <QMouseEvent>
#include <QSignalBlocker>

#include "app/WNSpeakerList.h"
#include "app/WNTransportController.h"
#include "ui/WNTr.h"
#include "ui/controls/WNImageButton.h"
#include "ui/controls/WNPopupButton.h"
#include "ui/controls/WNProgressSlider.h"
#include "ui/controls/WNShadowLabel.h"
#include "ui/controls/WNVolumeSlider.h"
#include "ui/window/WNWindow.h"

namespace {

// A tool tip that shows `text` as it stands: a library name such as
// "<b>Bob</b>" must not render as markup.
QString plainToolTip(const QString& text) {
    // The paragraph tag makes Qt read the text as rich text, where the escaped characters appear
    // as themselves, and "pre" keeps spaces and line breaks. Empty text stays empty, which means
    // no tool tip at all.
    return text.isEmpty() ? QString()
                          : "<p style='white-space:pre'>" + text.toHtmlEscaped() + "</p>";
}

}  // namespace

WNTransportView::WNTransportView(WNWindow& window, QObject* parent)
    : QObject(parent), window_(window) {
    // Enabled once, here: transportDidChange changes this button's images but not its enabled
    // state.
    window_.shuffleModeButton()->setEnabled(true);
    connect(window_.controlServicesPopup(), qOverload<int>(&QComboBox::activated), this,
            &WNTransportView::speakerChosen);
    // The button calls pause() whichever image it shows; telling play from pause is left to the
    // controller.
    connect(window_.playPauseButton(), &QAbstractButton::clicked, this, [this] {
        if (transport_) transport_->pause();
    });
    connect(window_.nextButton(), &QAbstractButton::clicked, this, [this] {
        if (transport_) transport_->nextSongAction();
    });
    connect(window_.previousButton(), &QAbstractButton::clicked, this, [this] {
        if (transport_) transport_->previousSongAction();
    });
    connect(window_.shuffleModeButton(), &QAbstractButton::clicked, this, [this] {
        if (transport_) transport_->shuffleModeAction();
    });
    WNVolumeSlider* volume = window_.volumeSlider();
    connect(volume, &WNVolumeSlider::action, this, [this, volume] {
        if (transport_) transport_->volumeSliderAction(static_cast<float>(volume->value()));
    });
    WNProgressSlider* position = window_.progressSlider();
    connect(position, &WNVolumeSlider::action, this, [this, position] {
        position->update();
        if (transport_) transport_->durationSliderAction(static_cast<float>(position->value()));
    });
    // A click on the song's texts shows the playing song in the view.
    for (QWidget* text : {static_cast<QWidget*>(window_.titleLabel()),
                          static_cast<QWidget*>(window_.artistAndAlbumLabel())}) {
        // Both labels report their mouse events to eventFilter below, so they need no click signal
        // of their own.
        text->installEventFilter(this);
        text->setCursor(Qt::PointingHandCursor);
    }

    controls_ = new QMenu(WNTr("Controls"), &window_);
    controls_->setObjectName("controlsMenu");
    playPauseItem_ = controls_->addAction(WNTr("Play/Pause"));
    playPauseItem_->setObjectName("playPauseMenuItem");
    nextItem_ = controls_->addAction(WNTr("Next"));
    nextItem_->setObjectName("nextMenuItem");
    nextItem_->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Right));
    previousItem_ = controls_->addAction(WNTr("Previous"));
    previousItem_->setObjectName("previousMenuItem");
    previousItem_->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Left));
    controls_->addSeparator();
    showCurrentSongItem_ = controls_->addAction(WNTr("Show Current Song"));
    showCurrentSongItem_->setObjectName("showCurrentSongMenuItem");
    showCurrentSongItem_->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_L));
    connect(playPauseItem_, &QAction::triggered, this, [this] {
        if (transport_) transport_->pause();
    });
    connect(nextItem_, &QAction::triggered, this, [this] {
        if (transport_) transport_->nextSongAction();
    });
    connect(previousItem_, &QAction::triggered, this, [this] {
        if (transport_) transport_->previousSongAction();
    });
    connect(showCurrentSongItem_, &QAction::triggered, this, &WNTransportView::jumpToPlayedSong);
    connect(controls_, &QMenu::aboutToShow, this, &WNTransportView::validateMenuItems);
    // Before the "Window" menu (the one holding Zoom) when there is one.
    QMenuBar* bar = window_.menuBar();
    // The action's parent is taken to be the menu that holds it. If it is no menu, or that menu is
    // not in this bar, the new menu goes to the end.
    auto* windowMenu = qobject_cast<QMenu*>(window_.zoomAction()->parent());
    if (windowMenu && bar->actions().contains(windowMenu->menuAction())) {
        bar->insertMenu(windowMenu->menuAction(), controls_);
    } else {
        bar->addMenu(controls_);
    }
    validateMenuItems();
}

// The pointers are not owned, so they must be cleared or replaced here before their objects are
// destroyed. Null is allowed for either and makes the controls that depend on it do nothing.
void WNTransportView::setCore(WNSpeakerList* speakers, WNTransportController* transport) {
    speakers_ = speakers;
    transport_ = transport;
    validateMenuItems();
}

void WNTransportView::speakerMenuDidChange(const std::vector<std::string>& titles,
                                           std::optional<size_t> selectedIndex,
                                           bool volumeSliderEnabled) {
    WNPopupButton* popup = window_.controlServicesPopup();
    // A rebuild is not the user's choice: `activated` stays quiet anyway,
    // and the other signals need not announce the interim states.
    QSignalBlocker blocker(popup);
    popup->clear();
    for (size_t i = 0; i < titles.size(); ++i) {
        QString title = QString::fromStdString(titles[i]);
        // Row 0 is a heading that cannot be chosen. It stays in the popup so that rows and indexes
        // in `titles` agree, which lets speakerChosen pass its index on unchanged.
        if (i == 0) {
            popup->addDisabledItem(title);
        } else {
            popup->addItem(title);
        }
    }
    // With three titles, a selected index of 1 or 2 counts as a speaker. No index, 0 or 3 does
    // not: the popup then shows the heading and the volume slider is disabled, whatever
    // volumeSliderEnabled says.
    hasSelectedSpeaker_ = selectedIndex && *selectedIndex > 0 && *selectedIndex < titles.size();
    popup->setCurrentIndex(hasSelectedSpeaker_ ? static_cast<int>(*selectedIndex) : 0);
    popup->update();
    window_.volumeSlider()->setEnabled(hasSelectedSpeaker_ && volumeSliderEnabled);
}

void WNTransportView::transportDidChange(const WNTransportViewState& state) {
    // When this is false, both sliders keep their values, range and enabled state, even if the
    // state carries new numbers.
    if (state.slidersFollow) {
        if (state.volume) window_.volumeSlider()->setValue(*state.volume);
        WNProgressSlider* position = window_.progressSlider();
        // The maximum first, so that the new position is not cut to the old.
        if (state.duration) position->setRange(0, *state.duration);
        // Going from a duration of 180 to 300, a position of 250 fits only after the range has
        // grown.
        if (state.position) position->setValue(*state.position);
        position->setEnabled(state.positionSliderEnabled);
    }
    WNImageButton* play = window_.playPauseButton();
    switch (state.playButton) {
        case WNTransportViewState::PlayButton::play:
            play->setImages("Play.png", "Play-pressed.png");
            break;
        case WNTransportViewState::PlayButton::pause:
            play->setImages("Pause.png", "Pause-pressed.png");
            break;
        case WNTransportViewState::PlayButton::unchanged:
            break;
    }
    // An absent value leaves the button as it is, unlike the previous and next buttons, which are
    // set on each call.
    if (state.playButtonEnabled) play->setEnabled(*state.playButtonEnabled);
    window_.previousButton()->setEnabled(state.previousButtonEnabled);
    window_.nextButton()->setEnabled(state.nextButtonEnabled);
    QString shuffle = state.shuffleActive ? "shuffle-active.png" : "shuffle-disabled.png";
    window_.shuffleModeButton()->setImages(shuffle, shuffle);

    window_.titleLabel()->setText(QString::fromStdString(state.title));
    window_.artistAndAlbumLabel()->setText(QString::fromStdString(state.artistAndAlbum));
    window_.timeInfoLabel()->setText(QString::fromStdString(state.timeInfo));
    // Without origin info the tip is set to empty text, so the one of an earlier song does not
    // linger.
    window_.titleLabel()->setToolTip(
        plainToolTip(QString::fromStdString(state.songOriginInfo.value_or(""))));
    // Needed although opening the menu validates too: shortcuts work while the menu is closed, and
    // Qt ignores the shortcut of a disabled action.
    validateMenuItems();
}

bool WNTransportView::isMouseButtonDownWhileActive() {
    // A button held down while another application is in front does not count.
    return QGuiApplication::mouseButtons() != Qt::NoButton &&
           QGuiApplication::applicationState() == Qt::ApplicationActive;
}

void WNTransportView::validateMenuItems() {
    using Menu = WNTransportController::MenuAction;
    // Without a controller the static overload decides, given a null pointer, so the items have a
    // defined state before setCore.
    auto enabled = [this](Menu action) {
        return transport_ ? transport_->menuItemEnabled(action)
                          : WNTransportController::menuItemEnabled(action, nullptr);
    };
    playPauseItem_->setEnabled(enabled(Menu::pause));
    nextItem_->setEnabled(enabled(Menu::nextSong));
    previousItem_->setEnabled(enabled(Menu::previousSong));
    showCurrentSongItem_->setEnabled(enabled(Menu::other));
}

void WNTransportView::speakerChosen(int index) {
    // A negative index means no row, and the cast below would turn it into a huge position.
    if (!speakers_ || index < 0) return;
    speakers_->selectItemAtIndex(static_cast<size_t>(index));
}

void WNTransportView::jumpToPlayedSong() {
    if (transport_) transport_->jumpToPlayedSongAction();
}

bool WNTransportView::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::MouseButtonRelease) {
        auto* mouse = static_cast<QMouseEvent*>(event);
        auto* widget = qobject_cast<QWidget*>(watched);
        // Qt sends the release to the widget where the press began, even when the pointer has left
        // it. Testing the position lets the user cancel by dragging away: on a label 200 wide, a
        // release at x = 250 does not jump.
        if (widget && mouse->button() == Qt::LeftButton &&
            widget->rect().contains(mouse->position().toPoint())) {
            jumpToPlayedSong();
            // Stops the release from reaching the label; all other events go on as usual.
            return true;
        }
    }
    return QObject::eventFilter(watched, event);
}
