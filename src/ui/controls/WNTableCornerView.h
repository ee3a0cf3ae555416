// The box above a table's vertical scroll bar, drawn as an empty header
// section so the header seems to run to the window's edge. GUI thread.
#pragma once

#include <QWidget>

class WNTableCornerView : public QWidget {
    Q_OBJECT
  public:
    explicit WNTableCornerView(QWidget* parent = nullptr);
    QSize sizeHint() const override { return {15, 17}; }

  protected:
    void paintEvent(QPaintEvent* event) override;
};
