/*
 * Stores an action name, target, tag and indentation level on ordinary QActions, so that menu
 * items can later be found and removed by name and target. The adding function writes these values
 * and the small readers return them; no signal is connected here.
 */
#include "ui/QXMenu.h"

#include <QPointer>

#include "platform/SystemLog.h"

namespace QXMenu {

QAction* addItemWithTitle(QMenu* menu, const QString& title, const QString& action,
                          const QKeySequence& keyEquivalent, int tag, QObject* target,
                          int indentationLevel) {
    // Indentation has no look of its own in Qt menus: leading spaces show it.
    QString shown = QString(indentationLevel * 4, ' ') + title;
    // The menu becomes the parent of the new action, which the removal relies on.
    QAction* item = menu->addAction(shown);
    item->setShortcut(keyEquivalent);
    item->setData(tag);
    item->setProperty("wnAction", action);
    item->setProperty("wnTarget", QVariant::fromValue(static_cast<QObject*>(target)));
    item->setProperty("wnIndentationLevel", indentationLevel);
    return item;
}

QAction* lastItem(const QMenu* menu) {
    const auto items = menu->actions();
    return items.isEmpty() ? nullptr : items.back();
}

// Each name removes at most the first matching item; a name without a match is logged and the rest
// continue.
void removeItemsWithTarget(QMenu* menu, const QObject* target, const QStringList& actions) {
    for (const QString& name : actions) {
        QAction* found = nullptr;
        for (QAction* item : menu->actions()) {
            if (actionOf(item) == name && item->property("wnTarget").value<QObject*>() == target) {
                found = item;
                break;
            }
        }
        if (!found) {
            platform::systemLog("could not find menu item with action: " + name.toStdString());
            continue;
        }
        menu->removeAction(found);
        // Removing an action only detaches it. One owned by this menu is deleted; one with another
        // parent stays alive for its owner.
        if (found->parent() == menu) delete found;
    }
}

void removeItemsWithActions(QMenu* menu, const QStringList& actions) {
    // A null target matches items stored without a target, not items of every target.
    removeItemsWithTarget(menu, nullptr, actions);
}

QString actionOf(const QAction* item) { return item->property("wnAction").toString(); }
int tagOf(const QAction* item) { return item->data().toInt(); }
int indentationLevelOf(const QAction* item) { return item->property("wnIndentationLevel").toInt(); }

QString plainMenuText(const QString& text) {
    QString out = text;
    // Qt reads a single '&' as a mnemonic mark, so "Cut & Paste" must become "Cut && Paste".
    return out.replace("&", "&&");
}

}  // namespace QXMenu
