// A grid of equal cells over the rows of a list model: each cell shows the
// item's image with its name beneath, follows the model (relayout on row
// changes) and its selection model (redraw), and changes them by clicks,
// keys, the rubber band, drags and drops. Everything read of an item goes
// through roles, so any list model can feed it.
//
// The view is the widget of a QScrollArea (widgetResizable off): it takes
// the viewport's width and as much height as its rows need (at least the
// viewport's). Rows run from the top down; cell i lies in column i mod n,
// row i div n, with equal gaps (never wider than a cell) between columns.
// Outside a scroll area its size is left to its owner.
//
// GUI thread only. The model, the selection model, the delegates and the
// custom tool-tip delegate are referenced, not owned; the tool-tip provider
// is owned. Layout, drawing, mouse, keys and drag and drop live in
// KRImageView*.cpp by concern.
#pragma once

#include <QColor>
#include <QHash>
#include <QImage>
#include <QItemSelectionModel>
#include <QList>
#include <QPersistentModelIndex>
#include <QPointer>
#include <QTimer>
#include <QWidget>
#include <functional>
#include <optional>

#include "ui/grid/KRCustomTooltipProvider.h"
#include "ui/grid/KRImageViewDelegate.h"

class QAbstractItemModel;
class QDrag;
class QMenu;
class QMimeData;
class QScrollArea;

class KRImageView : public QWidget {
    Q_OBJECT
  public:
    // The private drag type holding an item's "pasteboard value", and the
    // type naming the view a drag started from (see dragSourceToken).
    static constexpr const char* kPasteboardType = "application/x-krimageview";
    static constexpr const char* kSourceTokenType = "application/x-krimageview-source";
    // The deferred selection change after a click on a selected item.
    static constexpr int kDeferredSelectionMs = 8;

    explicit KRImageView(QWidget* parent = nullptr);
    ~KRImageView() override;

    // The items (rows of column 0, in row order) and their selection. A
    // null selection model makes one of the view's own.
    void setModel(QAbstractItemModel* model, QItemSelectionModel* selectionModel = nullptr);
    QAbstractItemModel* model() const { return model_; }
    QItemSelectionModel* selectionModel() const { return selection_; }

    void setDelegate(KRImageViewDelegate* delegate) { delegate_ = delegate; }

    // The menu of a right click on an item (not owned); the item is
    // selected first. None, or a click on empty space: no menu.
    void setMenu(QMenu* menu) { menu_ = menu; }
    QMenu* menu() const { return menu_; }
    KRImageViewDelegate* delegate() const { return delegate_; }

    // Settings; each setter changes only its field (no relayout, no
    // redraw), but setAllowsDragReception and setDisplayToolTips.
    int columnCount() const { return columnCount_; }
    void setColumnCount(int count) { columnCount_ = count; }
    bool autoCalculateColumnCount() const { return autoCalculateColumnCount_; }
    void setAutoCalculateColumnCount(bool on) { autoCalculateColumnCount_ = on; }
    bool useFixedImageSize() const { return useFixedImageSize_; }
    void setUseFixedImageSize(bool on) { useFixedImageSize_ = on; }
    QSizeF fixedImageSize() const { return fixedImageSize_; }
    void setFixedImageSize(const QSizeF& size) { fixedImageSize_ = size; }
    double objectRectMargin() const { return objectRectMargin_; }
    void setObjectRectMargin(double margin) { objectRectMargin_ = margin; }
    bool drawName() const { return drawName_; }
    void setDrawName(bool on) { drawName_ = on; }
    // Roles through which items are read: image (QImage or QPixmap), name,
    // identifier (-1: none; keys both caches and the scrubbing indexes),
    // cache-valid flag (-1: none; set true after drawing), drag value.
    int imageRole() const { return imageRole_; }
    void setImageRole(int role) { imageRole_ = role; }
    int nameRole() const { return nameRole_; }
    void setNameRole(int role) { nameRole_ = role; }
    int identifierRole() const { return identifierRole_; }
    void setIdentifierRole(int role) { identifierRole_ = role; }
    int cacheValidRole() const { return cacheValidRole_; }
    void setCacheValidRole(int role) { cacheValidRole_ = role; }
    int pasteboardValueRole() const { return pasteboardValueRole_; }
    void setPasteboardValueRole(int role) { pasteboardValueRole_ = role; }
    bool useImageCaching() const { return useImageCaching_; }
    void setUseImageCaching(bool on) { useImageCaching_ = on; }
    bool supportsImageScrubbing() const { return supportsImageScrubbing_; }
    void setSupportsImageScrubbing(bool on) { supportsImageScrubbing_ = on; }
    bool useShadow() const { return useShadow_; }
    void setUseShadow(bool on) { useShadow_ = on; }
    bool usePhotoFrame() const { return usePhotoFrame_; }
    void setUsePhotoFrame(bool on) { usePhotoFrame_ = on; }
    double photoFrameShadowMargin() const { return photoFrameShadowMargin_; }
    void setPhotoFrameShadowMargin(double margin) { photoFrameShadowMargin_ = margin; }
    double photoFrameBorderMargin() const { return photoFrameBorderMargin_; }
    void setPhotoFrameBorderMargin(double margin) { photoFrameBorderMargin_ = margin; }
    QColor backgroundColor() const { return backgroundColor_; }
    void setBackgroundColor(const QColor& color) { backgroundColor_ = color; }
    // Invalid: black.
    QColor nameColor() const { return nameColor_; }
    void setNameColor(const QColor& color) { nameColor_ = color; }
    QColor selectionColor() const { return selectionColor_; }
    void setSelectionColor(const QColor& color) { selectionColor_ = color; }
    QColor disabledSelectionColor() const { return disabledSelectionColor_; }
    void setDisabledSelectionColor(const QColor& color) { disabledSelectionColor_ = color; }
    bool drawSelectionBorderWhenInactive() const { return drawSelectionBorderWhenInactive_; }
    void setDrawSelectionBorderWhenInactive(bool on) { drawSelectionBorderWhenInactive_ = on; }
    bool allowsDragging() const { return allowsDragging_; }
    void setAllowsDragging(bool on) { allowsDragging_ = on; }
    bool allowsMultipleSelection() const { return allowsMultipleSelection_; }
    void setAllowsMultipleSelection(bool on) { allowsMultipleSelection_ = on; }
    bool allowsDragReception() const { return allowsDragReception_; }
    void setAllowsDragReception(bool on);
    bool displayToolTips() const { return displayToolTips_; }
    void setDisplayToolTips(bool on);
    KRCustomTooltipDelegate* customTooltipDelegate() const { return customTooltipDelegate_; }
    void setCustomTooltipDelegate(KRCustomTooltipDelegate* d) { customTooltipDelegate_ = d; }
    bool supportsCustomTooltipWindows() const { return customTooltipDelegate_ != nullptr; }
    KRCustomTooltipProvider& customTooltipProvider() { return *tooltipProvider_; }

