/*
 * Turns row positions into cell rectangles and keeps the widget's size, repaints and tool tips in
 * step with the models. Hit tests, partial redraws and scrolling take their geometry from
 * rectForImageObjectWithIndex, which works out the columns from the current width on each call.
 * Sizing runs the other way: adjustFrameSize measures the viewport, stores the column count and
 * resizes the view, and adjustingFrame_ stops the events this causes from starting it again. Model
 * signals lead to a new layout or to single-cell updates, selection signals to the delegate and a
 * repaint. A process-wide table of live views lets a drag token be traced back to its view.
 */
#include "ui/grid/KRImageView.h"

#include <QAbstractItemModel>
#include <QApplication>
#include <QHelpEvent>
#include <QPainterPath>
#include <QScrollArea>
#include <QScrollBar>
#include <QTextDocument>
#include <QToolTip>
#include <QUuid>
#include <cmath>

namespace {

// Filled by the constructor and emptied by the destructor, so a lookup cannot return a destroyed
// view. Numbers count up and are not reused, so the token of a view that is gone finds nothing.
QHash<quint64, KRImageView*>& liveViews() {
    static QHash<quint64, KRImageView*> views;
    return views;
}

// Unguessable by other programs: a drop names its source view by it.
const QString& processToken() {
    static const QString token = QUuid::createUuid().toString(QUuid::WithoutBraces);
    return token;
}

}  // namespace

KRImageView::KRImageView(QWidget* parent) : QWidget(parent) {
    static quint64 nextNumber = 0;
    viewNumber_ = ++nextNumber;
    liveViews().insert(viewNumber_, this);
    tooltipProvider_ = new KRCustomTooltipProvider(*this);
    setFocusPolicy(Qt::StrongFocus);
    setMouseTracking(true);
    // Qt no longer clears the background before painting, so paintEvent has to fill every pixel of
    // the exposed area itself.
    setAttribute(Qt::WA_OpaquePaintEvent);
    deferredSelection_.setSingleShot(true);
    deferredSelection_.setInterval(kDeferredSelectionMs);
    deferredSelection_.setTimerType(Qt::PreciseTimer);
    // The items wait as persistent indexes because rows can move or vanish before the timer fires;
    // those that have vanished are dropped here. The pending list is already empty when the
    // selection changes.
    connect(&deferredSelection_, &QTimer::timeout, this, [this] {
        QModelIndexList items;
        for (const QPersistentModelIndex& item : pendingSelection_) {
            if (item.isValid()) items.append(item);
        }
        pendingSelection_.clear();
        changeSelectionAfterClickTo(items);
    });
    connect(qApp, &QGuiApplication::applicationStateChanged, this,
            [this](Qt::ApplicationState state) {
                if (state != Qt::ApplicationActive) removeCustomTooltip();
            });
}

KRImageView::~KRImageView() {
    liveViews().remove(viewNumber_);
    // Done while the members still exist; the base destructors would end these connections only
    // after the members are gone, and the handlers use them.
    for (const auto& connection : connections_) disconnect(connection);
}

// Drops the old connections first, then a selection model made by an earlier call, and only then
// takes the new pair. selection_ stays null only when both arguments are null.
void KRImageView::setModel(QAbstractItemModel* model, QItemSelectionModel* selectionModel) {
    for (const auto& connection : connections_) disconnect(connection);
    connections_.clear();
    delete ownSelection_;
    ownSelection_ = nullptr;
    model_ = model;
    selection_ = selectionModel;
    if (model && !selectionModel) selection_ = ownSelection_ = new QItemSelectionModel(model, this);
    if (model) {
        auto changed = [this] { arrangedObjectsChanged(); };
        connections_ << connect(model, &QAbstractItemModel::rowsInserted, this, changed)
                     << connect(model, &QAbstractItemModel::rowsRemoved, this, changed)
                     << connect(model, &QAbstractItemModel::rowsMoved, this, changed)
                     << connect(model, &QAbstractItemModel::modelReset, this, changed)
                     << connect(model, &QAbstractItemModel::layoutChanged, this, changed)
                     << connect(model, &QAbstractItemModel::dataChanged, this,
                                [this](const QModelIndex& from, const QModelIndex& to) {
                                    // Changed data leaves the layout alone, so only the cells from
                                    // the first to the last changed row, both included, are
                                    // repainted.
                                    for (int row = from.row(); row <= to.row(); ++row) {
                                        update(rectForImageObjectWithIndex(row).toAlignedRect());
                                    }
                                });
    }
    if (selection_) {
        connections_ << connect(selection_, &QItemSelectionModel::selectionChanged, this,
                                [this] { selectionDidChange(); });
    }
    // Called directly because no signal announces the new model itself; with a null model it lays
    // out zero rows.
    arrangedObjectsChanged();
}

