/*
 * Drives the window from text commands. The notifier wakes readAvailable, which gathers bytes in
 * pending_, cuts them at newlines and prints the JSON that runCommand returns for each line.
 * runCommand works the window's widgets or the collection view shown; windowState reads the
 * widgets for "state". A failed command answers with an "error" object, an action that went
 * through with "ok".
 */
#include "ui/WNWindowControl.h"

#include <unistd.h>

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QSocketNotifier>
#include <QStackedWidget>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/Song.h"
#include "ui/controls/WNImageButton.h"
#include "ui/controls/WNPopupButton.h"
#include "ui/controls/WNShadowLabel.h"
#include "ui/views/WNCollectionViews.h"
#include "ui/window/WNWindow.h"

namespace {

// Longest command line kept; a longer one is dropped whole.
constexpr size_t kMaxLine = 4096;

// Returns at least one field, even for an empty line, so runCommand may read args[0]. Empty fields
// are kept: "select", tab, "A", tab gives three, the last one empty.
std::vector<std::string> splitTabs(const std::string& line) {
    std::vector<std::string> fields;
    size_t from = 0;
    while (true) {
        size_t tab = line.find('\t', from);
        fields.push_back(line.substr(from, tab == std::string::npos ? tab : tab - from));
        if (tab == std::string::npos) return fields;
        from = tab + 1;
    }
}

nlohmann::json failure(const std::string& reason) { return {{"error", reason}}; }

// An alert over the window or on its own (the first shown), or none.
QMessageBox* visibleMessageBox() {
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (auto* box = qobject_cast<QMessageBox*>(widget); box && box->isVisible()) return box;
    }
    return nullptr;
}

}  // namespace

WNWindowControl::WNWindowControl(int fd, WNWindow& window, WNCollectionViews& views,
                                 QObject* parent)
    : QObject(parent), fd_(fd), window_(window), views_(views) {
    notifier_ = new QSocketNotifier(fd_, QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, [this] { readAvailable(); });
}

WNWindowControl::~WNWindowControl() = default;

bool WNWindowControl::isEnabled() {
    const char* value = std::getenv("WAVENEST_WINDOW_CONTROL");
    return value && std::strcmp(value, "stdin") == 0;
}

void WNWindowControl::readAvailable() {
    char buffer[1024];
    // One read for each activation, so it does not block; if bytes remain, the notifier fires
    // again.
    ssize_t n = ::read(fd_, buffer, sizeof buffer);
    if (n <= 0) {
        // End of input (or an error): no more commands.
        notifier_->setEnabled(false);
        return;
    }
    pending_.append(buffer, static_cast<size_t>(n));
    size_t newline;
    // One read may bring several commands or part of one; text after the last newline waits in
    // pending_.
    while ((newline = pending_.find('\n')) != std::string::npos) {
        std::string line = pending_.substr(0, newline);
        // Removed before it runs: if a command starts a nested event loop, readAvailable can be
        // entered again and must not find the same line.
        pending_.erase(0, newline + 1);
        std::string answer = runCommand(line).dump();
        std::printf("window-control: %s\n", answer.c_str());
        // Output to a pipe is buffered, so without this the reader could wait for its answer.
        std::fflush(stdout);
    }
    if (pending_.size() > kMaxLine) pending_.clear();
}

nlohmann::json WNWindowControl::runCommand(const std::string& line) {
    auto args = splitTabs(line);
    const std::string& command = args[0];
    // A command with the wrong number of fields matches no branch and ends as unknown.
    if (command == "state" && args.size() == 1) return windowState();
    if (command == "select-speaker" && args.size() == 2) {
        WNPopupButton* popup = window_.controlServicesPopup();
        QAbstractItemModel* model = popup->model();
        for (int i = 0; i < popup->count(); ++i) {
            // The first entry with this title decides, even if it is disabled and a later one has
            // the same title.
            if (popup->itemText(i).toStdString() != args[1]) continue;
            if (!(model->flags(model->index(i, 0)) & Qt::ItemIsEnabled))
                return failure("that entry cannot be chosen");
            // As a choice in the open pop-up: the index changes, then the
            // pop-up reports the activation.
            popup->setCurrentIndex(i);
            emit popup->activated(i);
            return {{"ok", true}};
        }
        return failure("no such speaker");
    }
    if (command == "select" && args.size() == 3) {
        WNSongSelectionProtocol* view = views_.viewModes().selectedCollectionViewController();
        if (!view) return failure("no view is shown");
        auto proxy = Song::song();
        proxy->setArtist(args[1]);
        proxy->setAlbum(args[2]);
        view->selectSongsForSongProxy(proxy);
        // Read back from the view, so the answer shows what it really selected, which may be less
        // than was asked.
        auto selected = view->songProxyForSelection();
        if (!selected) return failure("nothing selected");
        return {{"ok", true}, {"selection", selected->proxyDictionary()}};
    }
    if (command == "click" && args.size() == 2) {
        auto* button = window_.findChild<QAbstractButton*>(QString::fromStdString(args[1]));
        if (!button) return failure("no such button");
        // click() does nothing on a disabled button but does work on a hidden one, which no user
        // could press; both are refused.
        if (!button->isEnabled() || !button->isVisible()) return failure("the button is disabled");
        button->click();
        return {{"ok", true}};
    }
    if (command == "answer-alert" && args.size() == 2) {
        QMessageBox* box = visibleMessageBox();
        if (!box) return failure("no alert is shown");
        // A button showing "Save & Quit" holds "Save && Quit" and is matched by the shown form.
        for (QAbstractButton* button : box->buttons()) {
            // The shown text doubles "&" (no mnemonic).
            if (button->text().replace("&&", "&").toStdString() != args[1]) continue;
            button->click();
            return {{"ok", true}};
        }
        return failure("the alert has no such button");
    }
    return failure("unknown command: " + command);
}

nlohmann::json WNWindowControl::windowState() const {
    nlohmann::json state = nlohmann::json::object();
    WNPopupButton* popup = window_.controlServicesPopup();
    QAbstractItemModel* model = popup->model();
    nlohmann::json speakers = nlohmann::json::array();
    for (int i = 0; i < popup->count(); ++i) {
        speakers.push_back({{"title", popup->itemText(i).toStdString()},
                            {"enabled", bool(model->flags(model->index(i, 0)) & Qt::ItemIsEnabled)},
                            {"selected", i == popup->currentIndex()}});
    }
    state["speakers"] = speakers;
    state["title"] = window_.titleLabel()->text().toStdString();
    state["artistAndAlbum"] = window_.artistAndAlbumLabel()->text().toStdString();
    state["timeInfo"] = window_.timeInfoLabel()->text().toStdString();
    WNImageButton* play = window_.playPauseButton();
    state["playPauseButton"] = {{"image", play->imageName().toStdString()},
                                {"enabled", play->isEnabled()}};
    // Each key is present in every answer; no page or no alert gives an empty string.
    QWidget* page = window_.tabView()->currentWidget();
    state["page"] = page ? page->objectName().toStdString() : "";
    state["status"] = window_.statusLine()->text().toStdString();
    QMessageBox* box = visibleMessageBox();
    state["alert"] = box ? box->text().toStdString() : "";
    return state;
}
