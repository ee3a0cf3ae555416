/*
 * Sends an address to the opener set for tests, or to the desktop when that function is empty, as
 * at start.
 */
#include "ui/WNUrlOpener.h"

#include <QDesktopServices>

namespace {

WNUrlOpener::Opener& testOpener() {
    static WNUrlOpener::Opener opener;
    return opener;
}

}  // namespace

void WNUrlOpener::openUrl(const QUrl& url) {
    if (testOpener()) {
        testOpener()(url);
    } else {
        QDesktopServices::openUrl(url);
    }
}

void WNUrlOpener::setOpenerForTesting(Opener opener) { testOpener() = std::move(opener); }