    // Layout, in view coordinates (y down).
    QSizeF imageAreaSize() const;
    // The columns in use (automatic columns worked out from the width).
    int effectiveColumnCount();
    // The cell of position i; positions past the last item are laid out
    // like any other. Null for a negative position or a cell size of 0.
    QRectF rectForImageObjectWithIndex(int i);
    QRectF imageRectForObjectRect(const QRectF& cell) const;
    QRectF nameRectForObjectRect(const QRectF& cell) const;
    // The selection plate of a cell (inset 2, corners of radius 9).
    static QRectF plateRectForObjectRect(const QRectF& cell);
    // Null for an index that is not an item of this view's model.
    QRectF rectForItem(const QModelIndex& item);
    QRectF unionRectForObjects(const QModelIndexList& items);
    // The first item whose image or name area holds the point; invalid
    // between cells, in the margins and in the strip between the areas.
    QModelIndex itemAtPoint(const QPointF& point);
    // Items whose cells meet the scroll area's visible rectangle; empty
    // without a scroll area.
    QModelIndexList visibleObjects();
    QModelIndexList allItems() const;
    // Selected items in row order.
    QModelIndexList selectedItems() const;

    // Sets the size for the rows (see the class comment).
    void adjustFrameSize();
    void redrawRectForObject(const QModelIndex& item);
    void scrollObjectToVisible(const QModelIndex& item);
    void scrollToSelectedItem();
    void invalidateImageCache();

    // Selection.
    void changeSelectionAfterClickTo(const QModelIndexList& items);
    void selectObjects(const QModelIndexList& items);
    void selectAll();
    // Delete key: removes the selected items (see the delegate's
    // imageViewShouldDeleteObjects), or beeps when nobody can.
    void deleteSelected();
    // Removes the items unless the delegate refuses; false when the model
    // refused to remove them.
    bool deleteImages(const QModelIndexList& items);
    void deleteAllImages();
    bool selectNextVerticalItemUnderneath(bool below);
    bool hasPendingSelectionChange() const { return deferredSelection_.isActive(); }

    // Drag and drop.
    int insertionIndexForMouseLocation(const QPointF& viewPoint);
    // `image` at 0.4 of its size and half opacity; null for a null image.
    QImage imageForDragging(const QImage& image) const;
    // The items of the last drag that started here, in row order.
    QList<QPersistentModelIndex> draggedObjects() const { return draggedObjects_; }
    bool highlighted() const { return highlighted_; }
    int dragInsertionIndex() const { return dragInsertionIndex_; }
    QRectF dragNetRect() const { return dragNetRect_; }
    // The text a drag from this view carries under kSourceTokenType: a
    // random number of this process and the view's number, so a drop tells
    // its source view without trusting anything another program can name.
    QString dragSourceToken() const;
    // The live view of this process that a token names, or none.
    static KRImageView* viewForDragSourceToken(const QByteArray& token);

