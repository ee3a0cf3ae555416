// A plain area of the window that paints its own background: a tiled image
// (another one while the window is not active) or a vertical gradient.
// GUI thread only.
#pragma once

#include <QGradientStops>
#include <QString>
#include <QWidget>

class WNBandView : public QWidget {
    Q_OBJECT
  public:
    explicit WNBandView(QWidget* parent = nullptr);

    void setTileImages(const QString& active, const QString& inactive);
    void setGradient(const QGradientStops& stops);
    // The tile drawn now ("" when a gradient or nothing is drawn).
    QString shownTileImage() const;

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    QString activeTile_;
    QString inactiveTile_;
    QGradientStops gradient_;
};
