// The image grid view for scripts/screenshots: 200 generated items
// (coloured pictures of several shapes, names long enough to be elided,
// names with "&" and markup) in fixed cells of 156 with automatic columns,
// saved as PNGs: the selection with focus, in an inactive window and
// without focus, a rubber band and a drop line caught mid-gesture, and
// photo frames. Included by wn_ui_gallery.cpp; GUI thread.
#pragma once

#include <QApplication>
#include <QBuffer>
#include <QDir>
#include <QDragEnterEvent>
#include <QLineEdit>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollArea>
#include <QVBoxLayout>
#include <cstdio>

#include "../GridTestModel.h"
#include "ui/grid/KRImageView.h"

namespace GridGallery {

// Builds a window around the image grid, puts it into one state after another with real Qt events,
// and writes a picture of each. render() makes a fresh Scene for each group of pictures, so a
// selection, a band or a drag does not carry over to the next group. Scene gets its model from
// items() and offers helpers to select rows and send mouse events. save() lets pending events run
// before it takes the picture, and failures are counted, not thrown.
inline void settle() {
    for (int i = 0; i < 20; ++i) QApplication::processEvents();
}

// Draws the widget itself and not the screen, so windows lying over it do not appear. False means
// that the file could not be written.
inline bool save(QWidget* widget, const QString& dir, const QString& name) {
    settle();
    QString path = QDir(dir).filePath(name);
    bool ok = widget->grab().save(path, "PNG");
    std::printf("%s %s\n", ok ? "wrote" : "could not write", path.toUtf8().constData());
    return ok;
}

// Pictures of three shapes, each with a lighter band and its number so a
// stretched or cut picture shows.
inline std::vector<GridTestModel::Item> items(int count) {
    std::vector<GridTestModel::Item> result;
    const QSize shapes[] = {{300, 300}, {400, 200}, {150, 300}};
    for (int i = 0; i < count; ++i) {
        QImage image(shapes[i % 3], QImage::Format_ARGB32_Premultiplied);
        // The hue advances by 37 degrees and wraps at 360, so neighbours differ clearly: item 9
        // has 333 and item 10 has 10.
        QColor colour = QColor::fromHsv((i * 37) % 360, 170, 210);
        image.fill(colour);
        QPainter painter(&image);
        painter.fillRect(QRect(0, 0, image.width(), image.height() / 5), colour.lighter(140));
        painter.setPen(Qt::white);
        QFont font("DejaVu Sans");
        font.setPixelSize(image.height() / 4);
        font.setBold(true);
        painter.setFont(font);
        painter.drawText(image.rect(), Qt::AlignCenter, QString::number(i + 1));
        // Ends the painting before the image is copied into the result.
        painter.end();
        QString name;
        // Names repeat every 5 items and shapes every 3, so each pairing of the two turns up
        // within 15 items.
        switch (i % 5) {
            case 0:
                name = QString("Album %1").arg(i + 1);
                break;
            case 1:
                name = QString("A very long album name that goes on and on, number %1").arg(i + 1);
                break;
            case 2:
                name = QString("Simon & Garfunkel %1").arg(i + 1);
                break;
            case 3:
                name = QString("<b>Not bold</b> %1").arg(i + 1);
                break;
            default:
                name = QString::fromUtf8("Björk — Homogenic, Vespertine & Medúlla %1").arg(i + 1);
        }
        result.push_back({name, image, QString("id%1").arg(i), false, name});
    }
    return result;
}

struct Scene {
    // Declared before the window so that it is destroyed after it: members go in reverse order,
    // and the view inside the window still refers to the model.
    GridTestModel model{items(200)};
    QWidget window;
    // These three are owned by the window through the layout and the scroll area; Scene only keeps
    // the pointers.
    QScrollArea* area;
    KRImageView* view;
    QLineEdit* elsewhere;