    // The standard tool tip's text at a point ("" without one).
    QString toolTipStringAtPoint(const QPointF& point);

    // Tests: receives each drag instead of QDrag::exec; replaces the beep.
    void setDragStartHookForTesting(std::function<void(QDrag&)> hook) {
        dragHook_ = std::move(hook);
    }
    void setBeepHookForTesting(std::function<void()> hook) { beepHook_ = std::move(hook); }

  protected:
    bool event(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void changeEvent(QEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dragLeaveEvent(QDragLeaveEvent* event) override;
    void dropEvent(QDropEvent* event) override;

  private:
    // KRImageView.cpp
    QScrollArea* scrollArea() const;
    void watchViewport();
    void arrangedObjectsChanged();
    void selectionDidChange();
    void beep();
    void removeCustomTooltip() { tooltipProvider_->removeCustomTooltip(); }
    int columnsForWidth(double width) const;
    // KRImageViewDrawing.cpp
    void drawObject(QPainter& painter, const QModelIndex& item, const QRectF& cell, bool selected);
    QImage composedImage(const QModelIndex& item, const QRectF& imageArea);
    QString identifierOf(const QModelIndex& item) const;
    QImage sourceImageOf(const QModelIndex& item) const;
    bool isSelected(const QModelIndex& item) const;
    // KRImageViewMouse.cpp
    void press(const QPointF& point, Qt::KeyboardModifiers modifiers);
    QModelIndexList shiftExtendedSelection(const QModelIndex& item) const;
    void cancelDeferredSelection();
    void updateRubberBand(const QPointF& point);
    void scrub(const QPointF& point);
    // KRImageViewDragDrop.cpp
    bool startDrag(const QModelIndex& item);
    bool acceptsDrop() const;
    bool performDrop(const QMimeData& data, int dropIndex, QObject* source);
    void reorder(int dropIndex);
    void endDropHover();

    QPointer<QAbstractItemModel> model_;
    QPointer<QItemSelectionModel> selection_;
    QItemSelectionModel* ownSelection_ = nullptr;
    QList<QMetaObject::Connection> connections_;
    KRImageViewDelegate* delegate_ = nullptr;
    QMenu* menu_ = nullptr;
    KRCustomTooltipDelegate* customTooltipDelegate_ = nullptr;
    KRCustomTooltipProvider* tooltipProvider_ = nullptr;
    QPointer<QWidget> watchedViewport_;

    int columnCount_ = 5;
    bool autoCalculateColumnCount_ = false;
    bool useFixedImageSize_ = false;
    QSizeF fixedImageSize_{0, 0};
    double objectRectMargin_ = 5.0;
    bool drawName_ = true;
    int imageRole_ = Qt::DecorationRole;
    int nameRole_ = Qt::DisplayRole;
    int identifierRole_ = -1;
    int cacheValidRole_ = -1;
    int pasteboardValueRole_ = -1;
    bool useImageCaching_ = false;
    QHash<QString, QImage> imageCache_;
    QHash<QString, QString> nameCache_;
    bool supportsImageScrubbing_ = false;
    QHash<QString, int> scrubbingIndexes_;
    bool useShadow_ = false;
    bool usePhotoFrame_ = false;
    double photoFrameShadowMargin_ = 3.0;
    double photoFrameBorderMargin_ = 3.0;
    QColor backgroundColor_{170, 170, 170};
    QColor nameColor_;
    QColor selectionColor_ = QColor::fromRgbF(65 / 255.0f, 140 / 255.0f, 229 / 255.0f, 1.0f);
    QColor disabledSelectionColor_{170, 170, 170};
    bool drawSelectionBorderWhenInactive_ = false;
    bool allowsDragging_ = true;
    bool allowsDragReception_ = false;
    bool allowsMultipleSelection_ = false;
    bool displayToolTips_ = false;

    bool highlighted_ = false;
    int dragInsertionIndex_ = -1;
    QRectF dragNetRect_;
    QTimer deferredSelection_;
    QList<QPersistentModelIndex> pendingSelection_;
    QList<QPersistentModelIndex> draggedObjects_;

    // Mouse gesture state between press and release.
    bool leftDown_ = false;
    QPointF pressPoint_;
    bool gestureDecided_ = false;
    bool rubberBand_ = false;
    bool applyingSelection_ = false;
    bool adjustingFrame_ = false;

    quint64 viewNumber_ = 0;
    std::function<void(QDrag&)> dragHook_;
    std::function<void()> beepHook_;
};
