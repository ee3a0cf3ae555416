#include "ui/WNQtUserInterface.h"

#include <QCoreApplication>

#include "ui/window/WNWindow.h"

void WNQtUserInterface::reloadViewOfViewMode(long viewModeTag) {
    // The collection views come with their own work; their pages exist and
    // have nothing to reload yet.
    (void)viewModeTag;
}

void WNQtUserInterface::bottomBarStatusDidChange(const std::string& text, bool hasSongs) {
    (void)hasSongs;
    window_.setStatusLine(QString::fromStdString(text));
}

void WNQtUserInterface::showStartPage() { window_.showStartPage(); }

void WNQtUserInterface::terminateApplication() { QCoreApplication::quit(); }
