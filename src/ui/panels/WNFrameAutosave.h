// Keeps a window's position across launches under a frame-saving name: the
// preference "NSWindow Frame <name>" holds the frame as text
// ("{{x, y}, {w, h}}", WNFrameText), written when the window is hidden. A
// stored position that meets no screen any more is ignored. GUI thread
// only; owned by the window.
#pragma once

#include <QObject>
#include <QString>

class QWidget;

class WNFrameAutosave : public QObject {
    Q_OBJECT
  public:
    // Moves `window` to its stored position, if any, and keeps it from now on.
    WNFrameAutosave(QWidget* window, const QString& name);

    static QString preferenceKey(const QString& name) { return "NSWindow Frame " + name; }

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    QWidget* window_;
    QString key_;
};
