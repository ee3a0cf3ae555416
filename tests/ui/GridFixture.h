// An image grid view in a scroll area over a GridTestModel, as the window
// uses it: fixed cells of 156 x 156, automatic columns, a viewport of the
// size given (no frame, no scroll bars, so the numbers are exact), shown
// offscreen. Also a delegate that records what the view reports.
#pragma once

#include <QApplication>
#include <QMouseEvent>
#include <QScrollArea>
#include <QScrollBar>
#include <QtTest/QTest>
#include <vector>

#include "GridTestModel.h"
#include "UiHarness.h"
#include "ui/grid/KRImageView.h"

// Puts a view over lettered items into a known geometry, so tests can work in exact points and
// rows. The constructor fixes cell size and viewport, shows the area and attaches the model last;
// the helpers then turn rows into points or model indexes and read the selection back as rows.
// With the default 1000 point width, six 156 point cells fit in a row. Mouse moves without a
// button are sent straight to the view, and its callbacks end up as plain row numbers in the
// recording delegate, whose answers a test sets beforehand.
struct GridFixture {
    GridTestModel model;
    QScrollArea area;
    // Owned by the scroll area once setWidget has run. The model is declared before the area, so
    // it is destroyed after it and outlives the view.
    KRImageView* view;

    explicit GridFixture(int items, QSize viewport = {1000, 600})
        : model(GridTestModel::lettered(items)), view(new KRImageView) {
        area.setFrameShape(QFrame::NoFrame);
        area.setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        area.setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        view->setUseFixedImageSize(true);
        view->setFixedImageSize(QSizeF(156, 156));
        view->setAutoCalculateColumnCount(true);
        area.setWidget(view);
        area.resize(viewport);
        area.show();
        view->setModel(&model);
    }

    QModelIndex item(int row) const { return model.index(row, 0); }
    QPoint centreOf(int row) const {
        // In the view's own coordinates, not the viewport's, so scrolling the area doesn't change
        // the result.
        return view->rectForImageObjectWithIndex(row).center().toPoint();
    }
    std::vector<int> selectedRows() const {
        std::vector<int> rows;
        for (const QModelIndex& index : view->selectedItems()) rows.push_back(index.row());
        return rows;
    }
    void select(std::vector<int> rows) {
        QModelIndexList items;
        for (int row : rows) items << item(row);
        // Goes through the view's selection call rather than mouse events, so no press or drag
        // state is left behind.
        view->changeSelectionAfterClickTo(items);
    }
};

// The mouse moved over the widget with no button down (sent straight to it).
inline void hover(QWidget* widget, QPoint at) {
    // Qt drops moves without a button for widgets that have no mouse tracking, so this reaches the
    // view's handler only while tracking is on.
    QMouseEvent event(QEvent::MouseMove, QPointF(at), QPointF(widget->mapToGlobal(at)),
                      Qt::NoButton, Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(widget, &event);
}

class RecordingDelegate : public KRImageViewDelegate {
  public:
    static std::vector<int> rowsOf(const QModelIndexList& items) {
        std::vector<int> rows;
        for (const QModelIndex& index : items) rows.push_back(index.row());
        return rows;
    }

    void imageViewSelectionChangedTo(KRImageView&, const QModelIndexList& selected) override {
        // Keeps only the latest report; the click and delete lists below grow instead.
        reportedSelection = rowsOf(selected);
    }
    bool imageViewDidDoubleClickObjects(KRImageView&, const QModelIndexList& selected) override {
        doubleClicks.push_back(rowsOf(selected));
        return answersDoubleClick;
    }
    void imageViewReceivedClickOnObject(KRImageView& view, const QModelIndex& item) override {
        clicks.push_back(item.row());
        // Taken from the view during the callback, so a test can tell whether the selection had
        // already changed when the click was reported.
        selectionAtClick = rowsOf(view.selectedItems());
    }
    std::optional<bool> imageViewShouldDeleteObjects(KRImageView&,
                                                     const QModelIndexList& objects) override {
        deleteAsks.push_back(rowsOf(objects));
        return deleteAnswer;
    }
    std::optional<bool> imageViewCanDragToDropIndex(KRImageView&, int index) override {
        // An empty answer leaves the decision to the view; only the one chosen index is refused.
        if (refusedDropIndex == index) return false;
        return std::nullopt;
    }
    void imageViewReceivedImageFileDrag(KRImageView&, const QString& path, int index) override {
        files.push_back({path, index});
    }
    void imageViewReceivedImageDrag(KRImageView&, const QImage& image, int index) override {
        images.push_back({image, index});
    }
    void imageViewReceivedDraggedObjects(KRImageView&, const QList<QPersistentModelIndex>& objects,
                                         KRImageView& other, int index) override {
        // Keeps the number of objects and the insertion index, not the persistent indexes, which
        // belong to the other view's model.
        fromOther.push_back({int(objects.size()), index});
        otherView = &other;
    }
    std::optional<bool> imageViewAccepsDrop(KRImageView&) override { return acceptsDrops; }
    std::optional<QString> imageViewToolTipStringForObject(KRImageView&,
                                                           const QModelIndex& item) override {
        // Contains markup and an ampersand on purpose, to show whether a tip is treated as plain
        // text.
        return QString("<b>%1</b> & co").arg(item.data().toString());
    }
    bool imageViewUpdateSortIndexInArrangedObjects(
        KRImageView&, const QList<QPersistentModelIndex>& order) override {
        sortOrder.clear();
        for (const auto& index : order) sortOrder.push_back(index.data().toString());
        return true;
    }

    bool answersDoubleClick = true;
    std::optional<bool> deleteAnswer;
    std::optional<bool> acceptsDrops;
    // Neither a row nor -1, the view's value for no insertion position, so by default nothing is
    // refused.
    int refusedDropIndex = -2;
    std::vector<int> reportedSelection;
    std::vector<std::vector<int>> doubleClicks;
    std::vector<int> clicks;
    std::vector<int> selectionAtClick;
    std::vector<std::vector<int>> deleteAsks;
    std::vector<std::pair<QString, int>> files;
    std::vector<std::pair<QImage, int>> images;
    std::vector<std::pair<int, int>> fromOther;
    KRImageView* otherView = nullptr;
    std::vector<QString> sortOrder;
};
