/*
 * Shows credits files in dialogs that are cached by path. The factory builds a panel with
 * placeholder text, gives it its path and then has it load the file; later requests return the
 * stored panel without reading the file again, so changes on disk do not appear in it.
 */
#include "ui/panels/KRCreditsPanelController.h"

#include <QFile>
#include <QGuiApplication>
#include <QMap>
#include <QScreen>
#include <QTextDocument>
#include <QVBoxLayout>

#include "OrvelDB/QXKit/QXBundle.h"
#include "OrvelDB/QXKit/QXLogger.h"
#include "platform/Bundle.h"
#include "ui/WNTr.h"
#include "ui/panels/WNSafeTextBrowser.h"

namespace {

constexpr qint64 kMaximumCreditsSize = 1 << 20;

}  // namespace

// The key is the path exactly as given, so two spellings of one file make two panels. The path
// must be set before awakeFromNib, which opens it.
KRCreditsPanelController* KRCreditsPanelController::creditsPanelControllerForPath(
    const QString& path) {
    static auto* controllers = new QMap<QString, KRCreditsPanelController*>;
    if (auto* stored = controllers->value(path)) return stored;
    auto* controller = new KRCreditsPanelController;
    controller->setPath(path);
    controller->awakeFromNib();
    controllers->insert(path, controller);
    return controller;
}

KRCreditsPanelController::KRCreditsPanelController() {
    setObjectName("CreditsPanel");
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    creditsTextView_ = new WNSafeTextBrowser({"http", "https", "mailto"}, this);
    creditsTextView_->setObjectName("creditsTextView");
    creditsTextView_->document()->setDocumentMargin(14);
    creditsTextView_->setPlainText(WNTr("No credits are available."));
    layout->addWidget(creditsTextView_);
    resize(460, 320);
}

void KRCreditsPanelController::awakeFromNib() {
    const auto& bundle = platform::Bundle::mainBundle();
    QString name = QString::fromStdString(QXBundle::bundleDisplayName(bundle).value_or("Wavenest"));
    setWindowTitle(WNFormat(WNTr("%@ Credits"), {name}));
    QFile file(path_);
    // The limit is inclusive: 1048576 bytes are shown, one more is refused. Capping the read as
    // well holds the limit if the file grows after the size check. A refusal is logged and leaves
    // the constructor's placeholder in place.
    if (file.open(QIODevice::ReadOnly) && file.size() <= kMaximumCreditsSize) {
        QString text = QString::fromUtf8(file.read(kMaximumCreditsSize));
        if (path_.endsWith(".html", Qt::CaseInsensitive)) {
            creditsTextView_->setHtml(text);
        } else if (path_.endsWith(".md", Qt::CaseInsensitive)) {
            creditsTextView_->setMarkdown(text);
        } else {
            creditsTextView_->setPlainText(text);
        }
    } else {
        QXLogWithLevel(1, "credits: cannot read %s", path_.toUtf8().constData());
    }
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        QRect area = screen->availableGeometry();
        // Subtracting the panel's own centre turns the screen's centre into a top-left position.
        // For a 460 x 320 panel on a 1920 x 1080 area at the origin, (959, 539) - (229, 159) gives
        // (730, 380).
        move(area.center() - rect().center());
    }
}
