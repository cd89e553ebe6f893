/*
 * Draws the status glyphs as black masks in point coordinates, then colours them and packs them
 * into icons. Each icon draws its mask separately at ratio 1 and 2, and tintedStatusImage lays a
 * glyph over its halo, counting in device pixels. Both glyphs share the microphone shape and the
 * flipped coordinate system.
 */
#include "Desktop/StatusImage.h"

#include <QGuiApplication>
#include <QPainter>
#include <QPainterPath>
#include <QPalette>

namespace lumeno {

namespace {

constexpr qreal canvasPoints = 18.0;

QImage blankImage(qreal devicePixelRatio) {
    // Ratio 1.5 gives 27 pixels a side, while painters on the image still see 18 units.
    const int side = qRound(canvasPoints * devicePixelRatio);
    QImage image(side, side, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    image.setDevicePixelRatio(devicePixelRatio);
    return image;
}

// Points, origin at the bottom-left corner, y upwards.
// The painter already scales by the image's device pixel ratio; this flips y within the canvas.
void useIconCoordinates(QPainter& painter) {
    painter.setRenderHint(QPainter::Antialiasing);
    // Together with the flip this maps y to 18 - y: the top of the microphone head, at 6.0 + 9.0 =
    // 15, lands 3 points below the upper edge.
    painter.translate(0, canvasPoints);
    painter.scale(1, -1);
    painter.setPen(Qt::NoPen);
    painter.setBrush(Qt::black);
}

void fillRoundedRect(QPainter& painter, qreal x, qreal y, qreal width, qreal height, qreal radius) {
    painter.drawRoundedRect(QRectF(x, y, width, height), radius, radius);
}

void drawMicrophone(QPainter& painter) {
    fillRoundedRect(painter, 4.5, 6.0, 5.2, 9.0, 2.6);  // head

    QPainterPath holder(QPointF(2.8, 9.2));  // left half of the U only
    // The curve ends at x 8.0, the centre line of the stand (7.25 + 0.75).
    holder.cubicTo(QPointF(2.8, 5.8), QPointF(5.0, 3.8), QPointF(8.0, 3.8));
    painter.strokePath(holder, QPen(Qt::black, 1.5, Qt::SolidLine, Qt::RoundCap));

    fillRoundedRect(painter, 7.25, 1.9, 1.5, 2.5, 0.75);  // stand
    fillRoundedRect(painter, 5.7, 1.4, 4.6, 1.5, 0.75);   // foot
}

// Pixel work on a ratio-1 copy, so that offsets and fills are in device pixels.
QImage colored(const QImage& mask, const QColor& color) {
    QImage image = mask.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(1);
    QPainter painter(&image);
    // SourceIn keeps the mask's coverage and multiplies it by the colour's alpha: with alpha 170
    // an opaque pixel ends at 170, and a transparent one stays transparent.
    painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
    painter.fillRect(image.rect(), color);
    return image;
}

QIcon iconFromMasks(QImage (*draw)(qreal), const StatusIconColors& colors) {
    QIcon icon;
    for (const qreal ratio : {1.0, 2.0}) {
        icon.addPixmap(QPixmap::fromImage(tintedStatusImage(draw(ratio), colors)));
    }
    return icon;
}

}  // namespace

QImage lumenoStatusImage(qreal devicePixelRatio) {
    QImage image = blankImage(devicePixelRatio);
    QPainter painter(&image);
    useIconCoordinates(painter);
    drawMicrophone(painter);
    fillRoundedRect(painter, 11.1, 13.2, 4.1, 1.4, 0.7);  // level bars, top to bottom
    fillRoundedRect(painter, 11.1, 10.3, 2.8, 1.4, 0.7);
    fillRoundedRect(painter, 11.1, 7.4, 4.8, 1.4, 0.7);
    fillRoundedRect(painter, 11.1, 4.5, 3.5, 1.4, 0.7);
    return image;
}

QImage microphoneFailedImage(qreal devicePixelRatio) {
    QImage image = blankImage(devicePixelRatio);
    QPainter painter(&image);
    useIconCoordinates(painter);
    drawMicrophone(painter);
    const QLineF slash(QPointF(2.5, 16.0), QPointF(15.5, 2.0));
    // A gap on either side of the slash keeps it apart from the microphone at small sizes.
    painter.setCompositionMode(QPainter::CompositionMode_Clear);
    // The cleared line is 3.2 wide and the slash 1.5, which leaves 0.85 points free on each side.
    painter.setPen(QPen(Qt::black, 3.2, Qt::SolidLine, Qt::RoundCap));
    painter.drawLine(slash);
    // Without this switch the second line would erase as well instead of drawing.
    painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
    painter.setPen(QPen(Qt::black, 1.5, Qt::SolidLine, Qt::RoundCap));
    painter.drawLine(slash);
    return image;
}

StatusIconColors StatusIconColors::fromPalette() {
    const QColor text = QGuiApplication::palette().color(QPalette::WindowText);
    // Lightness runs from 0 to 255, so a dark text colour gets a white halo and a light one a
    // black halo.
    const bool darkGlyph = text.lightness() < 128;
    QColor halo = darkGlyph ? QColor(255, 255, 255) : QColor(0, 0, 0);
    halo.setAlpha(170);
    return {text, halo};
}

QImage tintedStatusImage(const QImage& mask, const StatusIconColors& colors) {
    // Kept for the result, since the work below runs at ratio 1; without it a 36-pixel image would
    // count as 36 points wide.
    const qreal ratio = mask.devicePixelRatio();
    QImage pixels = mask.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    pixels.setDevicePixelRatio(1);
    QImage grown(pixels.size(), QImage::Format_ARGB32_Premultiplied);
    grown.fill(Qt::transparent);
    {
        QPainter painter(&grown);
        for (int dy = -1; dy <= 1; ++dy) {
            for (int dx = -1; dx <= 1; ++dx) {
                // Nine shifted copies turn a single opaque pixel into a 3 × 3 block; what falls
                // outside the image is cut off.
                painter.drawImage(QPoint(dx, dy), pixels);
            }
        }
    }

    QImage result = colored(grown, colors.halo);
    {
        QPainter painter(&result);
        painter.drawImage(QPoint(0, 0), colored(pixels, colors.glyph));
    }
    result.setDevicePixelRatio(ratio);
    return result;
}

QIcon lumenoStatusIcon(const StatusIconColors& colors) {
    return iconFromMasks(&lumenoStatusImage, colors);
}

QIcon microphoneFailedIcon(const StatusIconColors& colors) {
    // Used only if the loop finds no themed name; a themed icon is returned as it is, without
    // these colours.
    const QIcon drawn = iconFromMasks(&microphoneFailedImage, colors);
    for (const char* name :
         {"microphone-sensitivity-muted-symbolic", "microphone-sensitivity-muted", "audio-input-microphone-muted"}) {
        if (QIcon::hasThemeIcon(QString::fromLatin1(name))) {
            return QIcon::fromTheme(QString::fromLatin1(name));
        }
    }
    return drawn;
}

}  // namespace lumeno