void KRImageView::setAllowsDragReception(bool on) {
    allowsDragReception_ = on;
    setAcceptDrops(on);
}

void KRImageView::setDisplayToolTips(bool on) {
    displayToolTips_ = on;
    if (!on) QToolTip::hideText();
}

// Layout ----------------------------------------------------------------

QSizeF KRImageView::imageAreaSize() const {
    // Relies on columnCount_ being current, so callers that need exact cells run
    // effectiveColumnCount first. Without a fixed size, a view 500 wide with 5 columns gives cells
    // of 100 by 80.
    if (useFixedImageSize_) return fixedImageSize_;
    double w = width() / double(std::max(1, columnCount_));
    return QSizeF(w, 0.8 * w);
}

// The width decides only when the size is fixed, automatic columns are on and the cell width is
// positive: 500 / 120 gives 4. The result is at least 1, which callers rely on when they divide by
// it.
int KRImageView::columnsForWidth(double width) const {
    int n = columnCount_;
    if (useFixedImageSize_ && autoCalculateColumnCount_ && fixedImageSize_.width() > 0) {
        n = int(width / fixedImageSize_.width());
    }
    return std::max(1, n);
}

int KRImageView::effectiveColumnCount() {
    // Stores the result, so in automatic mode a count given to setColumnCount is replaced here.
    columnCount_ = columnsForWidth(width());
    return columnCount_;
}

// Example: width 500 and fixed cells of 120 by 90 with automatic columns give n = 4 and a gap of
// 20 / 5 = 4. Position 5 is then column 1, row 1, so x = 4 * 2 + 120 = 128 and y = 90.
QRectF KRImageView::rectForImageObjectWithIndex(int i) {
    int n = effectiveColumnCount();
    QSizeF cell = imageAreaSize();
    if (i < 0 || cell.width() <= 0 || cell.height() <= 0) return {};
    int c = i % n, r = i / n;
    // Single precision, as the grid always measured its gaps.
    float gap = float(width() - n * cell.width()) / float(n + 1);
    // The gap is held between 0 and one cell width: cells wider together than the view touch
    // instead of overlapping, and a sparse row does not spread out without limit.
    double x = std::max(0.0, std::min(double(gap), cell.width())) * (c + 1) + c * cell.width();
    return QRectF(x, r * cell.height(), cell.width(), cell.height());
}

QRectF KRImageView::imageRectForObjectRect(const QRectF& cell) const {
    double m = objectRectMargin_;
    QRectF area = cell.adjusted(m, m, -m, -m);
    // Keeps 17 free for the name, of which nameRectForObjectRect uses the lowest 14. With margin
    // 5, a cell of 100 by 80 at the origin has its image from y = 5 to 58 and its name from 61 to
    // 75.
    if (drawName_) area.setHeight(area.height() - 17);
    return area;
}

QRectF KRImageView::nameRectForObjectRect(const QRectF& cell) const {
    double m = objectRectMargin_;
    QRectF inset = cell.adjusted(m, m, -m, -m);
    return QRectF(inset.x(), inset.bottom() - 14, inset.width(), 14);
}

QRectF KRImageView::plateRectForObjectRect(const QRectF& cell) {
    return cell.adjusted(2, 2, -2, -2);
}

QRectF KRImageView::rectForItem(const QModelIndex& item) {
    // Only top-level indexes of this model pass. The column is not checked, so an index in another
    // column maps to the cell of its row.
    if (!model_ || !item.isValid() || item.model() != model_ || item.parent().isValid()) return {};
    return rectForImageObjectWithIndex(item.row());
}

QRectF KRImageView::unionRectForObjects(const QModelIndexList& items) {
    QRectF result;
    for (const QModelIndex& item : items) {
        QRectF cell = rectForItem(item);
        if (!cell.isNull()) result = result.isNull() ? cell : result.united(cell);
    }
    return result;
}

