// The desktop's file actions: reveal through org.freedesktop.FileManager1
// ShowItems on the session bus (asynchronous; without the service or on
// an error, the containing folder is opened instead), and open through the
// player command of the preference "musicPlayerCommand" (an array: the
// program, then fixed arguments; the path is appended as one argument,
// never through a shell), or the desktop's default application when the
// preference is empty. GUI thread only.
#pragma once

#include <QString>
#include <QStringList>

#include "ui/menu/WNSongFileActions.h"

class WNDesktopActions final : public WNSongFileActions {
  public:
    // Reveals over the session bus, or over the named connection (tests).
    explicit WNDesktopActions(QString busConnectionName = QString())
        : busConnectionName_(std::move(busConnectionName)) {}

    void revealInFileManager(const std::string& path) override;
    void openInMusicPlayer(const std::string& path) override;

    // The configured command for a path: program and arguments; an empty
    // program when none is configured.
    static QStringList playerCommandForPath(const std::string& path);

  private:
    QString busConnectionName_;
};
