// Opening an address with the desktop's default application (a web page in
// the default browser): QDesktopServices::openUrl, which hands it to the
// desktop's opener (xdg-open or the portal). Every window action that opens
// an address goes through here, so that tests can take the opener's place.
// GUI thread only.
#pragma once

#include <QUrl>
#include <functional>

namespace WNUrlOpener {

using Opener = std::function<void(const QUrl&)>;

// Hands `url` to the opener.
void openUrl(const QUrl& url);

// Tests: `opener` takes the desktop's place; an empty one puts the
// desktop's back.
void setOpenerForTesting(Opener opener);

}  // namespace WNUrlOpener