QModelIndex KRImageView::itemAtPoint(const QPointF& point) {
    if (!model_) return {};
    int count = model_->rowCount();
    for (int i = 0; i < count; ++i) {
        QRectF cell = rectForImageObjectWithIndex(i);
        // i is not negative here, so a null cell means the cell size is 0, which holds for every
        // other position too.
        if (cell.isNull()) return {};
        if (imageRectForObjectRect(cell).contains(point) ||
            (drawName_ && nameRectForObjectRect(cell).contains(point))) {
            return model_->index(i, 0);
        }
    }
    return {};
}

QModelIndexList KRImageView::visibleObjects() {
    QModelIndexList result;
    QScrollArea* area = scrollArea();
    if (!area || !model_) return result;
    // The scroll area moves the view to negative positions: scrolled down by 200, pos() is (0,
    // -200) and the visible part starts at y = 200.
    QRectF visible(-pos(), area->viewport()->size());
    for (int i = 0; i < model_->rowCount(); ++i) {
        if (rectForImageObjectWithIndex(i).intersects(visible)) result << model_->index(i, 0);
    }
    return result;
}

QModelIndexList KRImageView::allItems() const {
    QModelIndexList result;
    if (!model_) return result;
    for (int i = 0; i < model_->rowCount(); ++i) result << model_->index(i, 0);
    return result;
}

QModelIndexList KRImageView::selectedItems() const {
    QModelIndexList result;
    if (!selection_ || !model_) return result;
    for (const QModelIndex& index : selection_->selectedIndexes()) {
        // A selection model may hold other columns and child rows as well; they are left out so
        // that each item counts once.
        if (index.column() == 0 && !index.parent().isValid()) result << index;
    }
    std::sort(result.begin(), result.end(),
              [](const QModelIndex& a, const QModelIndex& b) { return a.row() < b.row(); });
    return result;
}

// QScrollArea places its widget inside its viewport, so the area is the grandparent. The final
// check rejects a view that merely sits somewhere else within a scroll area.
QScrollArea* KRImageView::scrollArea() const {
    QWidget* viewport = parentWidget();
    auto* area = viewport ? qobject_cast<QScrollArea*>(viewport->parentWidget()) : nullptr;
    return area && area->viewport() == viewport ? area : nullptr;
}

// The view does not resize itself with the viewport, so it listens for the viewport's resize
// events through eventFilter. Calling this again with the same viewport does nothing; after a move
// to another parent the old filter is removed first.
void KRImageView::watchViewport() {
    QScrollArea* area = scrollArea();
    QWidget* viewport = area ? area->viewport() : nullptr;
    if (viewport == watchedViewport_) return;
    if (watchedViewport_) watchedViewport_->removeEventFilter(this);
    watchedViewport_ = viewport;
    if (viewport) viewport->installEventFilter(this);
}

void KRImageView::adjustFrameSize() {
    watchViewport();
    QScrollArea* area = scrollArea();
    // resize() leads back here through resizeEvent, and a changed viewport does so through
    // eventFilter; the flag makes those nested calls return at once.
    if (!area || adjustingFrame_) return;
    adjustingFrame_ = true;
    // A scroll bar that comes or goes changes the viewport once more; two
    // passes settle it, and a pathological width cannot loop.
    for (int pass = 0; pass < 2; ++pass) {
        QSize viewport = area->viewport()->size();
        int n = columnsForWidth(viewport.width());
        columnCount_ = n;
        int count = model_ ? model_->rowCount() : 0;
        // A partly filled last row counts in full: 11 items in 4 columns need 2 + 1 = 3 rows.
        int rows = count / n + (count % n ? 1 : 0);
        QSizeF cell = useFixedImageSize_ ? fixedImageSize_
                                         : QSizeF(viewport.width() / double(n),
                                                  0.8 * viewport.width() / double(n));
        int width = viewport.width();
        // Fixed cells wider together than the viewport: the frame grows
        // sideways instead of letting the cells overlap.
        if (useFixedImageSize_) width = std::max(width, int(std::ceil(n * cell.width())));
        int height = std::max(int(std::ceil(rows * cell.height())), viewport.height());
        if (QSize(width, height) == size()) break;
        resize(width, height);
    }
    adjustingFrame_ = false;
}

void KRImageView::redrawRectForObject(const QModelIndex& item) {
    QRectF cell = rectForItem(item);
    if (!cell.isNull()) update(cell.toAlignedRect());
}

