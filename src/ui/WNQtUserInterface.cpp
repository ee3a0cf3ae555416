#include "ui/WNQtUserInterface.h"

#include "ui/views/WNCollectionViews.h"
#include "ui/window/WNWindow.h"

void WNQtUserInterface::reloadViewOfViewMode(long viewModeTag) {
    if (views_) views_->viewModes().reloadViewOfViewMode(viewModeTag);
}

void WNQtUserInterface::bottomBarStatusDidChange(const std::string& text, bool hasSongs) {
    (void)hasSongs;
    window_.setStatusLine(QString::fromStdString(text));
}

void WNQtUserInterface::showStartPage() { window_.showStartPage(); }
