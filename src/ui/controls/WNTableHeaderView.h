// The song table's header drawn with the application's images: a strip
// behind every section, another behind the sorted column (a third while the
// application is not active), light grey lines at the bottom and right,
// our own sort triangle and the title in small grey text after a blank.
// GUI thread only; owned by its table.
#pragma once

#include <QHeaderView>
#include <QRect>

class QTableView;

class WNTableHeaderView : public QHeaderView {
    Q_OBJECT
  public:
    explicit WNTableHeaderView(QWidget* parent = nullptr);

    // Puts a header on the table, and the matching box above its vertical
    // scroll bar. Returns the header (owned by the table).
    static WNTableHeaderView* installOn(QTableView* table);

    // The primary sort column of the table, or -1.
    int sortedSection() const;
    // The triangle's rectangle for a section's rectangle: 13 points from the
    // right, 5 from the header's top, 7 by 7.
    static QRect sortIndicatorRect(const QRect& section);
    // The strip a section is drawn on.
    QString backgroundImageName(int logicalIndex) const;

    bool appIsActivated() const { return appIsActivated_; }

  public slots:
    // The application became active or inactive: redraws with the matching
    // strip.
    void applicationStateDidChange(Qt::ApplicationState state);

  protected:
    void paintSection(QPainter* painter, const QRect& rect, int logicalIndex) const override;
    QSize sectionSizeFromContents(int logicalIndex) const override;

  private:
    bool appIsActivated_ = true;
};

// Draws one header strip with its lines and text; shared by the header and
// its corner box.
void WNDrawHeaderCell(QPainter& painter, const QRect& rect, const QString& imageName,
                      const QString& text);