void KRImageView::scrollObjectToVisible(const QModelIndex& item) {
    QRectF cell = rectForItem(item);
    QScrollArea* area = scrollArea();
    if (!cell.isNull() && area) {
        // Centre plus margins of half a cell on each side bring the whole cell into view, not just
        // its middle.
        QPointF centre = cell.center();
        area->ensureVisible(int(centre.x()), int(centre.y()), int(cell.width() / 2),
                            int(cell.height() / 2));
    }
    removeCustomTooltip();
}

void KRImageView::scrollToSelectedItem() {
    QModelIndexList selected = selectedItems();
    if (!selected.isEmpty()) scrollObjectToVisible(selected.first());
}

void KRImageView::invalidateImageCache() {
    imageCache_.clear();
    nameCache_.clear();
}

// Observation ------------------------------------------------------------

void KRImageView::arrangedObjectsChanged() {
    tooltipProvider_->objectsChanged();
    adjustFrameSize();
    // Needed even when the size stays the same, since the cells may now show other items.
    update();
}

void KRImageView::selectionDidChange() {
    if (delegate_) delegate_->imageViewSelectionChangedTo(*this, selectedItems());
    // While applyingSelection_ is set the delegate still hears of the change, but the full repaint
    // is left out.
    if (!applyingSelection_) update();
}

void KRImageView::beep() {
    if (beepHook_) {
        beepHook_();
    } else {
        QApplication::beep();
    }
}

bool KRImageView::eventFilter(QObject* watched, QEvent* event) {
    if (watched == watchedViewport_ && event->type() == QEvent::Resize) adjustFrameSize();
    return QWidget::eventFilter(watched, event);
}

void KRImageView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // Outside a scroll area this returns without changing the size.
    adjustFrameSize();
    removeCustomTooltip();
}

void KRImageView::focusInEvent(QFocusEvent* event) {
    QWidget::focusInEvent(event);
    if (!selectedItems().isEmpty()) update();
}

void KRImageView::focusOutEvent(QFocusEvent* event) {
    QWidget::focusOutEvent(event);
    if (!selectedItems().isEmpty()) update();
    removeCustomTooltip();
}

void KRImageView::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() != QEvent::ActivationChange) return;
    QModelIndexList selected = selectedItems();
    // Repaints just the rectangle around the selected cells when the window gains or loses
    // activation.
    if (!selected.isEmpty()) update(unionRectForObjects(selected).toAlignedRect());
    if (!isActiveWindow()) removeCustomTooltip();
}

// Standard tool tips ------------------------------------------------------

QString KRImageView::toolTipStringAtPoint(const QPointF& point) {
    QModelIndex item = itemAtPoint(point);
    if (!item.isValid() || !delegate_) return QString();
    return delegate_->imageViewToolTipStringForObject(*this, item).value_or(QString());
}

QString KRImageView::dragSourceToken() const {
    return processToken() + "/" + QString::number(viewNumber_);
}

KRImageView* KRImageView::viewForDragSourceToken(const QByteArray& token) {
    QList<QByteArray> parts = token.split('/');
    // A UUID contains no slash, so a valid token splits into exactly two parts, the process token
    // and the view number. Anything else, including a number that does not parse, yields null.
    if (parts.size() != 2 || QString::fromLatin1(parts[0]) != processToken()) return nullptr;
    bool ok = false;
    quint64 number = parts[1].toULongLong(&ok);
    return ok ? liveViews().value(number, nullptr) : nullptr;
}

bool KRImageView::event(QEvent* event) {
    if (event->type() == QEvent::ToolTip) {
        auto* help = static_cast<QHelpEvent*>(event);
        QString text = displayToolTips_ ? toolTipStringAtPoint(help->pos()) : QString();
        if (text.isEmpty()) {
            QToolTip::hideText();
            event->ignore();
        } else {
            // Names come from peers and files: shown as plain text.
            QToolTip::showText(help->globalPos(), Qt::convertFromPlainText(text), this,
                               rectForItem(itemAtPoint(help->pos())).toAlignedRect());
        }
        // Handled even without a text, so QWidget's own tool-tip handling does not run.
        return true;
    }
    // Being put into a scroll area or taken out of one changes the parent, so the filter moves to
    // the new viewport here.
    if (event->type() == QEvent::ParentChange) watchViewport();
    return QWidget::event(event);
}
