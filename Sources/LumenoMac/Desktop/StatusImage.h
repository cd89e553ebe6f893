#pragma once

#include <QColor>
#include <QIcon>
#include <QImage>

namespace lumeno {

// The status icon: a microphone with level bars on an 18 × 18 point canvas, drawn in opaque black on
// transparency (a mask; the tray colours it). `devicePixelRatio` 2 draws a separate 36 × 36 pixel image
// rather than scaling the 1× one, so that both stay sharp. Every call draws a new image.
QImage lumenoStatusImage(qreal devicePixelRatio = 1);

// The colours of the tray icon. A panel's colour is not known to the application, so the glyph
// carries a thin halo of the opposite lightness and reads on light and dark panels alike.
struct StatusIconColors {
    QColor glyph;
    QColor halo;

    // Glyph in the desktop palette's text colour (it follows a dark theme), halo the opposite.
    static StatusIconColors fromPalette();
};

// `mask` coloured: the halo (the mask grown by one device pixel) under the glyph.
QImage tintedStatusImage(const QImage& mask, const StatusIconColors& colors);

// The tray icon at 1× and 2×.
QIcon lumenoStatusIcon(const StatusIconColors& colors = StatusIconColors::fromPalette());

// The icon shown while capture is failing: the desktop theme's muted-microphone icon, or a drawn
// microphone with a slash where the theme has none.
QIcon microphoneFailedIcon(const StatusIconColors& colors = StatusIconColors::fromPalette());

// The drawn fallback of microphoneFailedIcon, as a mask like lumenoStatusImage.
QImage microphoneFailedImage(qreal devicePixelRatio = 1);

}  // namespace lumeno
