// The now-playing cover in the main window: draws one image scaled to fit
// and centred (nothing while it has none). GUI thread only; owned by its
// parent widget.
#pragma once

#include <QImage>
#include <QWidget>

class WNArtworkView : public QWidget {
  public:
    explicit WNArtworkView(QWidget* parent = nullptr);

    const QImage& image() const { return image_; }
    // Shows `image` (a null image shows nothing) and repaints.
    void setImage(const QImage& image);

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    QImage image_;
};
