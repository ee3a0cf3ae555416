// The image, text and path helpers: aspect-fit geometry and pixels,
// reduction, decoding within limits, eliding, font fitting, shapes,
// gradients and rotation.
#include <gtest/gtest.h>

#include <QBuffer>
#include <QFontMetricsF>
#include <QPainter>

#include "UiHarness.h"
#include "support/TestSupport.h"
#include "ui/QXBezierPath.h"
#include "ui/QXImage.h"
#include "ui/QXStringDrawing.h"

namespace {

// Checks the image, text and path drawing helpers by painting into small in-memory pictures and
// reading back sizes, single pixels and path points. Many expected values follow by arithmetic
// from the input, so a failure points to a changed rule for scaling, rounding or placement. The
// small functions at the top make solid pictures and encoded bytes for the image tests, and a
// hand-built PNG header claims a size without holding the pixels. Text tests compare with widths
// measured in the same font instead of fixed numbers. No test depends on another having run.
QImage solid(QSize size, QColor colour, QImage::Format format = QImage::Format_ARGB32) {
    QImage image(size, format);
    image.fill(colour);
    return image;
}

// The buffer writes straight into `bytes`, which holds the whole encoded file once save returns.
// PNG, the default, is lossless, so a test may compare decoded pixels exactly.
QByteArray encoded(const QImage& image, const char* format = "PNG") {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, format);
    return bytes;
}

