// Menu helpers. An item's "action" is a name kept on the QAction (the
// property "wnAction"), its "target" the object kept with it ("wnTarget"),
// so items can be found and removed by the pair. GUI thread only.
#pragma once

#include <QAction>
#include <QKeySequence>
#include <QMenu>
#include <QStringList>

namespace QXMenu {

// Appends an item and returns it (owned by the menu). The title is shown as
// given: callers pass data (a peer's name) through `plainMenuText` first.
QAction* addItemWithTitle(QMenu* menu, const QString& title, const QString& action,
                          const QKeySequence& keyEquivalent, int tag, QObject* target,
                          int indentationLevel);

// The menu's last item; nullptr for an empty menu.
QAction* lastItem(const QMenu* menu);

// For each action name in order, removes the first item with that action
// and that target (any target when `target` is nullptr and the item has
// none); when none is found, logs "could not find menu item with action: "
// and the name, and goes on.
void removeItemsWithTarget(QMenu* menu, const QObject* target, const QStringList& actions);
void removeItemsWithActions(QMenu* menu, const QStringList& actions);

// The action's name, tag and indentation kept on an item.
QString actionOf(const QAction* item);
int tagOf(const QAction* item);
int indentationLevelOf(const QAction* item);

// Text for an action or button made from data: every "&" doubled so it
// shows as itself instead of marking a shortcut letter.
QString plainMenuText(const QString& text);

}  // namespace QXMenu
