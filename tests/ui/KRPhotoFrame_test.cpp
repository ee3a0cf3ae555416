// The photo frame: geometry of picture and frame, and its pixels on solid
// colour images.
#include "ui/grid/KRPhotoFrame.h"

#include <gtest/gtest.h>

#include "UiHarness.h"
#include "support/TestSupport.h"

namespace {

QImage solid(QSize size, QColor colour) {
    QImage image(size, QImage::Format_ARGB32);
    // A new QImage has uninitialised pixels until it is filled.
    image.fill(colour);
    return image;
}

// With both margins 3 the picture stays at least 12 away from each side of the 146 x 129 area,
// which leaves 122 x 105, and the frame lies 6 outside the picture. 400 x 300 shrinks by 122 / 400
// = 0.305 to 122 x 91.5 and starts at y = (129 - 91.5) / 2 = 18.75. 50 x 50 is limited by the
// height, grows by 2.1 to 105 x 105 and starts at x = (146 - 105) / 2 = 20.5. The top variant
// changes only y, so that the frame begins at 0.
TEST(KRPhotoFrame, GeometryFitsThePictureInsideBothMargins) {
    struct Case {
        const char* name;
        QSizeF image;
        bool top;
        QRectF picture;
        QRectF frame;
    } cases[] = {
        {"reduced", {400, 300}, false, {12, 18.75, 122, 91.5}, {6, 12.75, 134, 103.5}},
        {"enlarged", {50, 50}, false, {20.5, 12, 105, 105}, {14.5, 6, 117, 117}},
        {"at the top", {400, 300}, true, {12, 6, 122, 91.5}, {6, 0, 134, 103.5}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto g = c.top ? KRPhotoFrame::topCentredGeometry(c.image, {146, 129}, 3, 3)
                       : KRPhotoFrame::centredGeometry(c.image, {146, 129}, 3, 3);
        EXPECT_EQ(g.picture, c.picture);
        EXPECT_EQ(g.frame, c.frame);
    }
    // A picture without width cannot be scaled to fit: the result is empty.
    EXPECT_TRUE(KRPhotoFrame::centredGeometry({0, 10}, {146, 129}, 3, 3).picture.isEmpty());
    // The margins take 24 of the 20 available, so no room is left.
    EXPECT_TRUE(KRPhotoFrame::centredGeometry({10, 10}, {20, 20}, 3, 3).picture.isEmpty());
}

TEST(KRPhotoFrame, PixelsShowPictureWhiteFrameAndShadowBelowRight) {
    QImage framed = KRPhotoFrame::photoFrameForImage(solid({400, 300}, Qt::red), {146, 129}, 3, 3);
    ASSERT_EQ(framed.size(), QSize(146, 129));
    auto at = [&](int x, int y) { return framed.pixel(x, y); };
    // Picture (12, 18.75, 122, 91.5): red inside.
    EXPECT_TRUE(UiHarness::sameColour(at(73, 64), qRgb(255, 0, 0)));
    EXPECT_TRUE(UiHarness::sameColour(at(13, 20), qRgb(255, 0, 0)));
    // Frame (6, 12.75, 134, 103.5): white between frame and picture.
    for (QPoint p : {QPoint(8, 64), QPoint(137, 64), QPoint(73, 14), QPoint(73, 113)}) {
        EXPECT_TRUE(UiHarness::sameColour(at(p.x(), p.y()), qRgb(255, 255, 255)))
            << p.x() << "," << p.y();
    }
    // Outside: transparent far away, a dark shadow just right of and below
    // the frame, much fainter on the top and left.
    EXPECT_EQ(qAlpha(at(0, 0)), 0);
    EXPECT_EQ(qAlpha(at(145, 0)), 0);
    // The frame ends at x = 140 and y = 116.25. These pixels lie as far outside it as the left and
    // top samples below, which makes the alphas comparable.
    int right = qAlpha(at(141, 64)), below = qAlpha(at(73, 117));
    int left = qAlpha(at(4, 64)), above = qAlpha(at(73, 11));
    EXPECT_GT(right, 20);
    EXPECT_GT(below, 20);
    EXPECT_LT(left * 2, right);
    EXPECT_LT(above * 2, below);
    QColor shadow = QColor::fromRgba(at(141, 64));
    EXPECT_LT(shadow.red(), 60);
}

TEST(KRPhotoFrame, TooSmallOrEmptyGivesNothing) {
    // Must exist before the call whose warning it is to catch.
    wntest::LogCapture log;
    EXPECT_TRUE(KRPhotoFrame::photoFrameForImage(solid({4, 4}, Qt::red), {0.5, 40}, 3, 3).isNull());
    EXPECT_TRUE(
        log.contains("-[KRPhotoFrame photoFrameForImage:maxSize:shadowMargin:"
                     "photoFrameBorderMargin:] warning -- image size too small: {0.5, 40}"));
    EXPECT_TRUE(KRPhotoFrame::photoFrameForImage(QImage(), {40, 40}, 3, 3).isNull());
    QImage top =
        KRPhotoFrame::topCenteredPhotoFrameForImage(solid({40, 20}, Qt::blue), {60, 60}, 3, 3);
    ASSERT_EQ(top.size(), QSize(60, 60));
    // Inner 36 x 36, picture 36 x 18 at y = 6: blue there, transparent
    // below the frame's shadow.
    EXPECT_TRUE(UiHarness::sameColour(top.pixel(30, 10), qRgb(0, 0, 255)));
    // The frame ends at 6 + 18 + 6 = 30, so row 58 is 28 rows below it.
    EXPECT_EQ(qAlpha(top.pixel(30, 58)), 0);
}

}  // namespace
