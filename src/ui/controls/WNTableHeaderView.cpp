/*
 * Paints each header section as a stretched strip with lines and a shortened title, and adds a
 * triangle on the sorted one. sortedSection decides both the strip and the triangle, so they
 * agree; the activation state kept from the application's signal picks between the two sorted
 * strips.
 */
#include "ui/controls/WNTableHeaderView.h"

#include <QGuiApplication>
#include <QPainter>
#include <QScrollBar>
#include <QTableView>

#include "ui/WNImages.h"
#include "ui/WNUiFonts.h"
#include "ui/controls/WNTableCornerView.h"

namespace {
const QColor kLineColour(170, 170, 170);
const QColor kTextColour(60, 60, 60);
}  // namespace

void WNDrawHeaderCell(QPainter& p, const QRect& rect, const QString& imageName,
                      const QString& text) {
    p.save();
    QPixmap strip = WNImages::named(imageName);
    if (!strip.isNull()) {
        // Copied, not blended: the strip is the section's whole background.
        p.setCompositionMode(QPainter::CompositionMode_Source);
        p.drawPixmap(QRectF(rect), strip, QRectF(strip.rect()));
        p.setCompositionMode(QPainter::CompositionMode_SourceOver);
    }
    QRectF r(rect);
    p.setPen(QPen(kLineColour, 1));
    // Half a point inside the edge is the middle of the last row: a section 17 high gets its line
    // at 16.5.
    p.drawLine(QPointF(r.x(), r.bottom() - 0.5), QPointF(r.right(), r.bottom() - 0.5));
    p.drawLine(QPointF(r.right() - 0.5, r.bottom()), QPointF(r.right() - 0.5, r.y()));
    if (!text.isEmpty()) {
        QFont font = WNUiFonts::font(10);
        p.setFont(font);
        p.setPen(kTextColour);
        // The right 16 points stay free for the sort triangle, in unsorted sections too, so a
        // title is not cut differently when its column gets sorted. In a section 100 wide the text
        // ends at 83 and the triangle starts at 87.
        QRect textRect = rect.adjusted(2, 0, -16, 0);
        QString shown = QFontMetrics(font).elidedText(" " + text, Qt::ElideRight, textRect.width());
        p.drawText(textRect, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, shown);
    }
    p.restore();
}

WNTableHeaderView::WNTableHeaderView(QWidget* parent) : QHeaderView(Qt::Horizontal, parent) {
    // A header made by hand is not clickable by default, unlike the one a table view creates for
    // itself.
    setSectionsClickable(true);
    setHighlightSections(false);
    setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    setMinimumSectionSize(20);
    // The signal reports only later changes, so the starting state is read here.
    appIsActivated_ = QGuiApplication::applicationState() == Qt::ApplicationActive;
    connect(qApp, &QGuiApplication::applicationStateChanged, this,
            &WNTableHeaderView::applicationStateDidChange);
}

WNTableHeaderView* WNTableHeaderView::installOn(QTableView* table) {
    auto* header = new WNTableHeaderView(table);
    table->setHorizontalHeader(header);
    table->addScrollBarWidget(new WNTableCornerView, Qt::AlignTop);
    return header;
}

int WNTableHeaderView::sortedSection() const {
    // Qt still returns a section number while the indicator is hidden, so without this test an
    // unsorted table could show a sorted column.
    if (!isSortIndicatorShown()) return -1;
    int section = sortIndicatorSection();
    return section >= 0 && section < count() ? section : -1;
}

QRect WNTableHeaderView::sortIndicatorRect(const QRect& section) {
    return QRect(section.x() + section.width() - 13, 5, 7, 7);
}

QString WNTableHeaderView::backgroundImageName(int logicalIndex) const {
    if (logicalIndex != sortedSection()) return "tableHeaderBG.png";
    return appIsActivated_ ? "tableHeaderBG-selected.png" : "tableHeaderBG-selected_inactive.png";
}

void WNTableHeaderView::applicationStateDidChange(Qt::ApplicationState state) {
    bool active = state == Qt::ApplicationActive;
    // Moves between two states that are both not active, such as inactive to hidden, need no
    // repaint.
    if (active == appIsActivated_) return;
    appIsActivated_ = active;
    // A header view is a scroll area and paints on its viewport, so that is the widget to update.
    viewport()->update();
}

void WNTableHeaderView::paintSection(QPainter* painter, const QRect& rect, int logicalIndex) const {
    if (!rect.isValid()) return;
    QString text =
        model() ? model()->headerData(logicalIndex, orientation(), Qt::DisplayRole).toString()
                : QString();
    WNDrawHeaderCell(*painter, rect, backgroundImageName(logicalIndex), text);
    if (logicalIndex == sortedSection()) {
        QPixmap triangle = WNImages::named(sortIndicatorOrder() == Qt::AscendingOrder
                                               ? "tableHeaderBG-triangleDown.png"
                                               : "tableHeaderBG-triangleUp.png");
        if (!triangle.isNull())
            painter->drawPixmap(QRectF(sortIndicatorRect(rect)), triangle, QRectF(triangle.rect()));
    }
}

QSize WNTableHeaderView::sectionSizeFromContents(int logicalIndex) const {
    QSize size = QHeaderView::sectionSizeFromContents(logicalIndex);
    // Widens the hint by the 16 points the title gives up at its right; the height matches the
    // corner box.
    return {size.width() + 16, 17};
}