// The checksum that ends each PNG chunk, worked out bit by bit. A reader may reject a chunk whose
// checksum is wrong before it looks at the size, so the made-up header needs real ones.
uint32_t crc32(const QByteArray& data) {
    uint32_t crc = 0xffffffffu;
    for (char c : data) {
        // The cast matters where char is signed: 0x89 would otherwise widen to 0xffffff89 and flip
        // the upper 24 bits of the checksum too.
        crc ^= uint8_t(c);
        // `0u - (crc & 1u)` is all ones when the low bit is set and zero when not, so the
        // polynomial is mixed in only for a set bit, without a branch.
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// The signature and header chunk of a PNG of the size given: what a peer
// claiming a huge picture sends first.
QByteArray pngHeader(uint32_t width, uint32_t height) {
    // PNG stores its numbers with the highest byte first: 20000 is 0x4e20 and becomes the bytes 00
    // 00 4e 20.
    auto be32 = [](uint32_t v) {
        QByteArray b(4, 0);
        for (int i = 0; i < 4; ++i) b[i] = char((v >> (24 - 8 * i)) & 0xff);
        return b;
    };
    // The chunk's type is part of the string because the checksum covers type and data but not the
    // length. The length counts data only: 4 + 4 + 5 = 13.
    QByteArray chunk = "IHDR" + be32(width) + be32(height);
    // The explicit length keeps the zero bytes; without it the array would end at the first of
    // them.
    chunk += QByteArray("\x08\x06\x00\x00\x00", 5);
    // The start of the pixel data: the reader has the size by then.
    QByteArray data = QByteArray("IDAT") + QByteArray("\x78\x9c", 2);
    return QByteArray("\x89PNG\r\n\x1a\n", 8) + be32(13) + chunk + be32(crc32(chunk)) + be32(2) +
           data + be32(crc32(data));
}

// The smaller of the two side ratios sets the scale, and the space left over is split evenly. For
// 200 x 100 in a 100 x 100 square the scale is 0.5, the result 100 x 50, and the 50 spare rows put
// its top at 25. A side that comes to 0.1, as for 1 x 1000, gives an empty rectangle.
TEST(QXImage, CentredDrawRectangleKeepsTheAspectAndCentres) {
    struct Case {
        const char* name;
        QSizeF image;
        QRectF rect;
        QRectF expected;
    } cases[] = {
        {"wide into square", {200, 100}, {0, 0, 100, 100}, {0, 25, 100, 50}},
        {"wide into square elsewhere", {200, 100}, {10, 20, 100, 100}, {10, 45, 100, 50}},
        {"square into wide", {100, 100}, {0, 0, 50, 30}, {10, 0, 30, 30}},
        {"enlarged", {10, 20}, {0, 0, 100, 100}, {25, 0, 50, 100}},
        {"width rounds to nothing", {1, 1000}, {0, 0, 100, 100}, {}},
        {"empty image", {0, 10}, {0, 0, 100, 100}, {}},
        {"empty rectangle", {10, 10}, {0, 0, 0, 100}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(QXImage::centeredDrawRect(c.image, c.rect), c.expected);
    }
}

TEST(QXImage, DrawingCentredPaintsOnlyTheFittedRows) {
    QImage canvas = solid({100, 100}, Qt::white);
    {
        // The painter lives in its own block so that it has finished with the canvas before the
        // pixels are read.
        QPainter painter(&canvas);
        QXImage::drawCenteredInRect(painter, solid({200, 100}, Qt::black), QRectF(0, 0, 100, 100),
                                    QPainter::CompositionMode_SourceOver, 1.0, QColor(Qt::red));
    }
    // Columns 0 and 99 are left out because the frame covers them. The fitted picture fills rows
    // 25 to 74, and the frame is drawn inside it, on its outermost rows.
    for (int x : {1, 50, 98}) {
        for (int y = 0; y < 100; ++y) {
            QRgb expected = y < 25 || y > 74 ? qRgb(255, 255, 255) : qRgb(0, 0, 0);
            if (y == 25 || y == 74) expected = qRgb(255, 0, 0);  // the frame's top and bottom
            ASSERT_EQ(canvas.pixel(x, y), expected) << x << "," << y;
        }
    }
    EXPECT_EQ(canvas.pixel(0, 50), qRgb(255, 0, 0));   // frame, left
    EXPECT_EQ(canvas.pixel(99, 50), qRgb(255, 0, 0));  // frame, right

    // Half opacity over white: grey.
    QImage faded = solid({10, 10}, Qt::white);
    {
        QPainter painter(&faded);
        // Without a colour argument no frame is expected. Black at opacity 0.5 over white comes to
        // 127.5 a channel, hence 128 with a tolerance of 2.
        QXImage::drawCenteredInRect(painter, solid({10, 10}, Qt::black), QRectF(0, 0, 10, 10),
                                    QPainter::CompositionMode_SourceOver, 0.5);
    }
    EXPECT_TRUE(UiHarness::sameColour(faded.pixel(5, 5), qRgb(128, 128, 128), 2));
}

TEST(QXImage, ReductionKeepsTheAspectAndNeverEnlarges) {
    struct Case {
        QSize in;
        QSize out;
    } cases[] = {{{1000, 500}, {300, 150}},
                 {{500, 1000}, {150, 300}},
                 {{200, 100}, {200, 100}},
                 {{1000, 333}, {300, 99}},
                 {{300, 300}, {300, 300}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.in.width() << "x" << c.in.height());
        QImage source = solid(c.in, QColor(10, 200, 30));
        QImage reduced = QXImage::reducedAndResampledImageOfMaximumSize(source, QSizeF(300, 300));
        EXPECT_EQ(reduced.size(), c.out);
        // Holds for the pictures that keep their size as well, so callers get one pixel format
        // whatever came in.
        EXPECT_EQ(reduced.format(), QImage::Format_ARGB32_Premultiplied);
        EXPECT_TRUE(UiHarness::sameColour(reduced.pixel(c.out.width() / 2, c.out.height() / 2),
                                          qRgb(10, 200, 30)));
    }
    EXPECT_TRUE(QXImage::reducedAndResampledImageOfMaximumSize(QImage(), {300, 300}).isNull());
    // A target side below one pixel gives a null image, not one enlarged to a single column.
    EXPECT_TRUE(QXImage::resampledImageOfSize(solid({10, 10}, Qt::red), {0.5, 10}).isNull());
}

// Two limits are tested apart: 8193 x 2 breaks only the side limit, while 4100 x 4100 has allowed
// sides but 16,810,000 pixels. One-bit pictures keep this cheap, at about 2 MB for the larger one
// instead of 67 MB at 32 bits a pixel.
TEST(QXImage, DecodingRefusesPicturesLargerThanTheLimitsBeforeDecoding) {
    wntest::LogCapture log;
    QImage small = QXImage::imageWithData(encoded(solid({64, 48}, Qt::blue)));
    EXPECT_EQ(small.size(), QSize(64, 48));
    EXPECT_EQ(small.pixel(10, 10), qRgb(0, 0, 255));

    struct Case {
        const char* name;
        QByteArray bytes;
    } refused[] = {
        {"a peer's 20000 x 20000 picture", pngHeader(20000, 20000)},
        {"one side too long", encoded(solid({8193, 2}, Qt::white, QImage::Format_Mono))},
        {"too many pixels", encoded(solid({4100, 4100}, Qt::white, QImage::Format_Mono))},
        {"no picture", QByteArray("GIF89a but not really")},
        {"nothing", QByteArray()},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(QXImage::imageWithData(c.bytes).isNull());
    }
    // A null result alone would prove little here, since this picture has no usable pixel data and
    // would fail to decode anyway. The message shows that its size was the reason.
    EXPECT_TRUE(log.contains("image data refused: 20000 x 20000 pixels is larger than allowed"));
    EXPECT_TRUE(log.contains("image data refused: 4100 x 4100 pixels"));
    // At the limit itself: decoded.
    EXPECT_EQ(
        QXImage::imageWithData(encoded(solid({8192, 2}, Qt::white, QImage::Format_Mono))).size(),
        QSize(8192, 2));
}

TEST(QXImage, CanvasScalingAndRotation) {
    // The two samples tell the parts of the canvas apart: row 5 lies outside the picture and shows
    // the background, the middle shows the picture.
    QImage canvas = QXImage::imageWithCanvasSize(solid({20, 10}, Qt::black), {40, 40}, Qt::white);
    EXPECT_EQ(canvas.size(), QSize(40, 40));
    EXPECT_EQ(canvas.pixel(20, 5), qRgb(255, 255, 255));
    EXPECT_EQ(canvas.pixel(20, 20), qRgb(0, 0, 0));

    // Unlike the reducing call, this one gives up the aspect to reach the exact size. The last
    // pixel is read to show that the picture reaches the far corner.
    QImage stretched = QXImage::scaledImageWithSize(solid({20, 10}, Qt::green), {7, 30});
    EXPECT_EQ(stretched.size(), QSize(7, 30));
    EXPECT_EQ(stretched.pixel(6, 29), qRgb(0, 255, 0));

    // A positive angle turns counter-clockwise on screen: the left pixel
    // ends at the bottom.
    QImage pair(2, 1, QImage::Format_ARGB32);
    pair.setPixel(0, 0, qRgb(255, 0, 0));
    pair.setPixel(1, 0, qRgb(0, 0, 255));
    QImage turned = QXImage::rotateByAngle(pair, 90);
    ASSERT_EQ(turned.size(), QSize(1, 2));
    EXPECT_TRUE(UiHarness::sameColour(turned.pixel(0, 1), qRgb(255, 0, 0)));
    EXPECT_TRUE(UiHarness::sameColour(turned.pixel(0, 0), qRgb(0, 0, 255)));
    EXPECT_EQ(QXImage::rotateByAngle(pair, 0), pair);
    // At 45 degrees the result keeps the 2 x 1 size and does not grow to hold the turned corners.
    EXPECT_EQ(QXImage::rotateByAngle(pair, 45).size(), QSize(2, 1));

    // Captures from here on, so the two messages can only come from the calls below. A width of
    // 0.5 is refused just as a height of 0 is.
    wntest::LogCapture log;
    EXPECT_TRUE(QXImage::thumbnailOfSize(pair, {0.5, 10}).isNull());
    EXPECT_TRUE(QXImage::imageWithCanvasSize(pair, {10, 0}, Qt::white).isNull());
    EXPECT_TRUE(log.contains(
        "-[NSImage (QXExtensions_Private) thumbnailOfSize:]warning: image size too small: "
        "{0.5, 10}"));
    EXPECT_TRUE(
        log.contains("-[NSImage (QXExtensions_Private) imageWithCanvasSize:"
                     "backgroundColor:] warning -- image size too small: {10, 0}"));
}

TEST(QXImage, JpegIsWrittenAtomicallyAndReadsBack) {
    wntest::TempDir dir;
    QString path = QString::fromStdString(dir.file("cover.jpg"));
    ASSERT_TRUE(QXImage::writeAsJPEGToPath(solid({30, 20}, QColor(200, 40, 40)), path));
    QImage back(path);
    EXPECT_EQ(back.size(), QSize(30, 20));
    // JPEG is lossy, so the colour may drift by a few steps even in a solid picture.
    EXPECT_TRUE(UiHarness::sameColour(back.pixel(15, 10), qRgb(200, 40, 40), 6));
    // The folder "none" does not exist: the write fails and does not create it.
    EXPECT_FALSE(QXImage::writeAsJPEGToPath(solid({3, 3}, Qt::red),
                                            QString::fromStdString(dir.file("none/x.jpg"))));
    EXPECT_FALSE(QXImage::writeAsJPEGToPath(QImage(), path));
}

// A size in pixels keeps the text's width independent of the screen's resolution, which a size in
// points would not.
QFont testFont() {
    QFont font("DejaVu Sans");
    font.setPixelSize(11);
    return font;
}

TEST(QXStringDrawing, ShorteningWithAnEllipsis) {
    QFont font = testFont();
    QFontMetricsF metrics(font);
    const QString text = "A rather long album name that cannot fit";
    EXPECT_EQ(QXStringDrawing::shortenedStringWithEllipsis(text, 1000, font), text);

    double width = 120;
    QString shortened = QXStringDrawing::shortenedStringWithEllipsis(text, width, font);
    ASSERT_FALSE(shortened.isEmpty());
    EXPECT_TRUE(shortened.endsWith(QChar(0x2026)));
    EXPECT_EQ(shortened.count(QChar(0x2026)), 1);
    // The ellipsis is a single UTF-16 unit, so dropping one unit leaves just the part taken from
    // the text.
    QString kept = shortened.chopped(1);
    EXPECT_TRUE(text.startsWith(kept));
    EXPECT_LE(metrics.horizontalAdvance(shortened), width);
    // The longest that fits: one more character would not.
    EXPECT_GT(metrics.horizontalAdvance(text.left(kept.size() + 1) + QChar(0x2026)), width);

    // One pixel has no room even for the ellipsis, so the result is empty and not a lone ellipsis.
    EXPECT_EQ(QXStringDrawing::shortenedStringWithEllipsis(text, 1, font), QString());
    EXPECT_EQ(QXStringDrawing::shortenedStringWithEllipsis("", 0, font), QString());
    // "&" is a character like any other.
    EXPECT_TRUE(
        QXStringDrawing::shortenedStringWithEllipsis("Tom & Jerry & Friends & More", 90, font)
            .startsWith("Tom & "));

    // A character of two UTF-16 units is kept whole or dropped whole.
    const QString emoji = QString("ab") + QString::fromUtf8("😀😀😀😀😀😀") + "cd";
    // Widening by one pixel at a time moves the cut through the text, so it also meets widths that
    // end inside a surrogate pair. Half a pair left behind would make the string invalid.
    for (int w = 0; w < 120; ++w) {
        QString result = QXStringDrawing::shortenedStringWithEllipsis(emoji, w, font);
        ASSERT_TRUE(result.isValidUtf16()) << w;
    }
    // The limit is inclusive: a text exactly as wide as the space is kept. This variant adds no
    // ellipsis.
    EXPECT_EQ(QXStringDrawing::shortenedString(text, metrics.horizontalAdvance("A rather"), font),
              "A rather");
}

// The search starts at the size given and goes down until width and height both fit, so the
// starting size is also the largest possible result.
TEST(QXStringDrawing, FontSizeSearchStepsByHalfPoints) {
    const QString family = "DejaVu Sans";
    EXPECT_FLOAT_EQ(
        QXStringDrawing::fontSizeForDrawingInRect("Hi", QRectF(0, 0, 500, 100), family, 24), 24);
    QRectF narrow(0, 0, 60, 40);
    float size = QXStringDrawing::fontSizeForDrawingInRect("Wavenest music", narrow, family, 24);
    EXPECT_LT(size, 24);
    EXPECT_GT(size, 0);
    // Halves are exact in a float, so the remainder can be compared with 0: a result of 17.5 would
    // leave 6.5, which is 13 whole steps.
    EXPECT_FLOAT_EQ(std::fmod(24 - size, 0.5f), 0);
    auto fits = [&](float s) {
        QFont f(family);
        f.setPointSizeF(s);
        QFontMetricsF m(f);
        return m.horizontalAdvance("Wavenest music") <= narrow.width() &&
               m.height() <= narrow.height();
    };
    EXPECT_TRUE(fits(size));
    // With the size known to be below 24, half a point more is a size the search has passed, and
    // it must have been too large.
    EXPECT_FALSE(fits(size + 0.5f));
    // Never fits: the search ends at 0 and nothing is drawn.
    QImage canvas = solid({10, 10}, Qt::white);
    QPainter painter(&canvas);
    float none = QXStringDrawing::drawCenteredInRect(painter, "Wavenest", QRectF(0, 0, 0, 0),
                                                     family, 3, Qt::black);
    EXPECT_LE(none, 0.0001f);
    painter.end();
    EXPECT_EQ(canvas.pixel(5, 5), qRgb(255, 255, 255));
}

TEST(QXStringDrawing, CentredTextLiesInTheMiddle) {
    QImage canvas = solid({200, 40}, Qt::white);
    {
        QPainter painter(&canvas);
        QXStringDrawing::drawCenteredInRect(painter, "MMMM", QRectF(0, 0, 200, 40), testFont(),
                                            Qt::black);
    }
    // Starting values outside the canvas make an unpainted one fail the `right >= left` check
    // instead of passing with a made-up middle.
    int left = 200, right = -1;
    for (int y = 0; y < 40; ++y) {
        for (int x = 0; x < 200; ++x) {
            // Only dark pixels count, so faint antialiased edges do not shift the measured extent.
            if (qGray(canvas.pixel(x, y)) < 128) {
                left = std::min(left, x);
                right = std::max(right, x);
            }
        }
    }
    ASSERT_GE(right, left);
    EXPECT_NEAR((left + right) / 2.0, 100, 2);
}

// Keeps the positions and drops the element types, so a comparison sees the order of the points
// but not whether a line or a curve joins them.
std::vector<QPointF> points(const QPainterPath& path) {
    std::vector<QPointF> result;
    for (int i = 0; i < path.elementCount(); ++i) result.push_back(path.elementAt(i));
    return result;
}

// With y growing downwards, the tip of the upward triangle is (5, 0). The first point is repeated
// at the end to close the shape, and the comparison fixes the starting corner and the direction
// too.
TEST(QXBezierPath, TrianglesPointTheirWayOnScreen) {
    QRectF rect(0, 0, 10, 10);
    struct Case {
        int orientation;
        std::vector<QPointF> expected;
    } cases[] = {
        {0, {{0, 10}, {5, 0}, {10, 10}, {0, 10}}},  // up
        {1, {{0, 0}, {5, 10}, {10, 0}, {0, 0}}},    // down
        {2, {{10, 0}, {10, 10}, {0, 5}, {10, 0}}},  // left
        {7, {{0, 10}, {0, 0}, {10, 5}, {0, 10}}},   // right
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.orientation);
        EXPECT_EQ(points(QXBezierPath::bezierPathWithTriangleInRect(rect, c.orientation)),
                  c.expected);
    }
}

TEST(QXBezierPath, RoundedShapes) {
    // A rectangle without height adds no elements at all, not even a move, so the path it is
    // appended to stays as it was.
    QRectF flat(0, 0, 50, 0);
    QPainterPath path;
    QXBezierPath::appendBezierPathWithPlateInRect(path, flat);
    QXBezierPath::appendBezierPathWithRoundedRect(path, flat, 4);
    EXPECT_EQ(path.elementCount(), 0);

    QRectF rect(10, 20, 100, 60);
    for (const QPainterPath& shape : {QXBezierPath::bezierPathWithRoundRectInRect(rect, 9),
                                      QXBezierPath::bezierPathWithRoundedRect(rect, 9),
                                      QXBezierPath::bezierPathWithPlateInRect(rect)}) {
        QRectF bounds = shape.boundingRect();
        EXPECT_NEAR(bounds.left(), rect.left(), 0.01);
        EXPECT_NEAR(bounds.top(), rect.top(), 0.01);
        EXPECT_NEAR(bounds.right(), rect.right(), 0.01);
        EXPECT_NEAR(bounds.bottom(), rect.bottom(), 0.01);
        EXPECT_TRUE(shape.contains(rect.center()));
        // With radius 9 this point is 8.5 away from the corner circle's centre on both axes, about
        // 12 in all, so it lies outside the curve.
        EXPECT_FALSE(shape.contains(rect.topLeft() + QPointF(0.5, 0.5)));
        EXPECT_FALSE(shape.contains(rect.bottomRight() - QPointF(0.5, 0.5)));
    }
    // Rounded at the top on screen, square at the bottom.
    QPainterPath top = QXBezierPath::bezierPathForRectWithRoundedTopCorners(rect, 9);
    EXPECT_FALSE(top.contains(rect.topLeft() + QPointF(0.5, 0.5)));
    EXPECT_TRUE(top.contains(rect.bottomLeft() + QPointF(0.5, -0.5)));
    EXPECT_TRUE(top.contains(rect.bottomRight() + QPointF(-0.5, -0.5)));
    // The plate's ends are half circles.
    QPainterPath plate = QXBezierPath::bezierPathWithPlateInRect(rect);
    // The plate is 60 high, so its end radius is 30. This point is about 35 from the end circle's
    // centre and lies outside, although a corner of radius 9 would contain it. The next point is
    // 29 away and lies inside.
    EXPECT_FALSE(plate.contains(QPointF(rect.left() + 5, rect.top() + 5)));
    EXPECT_TRUE(plate.contains(QPointF(rect.left() + 1, rect.center().y())));
}

TEST(QXBezierPath, VerticalGradientsRunFromTheBottomUp) {
    QPainterPath path;
    path.addRect(0, 0, 10, 100);
    QImage linear = solid({10, 100}, Qt::white);
    QImage bilinear = solid({10, 100}, Qt::white);
    {
        // The first colour belongs to the bottom row in the linear fill, and to the middle in the
        // bilinear one, whose second colour is at both ends. Colours are sampled at pixel centres
        // and the bilinear fill changes by about 5 a row, which the tolerance of 8 allows for.
        QPainter painter(&linear);
        QXBezierPath::linearGradientFill(painter, path, Qt::red, Qt::blue);
        QPainter other(&bilinear);
        QXBezierPath::bilinearGradientFill(other, path, Qt::green, Qt::red);
    }
    EXPECT_TRUE(UiHarness::sameColour(linear.pixel(5, 99), qRgb(255, 0, 0), 8));
    EXPECT_TRUE(UiHarness::sameColour(linear.pixel(5, 0), qRgb(0, 0, 255), 8));
    EXPECT_TRUE(UiHarness::sameColour(linear.pixel(5, 50), qRgb(128, 0, 128), 8));
    EXPECT_TRUE(UiHarness::sameColour(bilinear.pixel(5, 99), qRgb(255, 0, 0), 8));
    EXPECT_TRUE(UiHarness::sameColour(bilinear.pixel(5, 0), qRgb(255, 0, 0), 8));
    EXPECT_TRUE(UiHarness::sameColour(bilinear.pixel(5, 50), qRgb(0, 255, 0), 8));
}

}  // namespace
