/*
 * Paints the program's pictures in code and hands them out by file name. A catalogue, built at the
 * first request, maps each name to a size and a painting function; small factories make those
 * functions for families of pictures that differ in colour, state or part. Only the recipes are
 * kept: a picture is painted afresh each time it is asked for or written to disk. The painting
 * functions work in pixel coordinates on a transparent image and rely on the painter state that
 * the rendering step sets up.
 */
#include "ui/WNImageArt.h"

#include <QDir>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>
#include <functional>
#include <map>

namespace WNImageArt {
namespace {

using Painter = std::function<void(QPainter&, const QRectF&)>;

// A recipe, not a picture: `paint` runs at render time and receives the rectangle from (0, 0) to
// `size`.
struct Art {
    QSize size;
    Painter paint;
};

QImage render(const Art& art) {
    QImage image(art.size, QImage::Format_ARGB32_Premultiplied);
    // A new QImage holds uninitialised memory, so without this the parts a recipe leaves unpainted
    // would show garbage.
    image.fill(Qt::transparent);
    QPainter p(&image);
    // On for every recipe; those that need hard pixel edges switch it off themselves.
    p.setRenderHint(QPainter::Antialiasing);
    art.paint(p, QRectF(QPointF(0, 0), QSizeF(art.size)));
    return image;
}

// The colours are tied to the rectangle given here, not to the shape later filled: a shape smaller
// than `r` shows only its share of the range, and beyond the ends the end colours continue.
QLinearGradient vertical(const QRectF& r, QColor top, QColor bottom) {
    QLinearGradient g(r.topLeft(), r.bottomLeft());
    g.setColorAt(0, top);
    g.setColorAt(1, bottom);
    return g;
}

// A round glossy button face with a symbol drawn by `symbol`.
Art transportButton(int side, bool pressed, std::function<void(QPainter&, const QRectF&)> symbol) {
    // Captured by value, as in the other factories: the function stays in the catalogue long after
    // the parameters are gone.
    return {QSize(side, side), [=](QPainter& p, const QRectF& r) {
                // The inset leaves room for the outline, half of which lies outside the ellipse;
                // without it the image edge would cut the circle flat.
                QRectF face = r.adjusted(1, 1, -1, -1);
                p.setPen(QPen(QColor(20, 20, 24), 1));
                p.setBrush(vertical(face, pressed ? QColor(70, 72, 80) : QColor(118, 122, 134),
                                    pressed ? QColor(28, 29, 33) : QColor(44, 46, 52)));
                p.drawEllipse(face);
                p.setPen(Qt::NoPen);
                p.setBrush(QColor(255, 255, 255, pressed ? 20 : 45));
                // The highlight sits in the upper part of the face: for side 32 the face is 30
                // wide, so it starts at (6.4, 3) and measures 19.2 by 12.
                p.drawEllipse(QRectF(face.x() + face.width() * 0.18, face.y() + 2,
                                     face.width() * 0.64, face.height() * 0.4));
                // The symbol functions set no colours; they fill with this brush and the absent
                // pen, so both must be set before the call.
                p.setBrush(pressed ? QColor(190, 200, 215) : QColor(245, 245, 245));
                symbol(p, face);
            }};
}

void playSymbol(QPainter& p, const QRectF& f) {
    QPointF c = f.center();
    // Sizes follow the face: at 30 wide, s is 6.6, the flat side lies 5.28 left of the centre and
    // the tip 7.26 right of it.
    double s = f.width() * 0.22;
    p.drawPolygon(
        QPolygonF({QPointF(c.x() - s * 0.8, c.y() - s), QPointF(c.x() - s * 0.8, c.y() + s),
                   QPointF(c.x() + s * 1.1, c.y())}));
}
void pauseSymbol(QPainter& p, const QRectF& f) {
    QPointF c = f.center();
    // With a 30 wide face s is 6: two bars of 4.2 with a gap of 3.6, symmetrical about the centre.
    double s = f.width() * 0.2;
    p.drawRect(QRectF(c.x() - s, c.y() - s, s * 0.7, s * 2));
    p.drawRect(QRectF(c.x() + s * 0.3, c.y() - s, s * 0.7, s * 2));
}
void skipSymbol(QPainter& p, const QRectF& f, bool forward) {
    QPointF c = f.center();
    double s = f.width() * 0.17;
    // Mirrors every horizontal distance, so both directions share the same geometry.
    double dir = forward ? 1 : -1;
    // The rear triangle's tip reaches 0.1 s past the centre, where the front one begins, so the
    // two overlap slightly and no gap shows.
    for (double offset : {-s, 0.0}) {
        double x0 = c.x() + dir * offset;
        p.drawPolygon(QPolygonF(
            {QPointF(x0, c.y() - s), QPointF(x0, c.y() + s), QPointF(x0 + dir * s * 1.1, c.y())}));
    }
    double bar = c.x() + dir * s * 1.15;
    // The rectangle grows to the right, so the backward bar starts 2 further left; both then cover
    // 1.15 s to 1.15 s + 2 from the centre.
    p.drawRect(QRectF(forward ? bar : bar - 2, c.y() - s, 2, s * 2));
}

// One piece of a horizontal three-part bar (part 0 left cap, 1 middle, 2
// right cap): a rounded bar that runs on past the piece's open sides.
Art barPiece(int width, int height, QColor top, QColor bottom, QColor edge, int part) {
    return {QSize(width, height), [=](QPainter& p, const QRectF& r) {
                // An open side runs 20 past the image, far more than the corner radius, so its
                // rounding and outline are clipped away. A middle piece 4 wide draws from -20 to
                // 24 and shows only straight edges, hence identical columns.
                double left = part == 0 ? 0.5 : -20;
                double right = part == 2 ? r.width() - 0.5 : r.width() + 20;
                QRectF bar(left, 0.5, right - left, r.height() - 1);
                // Half the height of the inset bar, which makes the cap a half circle: 2 for
                // height 5, 3 for height 7.
                double radius = r.height() / 2 - 0.5;
                p.setPen(QPen(edge, 1));
                p.setBrush(vertical(r, top, bottom));
                p.drawRoundedRect(bar, radius, radius);
            }};
}

Art knob(QSize size, QColor light, QColor dark, bool round) {
    return {size, [=](QPainter& p, const QRectF& r) {
                QRectF k = r.adjusted(0.5, 0.5, -0.5, -0.5);
                // The light spot lies up and left of the middle: an 11 by 11 knob has its centre
                // at (5.5, 5.5) and the spot at (3.5, 3).
                QRadialGradient g(k.center() - QPointF(k.width() * 0.2, k.height() * 0.25),
                                  k.width());
                g.setColorAt(0, light);
                g.setColorAt(1, dark);
                p.setPen(QPen(QColor(40, 40, 44), 1));
                p.setBrush(g);
                if (round) {
                    p.drawEllipse(k);
                } else {
                    // Half the width as radius turns a tall knob into a pill: 9 by 13 gives a
                    // shape 8 by 12, with round ends of radius 4 and 4 of straight side between.
                    p.drawRoundedRect(k, k.width() / 2, k.width() / 2);
                }
            }};
}

// One pixel wide because the colour changes only from top to bottom; stretching or repeating it
// sideways gives the same strip.
Art headerStrip(QColor top, QColor bottom) {
    return {QSize(1, 17), [=](QPainter& p, const QRectF& r) {
                p.setRenderHint(QPainter::Antialiasing, false);
                p.fillRect(r, vertical(r, top, bottom));
            }};
}

Art headerTriangle(bool up) {
    // The points are fixed for a 7 by 7 image, so the rectangle is ignored; y grows downwards,
    // which puts the upward tip at y 1.
    return {QSize(7, 7), [=](QPainter& p, const QRectF&) {
                p.setPen(Qt::NoPen);
                p.setBrush(QColor(60, 60, 60));
                if (up) {
                    p.drawPolygon(QPolygonF({QPointF(0.5, 6), QPointF(6.5, 6), QPointF(3.5, 1)}));
                } else {
                    p.drawPolygon(QPolygonF({QPointF(0.5, 1), QPointF(6.5, 1), QPointF(3.5, 6)}));
                }
            }};
}

// The three view-mode buttons: a grid of covers, columns, rows.
Art modeButton(int kind, bool selected) {
    return {QSize(30, 22), [=](QPainter& p, const QRectF& r) {
                QRectF face = r.adjusted(0.5, 0.5, -0.5, -0.5);
                p.setPen(QPen(QColor(25, 25, 28), 1));
                p.setBrush(vertical(face, selected ? QColor(60, 62, 70) : QColor(120, 124, 134),
                                    selected ? QColor(36, 37, 42) : QColor(70, 72, 80)));
                p.drawRoundedRect(face, 4, 4);
                p.setPen(Qt::NoPen);
                p.setBrush(selected ? QColor(150, 200, 255) : QColor(235, 235, 235));
                // `kind` is the index used by the catalogue's loop: 0 the grid, 1 the columns,
                // anything else the rows. All three symbols span x 8 to 22, the middle of the 30
                // wide button.
                if (kind == 0) {
                    for (int row = 0; row < 2; ++row)
                        for (int col = 0; col < 3; ++col)
                            p.drawRect(QRectF(8 + col * 5, 6 + row * 5, 4, 4));
                } else if (kind == 1) {
                    for (int col = 0; col < 3; ++col) p.drawRect(QRectF(8 + col * 5, 6, 4, 10));
                } else {
                    for (int row = 0; row < 4; ++row) p.drawRect(QRectF(8, 5.5 + row * 3, 14, 2));
                }
            }};
}

Art windowBackground(bool active) {
    return {QSize(64, 64), [=](QPainter& p, const QRectF& r) {
                p.setRenderHint(QPainter::Antialiasing, false);
                p.fillRect(r, active ? QColor(52, 54, 60) : QColor(78, 79, 83));
                // A fine diagonal weave, the same at the tile's edges.
                p.setPen(QColor(255, 255, 255, active ? 10 : 8));
                // The step of 4 divides 64, so the lines meet those of the neighbouring tile.
                // Starting at -64 covers the lower left half: the line from -60 enters the tile at
                // (0, 60).
                for (int i = -64; i < 64; i += 4) p.drawLine(i, 0, i + 64, 64);
            }};
}

Art shuffle(bool active) {
    return {QSize(24, 16), [=](QPainter& p, const QRectF&) {
                QColor c = active ? QColor(120, 190, 255) : QColor(150, 150, 150);
                p.setPen(QPen(c, 1.6, Qt::SolidLine, Qt::RoundCap));
                p.setBrush(Qt::NoBrush);
                QPainterPath a;
                a.moveTo(3, 4);
                // Both control points lie at x 11, halfway between the ends, so the curve leaves
                // and arrives level and crosses its mirror image at (11, 8).
                a.cubicTo(11, 4, 11, 12, 19, 12);
                QPainterPath b;
                b.moveTo(3, 12);
                b.cubicTo(11, 12, 11, 4, 19, 4);
                p.drawPath(a);
                p.drawPath(b);
                p.setPen(Qt::NoPen);
                p.setBrush(c);
                // The arrowheads begin at x 18, before the curves end at 19, and so hide the round
                // line ends.
                p.drawPolygon(QPolygonF({QPointF(18, 1.5), QPointF(22.5, 4), QPointF(18, 6.5)}));
                p.drawPolygon(QPolygonF({QPointF(18, 9.5), QPointF(22.5, 12), QPointF(18, 14.5)}));
            }};
}

// The map is built once, on the first call, and the reference stays valid until the program ends.
// It is ordered by name, and a name assigned twice would silently keep the later recipe.
const std::map<QString, Art>& catalogue() {
    static const std::map<QString, Art> arts = [] {
        std::map<QString, Art> m;
        auto play = [](bool pressed) { return transportButton(32, pressed, playSymbol); };
        m["Play.png"] = play(false);
        m["Play-pressed.png"] = play(true);
        m["Pause.png"] = transportButton(32, false, pauseSymbol);
        m["Pause-pressed.png"] = transportButton(32, true, pauseSymbol);
        for (bool pressed : {false, true}) {
            QString suffix = pressed ? "-pressed.png" : ".png";
            // A recipe's symbol takes only painter and face, so the lambda fixes the direction.
            m["Next" + suffix] = transportButton(
                28, pressed, [](QPainter& p, const QRectF& f) { skipSymbol(p, f, true); });
            m["Previous" + suffix] = transportButton(
                28, pressed, [](QPainter& p, const QRectF& f) { skipSymbol(p, f, false); });
        }
        m["shuffle-active.png"] = shuffle(true);
        m["shuffle-disabled.png"] = shuffle(false);
        m["window-BG.png"] = windowBackground(true);
        m["window-BG_inactive.png"] = windowBackground(false);
        // The order must match the `kind` numbers of modeButton, since the index chooses both name
        // and symbol.
        const char* modes[] = {"IconView", "ColumnView", "TableView"};
        for (int kind = 0; kind < 3; ++kind) {
            m[QString(modes[kind]) + ".png"] = modeButton(kind, false);
            m[QString(modes[kind]) + "-selected.png"] = modeButton(kind, true);
        }
        // Volume: a thin dark groove filled in light blue.
        const char* parts[] = {"left", "middle", "right"};
        // `part` selects the name and the open sides together. Groove and filling get the same
        // width and height, so their pieces line up when laid over each other.
        for (int part = 0; part < 3; ++part) {
            int width = part == 1 ? 4 : 3;
            m[QString("Volume-Background-%1.png").arg(parts[part])] = barPiece(
                width, 5, QColor(22, 22, 26), QColor(60, 62, 68), QColor(15, 15, 18), part);
            m[QString("Volume-LoadingBar-%1.png").arg(parts[part])] = barPiece(
                width, 5, QColor(170, 215, 255), QColor(70, 140, 220), QColor(30, 70, 130), part);
        }
        m["Volume-Slider.png"] =
            knob(QSize(11, 11), QColor(255, 255, 255), QColor(160, 164, 172), true);
        m["Volume-Slider-pressed.png"] =
            knob(QSize(11, 11), QColor(200, 220, 255), QColor(90, 120, 170), true);
        // Progress: a light groove with a grey fill.
        const char* progress[] = {"Left", "Middle", "Right"};
        // Unlike the volume pieces, the caps here are as wide as the middle: with height 7 the
        // rounding ends at x 3.5, which a width of 3 would cut off.
        for (int part = 0; part < 3; ++part) {
            int width = 4;
            m[QString("Progress%1.png").arg(progress[part])] = barPiece(
                width, 7, QColor(30, 31, 35), QColor(74, 76, 84), QColor(18, 18, 20), part);
            m[QString("Progress%1-filled.png").arg(progress[part])] = barPiece(
                width, 7, QColor(236, 236, 236), QColor(160, 162, 168), QColor(60, 60, 64), part);
        }
        m["ProgressSlider.png"] =
            knob(QSize(9, 13), QColor(255, 255, 255), QColor(150, 152, 160), false);
        m["Speakers-PopupMenu.png"] = {
            QSize(40, 22), [](QPainter& p, const QRectF& r) {
                QRectF f = r.adjusted(0.5, 0.5, -0.5, -0.5);
                p.setPen(QPen(QColor(18, 18, 20), 1));
                p.setBrush(vertical(f, QColor(96, 99, 108), QColor(44, 46, 52)));
                p.drawRoundedRect(f, 5, 5);
            }};
        // Two triangles mirrored about y 6, the upper pointing up and the lower down, with 2
        // pixels between them.
        m["Speakers-PopupMenuTriangle.png"] = {
            QSize(7, 12), [](QPainter& p, const QRectF&) {
                p.setPen(Qt::NoPen);
                p.setBrush(QColor(235, 235, 235));
                p.drawPolygon(QPolygonF({QPointF(0.5, 5), QPointF(6.5, 5), QPointF(3.5, 1)}));
                p.drawPolygon(QPolygonF({QPointF(0.5, 7), QPointF(6.5, 7), QPointF(3.5, 11)}));
            }};
        m["tableHeaderBG.png"] = headerStrip(QColor(250, 250, 250), QColor(222, 222, 224));
        m["tableHeaderBG-selected.png"] = headerStrip(QColor(205, 225, 250), QColor(150, 190, 238));
        m["tableHeaderBG-selected_inactive.png"] =
            headerStrip(QColor(236, 236, 238), QColor(196, 196, 200));
        m["tableHeaderBG-triangleUp.png"] = headerTriangle(true);
        m["tableHeaderBG-triangleDown.png"] = headerTriangle(false);
        m["currentlyPlaying_19x19.png"] = {
            QSize(19, 19), [](QPainter& p, const QRectF& r) {
                p.setPen(Qt::NoPen);
                p.setBrush(QColor(60, 130, 220));
                p.drawEllipse(r.adjusted(1, 1, -1, -1));
                p.setBrush(Qt::white);
                // A speaker with one sound wave.
                p.drawRect(QRectF(5, 7.5, 2.5, 4));
                p.drawPolygon(QPolygonF(
                    {QPointF(7, 7.5), QPointF(10.5, 5), QPointF(10.5, 14), QPointF(7, 11.5)}));
                p.setPen(QPen(Qt::white, 1.2));
                p.setBrush(Qt::NoBrush);
                // Qt counts arc angles in sixteenths of a degree, anticlockwise from the right:
                // this one runs from -60 to 60 degrees and so opens towards the speaker.
                p.drawArc(QRectF(9, 6, 5, 7), -60 * 16, 120 * 16);
            }};
        // Paints nothing; the transparent fill from render() is the whole picture.
        m["Clear_16x16.png"] = {QSize(16, 16), [](QPainter&, const QRectF&) {}};
        // The cover of an album without art: a record on a dark sleeve.
        m["DefaultCover300x300.png"] = {
            QSize(300, 300), [](QPainter& p, const QRectF& r) {
                p.setPen(Qt::NoPen);
                p.setBrush(vertical(r, QColor(88, 90, 98), QColor(44, 45, 50)));
                p.drawRect(r);
                QPointF c = r.center();
                QRadialGradient disc(c, 110);
                disc.setColorAt(0, QColor(40, 40, 44));
                disc.setColorAt(1, QColor(16, 16, 18));
                p.setBrush(disc);
                p.drawEllipse(c, 110, 110);
                p.setPen(QPen(QColor(255, 255, 255, 28), 1.5));
                p.setBrush(Qt::NoBrush);
                // Seven grooves, at radii 44, 53 and so on to 98, between the label's edge at 34
                // and the record's at 110.
                for (int radius = 44; radius < 106; radius += 9) p.drawEllipse(c, radius, radius);
                p.setPen(Qt::NoPen);
                p.setBrush(QColor(70, 150, 240));
                p.drawEllipse(c, 34, 34);
                // The sleeve's bottom colour, so the centre hole seems to look through the record;
                // it must be painted after the label.
                p.setBrush(QColor(44, 45, 50));
                p.drawEllipse(c, 5, 5);
            }};
        // Drawn over covers: a soft gloss over the upper part, clear below.
        m["CoverArtwork-Overlay.png"] = {
            QSize(300, 300), [](QPainter& p, const QRectF& r) {
                QPainterPath gloss;
                gloss.moveTo(r.topLeft());
                gloss.lineTo(r.topRight());
                // The gloss ends at 114 on the right edge and 138 on the left, joined by a
                // slanting curve whose control points reach no lower than 156, where the gradient
                // ends too.
                gloss.lineTo(r.right(), r.height() * 0.38);
                gloss.cubicTo(r.width() * 0.7, r.height() * 0.5, r.width() * 0.3, r.height() * 0.52,
                              r.left(), r.height() * 0.46);
                gloss.closeSubpath();
                p.setPen(Qt::NoPen);
                p.setBrush(vertical(QRectF(r.topLeft(), QSizeF(r.width(), r.height() * 0.52)),
                                    QColor(255, 255, 255, 110), QColor(255, 255, 255, 25)));
                p.drawPath(gloss);
                p.setPen(QPen(QColor(255, 255, 255, 60), 2));
                p.setBrush(Qt::NoBrush);
                // A pen of 2 centred one pixel inside covers exactly the outer two pixels; on the
                // edge itself half of it would be lost.
                p.drawRect(r.adjusted(1, 1, -1, -1));
            }};
        m["AppIcon.png"] = {QSize(128, 128), [](QPainter& p, const QRectF& r) {
                                QRectF f = r.adjusted(8, 8, -8, -8);
                                p.setPen(Qt::NoPen);
                                p.setBrush(vertical(f, QColor(70, 150, 240), QColor(20, 60, 150)));
                                p.drawRoundedRect(f, 24, 24);
                                p.setPen(QPen(Qt::white, 7, Qt::SolidLine, Qt::RoundCap));
                                p.setBrush(Qt::NoBrush);
                                // A nest of three waves.
                                for (int i = 0; i < 3; ++i) {
                                    QPainterPath wave;
                                    // Baselines at 46, 64 and 82, the middle one at the icon's
                                    // centre; the waves run from x 28 to 100, centred likewise.
                                    double y = 46 + i * 18;
                                    wave.moveTo(28, y);
                                    wave.cubicTo(45, y - 14, 60, y + 14, 76, y);
                                    wave.cubicTo(88, y - 10, 96, y + 6, 100, y);
                                    p.drawPath(wave);
                                }
                            }};
        return m;
    }();
    return arts;
}

}  // namespace

QStringList names() {
    QStringList out;
    for (const auto& entry : catalogue()) out << entry.first;
    return out;
}

QImage draw(const QString& fileName) {
    auto found = catalogue().find(fileName);
    // The match is exact, with case and ".png"; an unknown name gives a null image. Each call
    // paints again, so a caller that needs the picture often should keep it.
    return found == catalogue().end() ? QImage() : render(found->second);
}

bool writeAll(const QString& folder) {
    // Also succeeds when the folder already exists.
    if (!QDir().mkpath(folder)) return false;
    for (const auto& entry : catalogue()) {
        // Stops at the first picture that cannot be saved; those already written stay, and files
        // of the same names are replaced.
        if (!render(entry.second).save(QDir(folder).filePath(entry.first), "PNG")) return false;
    }
    return true;
}

}  // namespace WNImageArt
