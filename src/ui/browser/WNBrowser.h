// The column browser's widget: three titled columns side by side (artists,
// albums, songs), each a list over its own model, present even when empty.
// A right click on a row selects that row first and opens the browser's
// menu; a right click on empty space opens nothing. A double click or
// Return anywhere is `doubleClicked`. Right and Left move between columns.
// GUI thread only.
#pragma once

#include <QListView>
#include <QWidget>
#include <functional>

class QLabel;
class QMenu;

class WNBrowserColumn : public QListView {
    Q_OBJECT
  public:
    WNBrowserColumn(int column, QWidget* parent);
    int matrixColumn() const { return column_; }

  signals:
    // The user right-clicked row `row` at `globalPos`.
    void contextMenuRequestedForRow(int row, QPoint globalPos);
    void returnPressed();
    void moveToColumn(int column);

  protected:
    void contextMenuEvent(QContextMenuEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

  private:
    int column_;
};

class WNBrowser : public QWidget {
    Q_OBJECT
  public:
    static constexpr int kColumnCount = 3;

    explicit WNBrowser(QWidget* parent = nullptr);

    WNBrowserColumn* column(int index) const { return columns_[index]; }
    QLabel* titleLabel(int index) const { return titles_[index]; }
    void setColumnTitle(int index, const QString& title);

    // The menu a right click on a row opens (not owned); none: no menu.
    void setMenu(QMenu* menu) { menu_ = menu; }
    QMenu* menu() const { return menu_; }

    // The browser's delegate for row selection: selects `row` of `column`
    // alone and opens the columns after it afresh. Without one the browser
    // selects the row itself and clears the columns after it.
    using RowSelector = std::function<void(int row, int column)>;
    void setRowSelector(RowSelector selector) { rowSelector_ = std::move(selector); }
    void selectRowInColumn(int row, int column);

  signals:
    void doubleClicked();

  protected:
    void resizeEvent(QResizeEvent* event) override;

  private:
    void layoutColumns();

    WNBrowserColumn* columns_[kColumnCount] = {};
    QLabel* titles_[kColumnCount] = {};
    QMenu* menu_ = nullptr;
    RowSelector rowSelector_;
};