    Scene() {
        window.setWindowTitle("Image grid");
        auto* layout = new QVBoxLayout(&window);
        layout->setContentsMargins(0, 0, 0, 0);
        area = new QScrollArea;
        area->setFrameShape(QFrame::NoFrame);
        // A permanent scroll bar keeps the viewport's width the same whatever the content's
        // height, and with it the automatic column count.
        area->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
        view = new KRImageView;
        view->setUseFixedImageSize(true);
        view->setFixedImageSize({156, 156});
        view->setAutoCalculateColumnCount(true);
        view->setAllowsMultipleSelection(true);
        view->setBackgroundColor(QColor(40, 40, 40));
        view->setNameColor(QColor(225, 225, 225));
        view->setUseShadow(true);
        area->setWidget(view);
        layout->addWidget(area);
        elsewhere = new QLineEdit;
        elsewhere->setPlaceholderText("another widget with the focus");
        layout->addWidget(elsewhere);
        view->setModel(&model);
        window.setGeometry(30, 30, 1000, 680);
        window.show();
        window.activateWindow();
        settle();
    }

    // Rows count from 0 while the pictures are numbered from 1, so row 3 is the picture marked 4.
    void select(std::initializer_list<int> rows) {
        QModelIndexList list;
        for (int row : rows) list << model.index(row, 0);
        view->changeSelectionAfterClickTo(list);
    }

    // The position is in the view's coordinates. The buttons argument is the state after the
    // event: the left button for a press or a drag, none for the release. The event is handled
    // before sendEvent() returns.
    void mouse(QEvent::Type type, QPointF at, Qt::MouseButtons buttons) {
        QMouseEvent event(type, at, view->mapToGlobal(at), Qt::LeftButton, buttons, Qt::NoModifier);
        QApplication::sendEvent(view, &event);
    }
};

inline int render(const QString& dir) {
    int failures = 0;
    {
        Scene scene;
        scene.view->setFocus();
        scene.select({1, 3, 4, 9});
        failures += !save(&scene.window, dir, "grid-selection-focus.png");
        // A second window takes the activation away, while the view keeps its place as the first
        // window's focus widget.
        QWidget other;
        other.setGeometry(600, 500, 200, 100);
        other.show();
        other.activateWindow();
        settle();
        failures += !save(&scene.window, dir, "grid-selection-inactive-window.png");
        scene.window.activateWindow();
        // Now the window is active again but the line edit has the focus, the third way a
        // selection can look.
        scene.elsewhere->setFocus();
        failures += !save(&scene.window, dir, "grid-selection-no-focus.png");
        scene.view->setDrawSelectionBorderWhenInactive(true);
        scene.view->update();
        failures += !save(&scene.window, dir, "grid-selection-no-focus-drawn.png");
    }
    {
        // The band from the left margin of row 1 across two rows.
        Scene scene;
        scene.view->setFocus();
        scene.mouse(QEvent::MouseButtonPress, {2, 170}, Qt::LeftButton);
        scene.mouse(QEvent::MouseMove, {2, 200}, Qt::LeftButton);
        scene.mouse(QEvent::MouseMove, {520, 420}, Qt::LeftButton);
        // Saved before the release, while the band is still being dragged.
        failures += !save(&scene.window, dir, "grid-rubber-band.png");
        scene.mouse(QEvent::MouseButtonRelease, {520, 420}, Qt::NoButton);
    }
    {
        // A picture dragged over item 15: highlight and insertion line.
        Scene scene;
        scene.view->setAllowsDragReception(true);
        QMimeData data;
        QByteArray png;
        QBuffer buffer(&png);
        buffer.open(QIODevice::WriteOnly);
        QImage(8, 8, QImage::Format_ARGB32).save(&buffer, "PNG");
        data.setData("image/png", png);
        // The index counts from 0, so the picture under the pointer shows the number 16.
        QPoint at = scene.view->rectForImageObjectWithIndex(15).center().toPoint();
        // Enter comes before move, the order in which Qt delivers a drag to a widget.
        QDragEnterEvent enter(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(scene.view, &enter);
        QDragMoveEvent move(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(scene.view, &move);
        failures += !save(&scene.window, dir, "grid-drop-line.png");
        // Ends the drag in the view after the picture, while the mime data on this stack still
        // exists.
        QDragLeaveEvent leave;
        QApplication::sendEvent(scene.view, &leave);
    }
    {
        Scene scene;
        scene.view->setUsePhotoFrame(true);
        scene.view->setBackgroundColor(QColor(200, 200, 200));
        // Replaces Scene's light name colour, hard to read on this light background, with an
        // invalid QColor.
        scene.view->setNameColor(QColor());
        scene.view->setFocus();
        scene.select({2});
        failures += !save(&scene.window, dir, "grid-photo-frames.png");
    }
    return failures;
}

}  // namespace GridGallery
