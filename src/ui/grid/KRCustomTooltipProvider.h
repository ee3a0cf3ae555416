// Custom tool-tip windows for an image grid view: after the mouse has
// rested one second over an item, the view's custom tool-tip delegate is
// asked to show its window for the item; any movement, scroll, key or
// change of focus takes it away again. Without a custom tool-tip delegate
// on the view nothing happens. Owned by the view; GUI thread only.
#pragma once

#include <QModelIndex>
#include <QObject>
#include <QPersistentModelIndex>
#include <QPointF>
#include <QRectF>
#include <QTimer>

class KRImageView;

// Shows and removes the tool-tip windows; set on the view by its owner
// (referenced, not owned). Both operations are optional.
class KRCustomTooltipDelegate {
  public:
    virtual ~KRCustomTooltipDelegate() = default;
    // Show the window for `item`, whose whole cell is `frame` (view
    // coordinates).
    virtual void viewDisplayCustomTooltipForItem(KRImageView& view, const QModelIndex& item,
                                                 const QRectF& frame) {}
    // Remove the window shown for the view, if any.
    virtual void removeCustomTooltipForView(KRImageView& view) {}
};

class KRCustomTooltipProvider : public QObject {
    Q_OBJECT
  public:
    static constexpr int kRestMs = 1000;

    explicit KRCustomTooltipProvider(KRImageView& view);

    // A mouse movement or a wheel turn at `viewPoint`: removes a shown tip
    // and, over an item, waits one second anew.
    void mouseMoved(const QPointF& viewPoint);
    // The second is over (the timer calls it; public for tests).
    void handleDisplayCustomTooltipTimer();
    // Removes the tip and stops waiting.
    void removeCustomTooltip();
    // The view's items changed: a shown tip stays only while its item is
    // still at the same position.
    void objectsChanged();

    QPersistentModelIndex lastCustomTooltipCandidateItem() const { return candidate_; }
    bool isTooltipShown() const { return shown_; }
    bool isWaiting() const { return timer_.isActive(); }

  private:
    KRImageView& view_;
    QPersistentModelIndex candidate_;
    QTimer timer_;
    int indexOfLastTooltippedItem_ = -1;
    bool shown_ = false;
};
