#include "Desktop/StatusImage.h"

#include <gtest/gtest.h>

#include <QPainter>
#include <QPainterPath>

namespace lumeno {
namespace {

// The drawing computed by hand in image coordinates (y down), without the painter's flip.
QImage referenceDrawing(qreal ratio) {
    const int side = qRound(18 * ratio);
    QImage image(side, side, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.scale(ratio, ratio);
    painter.setPen(Qt::NoPen);
    painter.setBrush(Qt::black);
    auto rect = [&](qreal x, qreal y, qreal w, qreal h, qreal r) {
        painter.drawRoundedRect(QRectF(x, 18 - y - h, w, h), r, r);
    };
    rect(4.5, 6.0, 5.2, 9.0, 2.6);
    QPainterPath holder(QPointF(2.8, 18 - 9.2));
    holder.cubicTo(QPointF(2.8, 18 - 5.8), QPointF(5.0, 18 - 3.8), QPointF(8.0, 18 - 3.8));
    painter.strokePath(holder, QPen(Qt::black, 1.5, Qt::SolidLine, Qt::RoundCap));
    rect(7.25, 1.9, 1.5, 2.5, 0.75);
    rect(5.7, 1.4, 4.6, 1.5, 0.75);
    rect(11.1, 13.2, 4.1, 1.4, 0.7);
    rect(11.1, 10.3, 2.8, 1.4, 0.7);
    rect(11.1, 7.4, 4.8, 1.4, 0.7);
    rect(11.1, 4.5, 3.5, 1.4, 0.7);
    return image;
}

int alphaAt(const QImage& image, qreal xPoints, qreal yUpPoints) {
    const qreal ratio = image.devicePixelRatio();
    return qAlpha(image.pixel(int(xPoints * ratio), int((18 - yUpPoints) * ratio)));
}

// Over a solid panel colour: the icon's pixel composited on it.
QColor over(const QImage& icon, int x, int y, const QColor& panel) {
    QImage canvas(icon.size(), QImage::Format_ARGB32_Premultiplied);
    canvas.fill(panel);
    QImage flat = icon;
    flat.setDevicePixelRatio(1);
    QPainter(&canvas).drawImage(0, 0, flat);
    return canvas.pixelColor(x, y);
}

TEST(StatusImageTest, MatchesTheDrawingAtBothScalesWithYUp) {
    for (const qreal ratio : {1.0, 2.0}) {
        SCOPED_TRACE(ratio);
        const QImage image = lumenoStatusImage(ratio);
        ASSERT_EQ(image.size(), QSize(int(18 * ratio), int(18 * ratio)));
        EXPECT_EQ(image.devicePixelRatio(), ratio);
        const QImage reference = referenceDrawing(ratio);
        int worst = 0;
        for (int y = 0; y < image.height(); ++y) {
            for (int x = 0; x < image.width(); ++x) {
                worst = std::max(worst, std::abs(qAlpha(image.pixel(x, y)) - qAlpha(reference.pixel(x, y))));
                EXPECT_EQ(qRed(image.pixel(x, y)), 0);
            }
        }
        EXPECT_LE(worst, 2) << "antialiasing may round differently, shapes may not";

        // Upright: the first level bar is high on the right, the foot low in the middle.
        EXPECT_GT(alphaAt(image, 13.0, 14.0), 128);
        EXPECT_EQ(alphaAt(image, 13.0, 4.0), 0);
        EXPECT_EQ(alphaAt(image, 7.0, 11.0), 255);  // head
        EXPECT_GT(alphaAt(image, 8.0, 2.0), 128);   // foot
        EXPECT_EQ(alphaAt(image, 8.0, 16.5), 0);    // above the head
        EXPECT_GT(alphaAt(image, 15.3, 8.2), 128);  // third bar, the longest
        EXPECT_EQ(alphaAt(image, 15.3, 11.0), 0);   // second bar is short
    }
}

TEST(StatusImageTest, EachCallDrawsANewImageWithTheSamePixels) {
    QImage first = lumenoStatusImage();
    const QImage second = lumenoStatusImage();
    EXPECT_EQ(first, second);
    first.setPixel(0, 0, qRgba(1, 2, 3, 255));
    EXPECT_NE(first, second);
    EXPECT_EQ(second, lumenoStatusImage());
}

TEST(StatusImageTest, TwoTimesIsDrawnNotScaled) {
    // A scaled 1x image would repeat each pixel in 2 × 2 blocks; the 2x drawing has finer edges.
    const QImage one = lumenoStatusImage(1);
    const QImage two = lumenoStatusImage(2);
    QImage scaled = one.scaled(two.size());
    scaled.setDevicePixelRatio(2);
    EXPECT_NE(scaled, two);
    int fullyOpaque = 0;
    for (int y = 0; y < two.height(); ++y)
        for (int x = 0; x < two.width(); ++x) fullyOpaque += qAlpha(two.pixel(x, y)) == 255;
    EXPECT_GT(fullyOpaque, 4 * 50);
}

TEST(StatusImageTest, ReadsOnLightAndDarkPanels) {
    const struct {
        const char* name;
        StatusIconColors colors;
    } themes[] = {
        {"dark text", {QColor(30, 30, 30), QColor(255, 255, 255, 170)}},
        {"light text", {QColor(235, 235, 235), QColor(0, 0, 0, 170)}},
    };
    for (const auto& theme : themes) {
        SCOPED_TRACE(theme.name);
        const QImage icon = tintedStatusImage(lumenoStatusImage(2), theme.colors);
        EXPECT_EQ(icon.devicePixelRatio(), 2);
        // A glyph pixel (head) and the halo just left of the head's edge.
        const int gx = int(7 * 2), gy = int((18 - 11) * 2);
        EXPECT_EQ(icon.pixelColor(gx, gy).rgb(), theme.colors.glyph.rgb());
        EXPECT_EQ(qAlpha(icon.pixel(0, 0)), 0);
        for (const QColor panel : {QColor(Qt::white), QColor(Qt::black), QColor(128, 128, 128)}) {
            // Where glyph meets panel there is contrast, on any panel: the glyph or its halo stands out.
            const QColor glyph = over(icon, gx, gy, panel);
            const QColor halo = over(icon, int(4.5 * 2) - 1, gy, panel);
            const int contrast = std::max(std::abs(glyph.lightness() - panel.lightness()),
                                          std::abs(glyph.lightness() - halo.lightness()));
            EXPECT_GE(contrast, 100) << panel.name().toStdString();
        }
    }
}

TEST(StatusImageTest, FailureIconHasBothScales) {
    const QIcon icon = microphoneFailedIcon();
    ASSERT_FALSE(icon.isNull());
    EXPECT_FALSE(icon.pixmap(QSize(18, 18)).isNull());
    const QImage drawn = microphoneFailedImage(2);
    EXPECT_EQ(drawn.size(), QSize(36, 36));
    EXPECT_EQ(alphaAt(drawn, 8.5, 13.5), 255);  // head beside the slash
    EXPECT_EQ(alphaAt(drawn, 13.0, 14.0), 0);   // no level bars
    EXPECT_GT(alphaAt(drawn, 15.0, 2.6), 128);  // end of the slash
    const QIcon status = lumenoStatusIcon();
    EXPECT_EQ(status.availableSizes().size(), 2);
}

}  // namespace
}  // namespace lumeno
