// The song list's table: whole rows selected, our header and corner box.
// A right click on a row that is not selected selects that row alone
// (and focuses the table) before the menu opens; on a selected row the
// selection stays. No row under the mouse: no menu. GUI thread only.
#pragma once

#include <QTableView>

class QMenu;

class WNTableView : public QTableView {
    Q_OBJECT
  public:
    explicit WNTableView(QWidget* parent = nullptr);

    // The menu of a right click on a row (not owned).
    void setMenu(QMenu* menu) { menu_ = menu; }

  signals:
    void returnPressed();

  protected:
    void contextMenuEvent(QContextMenuEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

  private:
    QMenu* menu_ = nullptr;
};
