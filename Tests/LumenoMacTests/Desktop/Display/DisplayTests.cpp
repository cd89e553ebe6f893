#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QProcess>
#include <QPushButton>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTimer>

#include <cstdlib>
#include <functional>

#include "CaptureDetailsWindow.h"
#include "StatusImage.h"

namespace lumeno {
namespace {

// Lets the event loop run until `condition` holds or `timeoutMs` has passed.
bool waitUntil(const std::function<bool()>& condition, int timeoutMs) {
    QElapsedTimer elapsed;
    elapsed.start();
    while (!condition()) {
        if (elapsed.elapsed() > timeoutMs) return false;
        QEventLoop loop;
        QTimer::singleShot(50, &loop, &QEventLoop::quit);
        loop.exec();
    }
    return true;
}

QString artefact(const char* name) {
    const char* folder = std::getenv("LUMENO_TEST_ARTEFACTS");
    return QString::fromLocal8Bit(folder ? folder : ".") + QLatin1Char('/') + QLatin1String(name);
}

// Where `icon` (premultiplied) appears composited over a plain background, if anywhere.
std::optional<QPoint> findIcon(const QImage& screen, const QImage& icon) {
    const QImage shot = screen.convertToFormat(QImage::Format_RGB32);
    for (int y = 0; y + icon.height() <= shot.height(); ++y) {
        for (int x = 0; x + icon.width() <= shot.width(); ++x) {
            const QRgb background = shot.pixel(x, y);
            bool same = true;
            for (int iy = 0; same && iy < icon.height(); ++iy) {
                for (int ix = 0; same && ix < icon.width(); ++ix) {
                    const QRgb p = icon.pixel(ix, iy);
                    const int keep = 255 - qAlpha(p);
                    const QRgb s = shot.pixel(x + ix, y + iy);
                    auto channel = [&](int source, int back, int seen) {
                        return std::abs(source + (back * keep + 127) / 255 - seen) <= 1;
                    };
                    same = channel(qRed(p), qRed(background), qRed(s)) &&
                           channel(qGreen(p), qGreen(background), qGreen(s)) &&
                           channel(qBlue(p), qBlue(background), qBlue(s));
                }
            }
            if (same) return QPoint(x, y);
        }
    }
    return std::nullopt;
}

std::string clipboardSeenByOthers() {
    QProcess xclip;
    QEventLoop loop;
    QObject::connect(&xclip, &QProcess::finished, &loop, &QEventLoop::quit);
    QObject::connect(&xclip, &QProcess::errorOccurred, &loop, &QEventLoop::quit);
    QTimer::singleShot(10000, &loop, &QEventLoop::quit);
    // Our process owns the selection and must answer while xclip asks, so the event loop keeps running.
    xclip.start(QStringLiteral("xclip"), {QStringLiteral("-selection"), QStringLiteral("clipboard"), QStringLiteral("-o")});
    loop.exec();
    return xclip.readAllStandardOutput().toStdString();
}

TEST(DisplayTest, TrayShowsTheIconPixelForPixel) {
    ASSERT_TRUE(waitUntil(&QSystemTrayIcon::isSystemTrayAvailable, 10000)) << "no tray host";
    const StatusIconColors colors{QColor(25, 25, 25), QColor(255, 255, 255, 170)};
    QSystemTrayIcon tray(lumenoStatusIcon(colors));
    tray.setToolTip(QStringLiteral("Lumeno"));
    tray.show();

    QImage expected = tintedStatusImage(lumenoStatusImage(1), colors);
    expected.setDevicePixelRatio(1);
    QImage shot;
    std::optional<QPoint> at;
    const bool shown = waitUntil([&] {
        shot = QGuiApplication::primaryScreen()->grabWindow(0).toImage();
        at = findIcon(shot.copy(0, 0, shot.width(), 40), expected);
        return at.has_value();
    }, 10000);
    shot.save(artefact("tray.png"));
    EXPECT_TRUE(shown) << "screenshot kept as " << artefact("tray.png").toStdString();
}

TEST(DisplayTest, CopyPutsExactlyTheTextOnTheDesktopClipboard) {
    const std::string text = captureDetailsText("Listening · 2 devices\nsecond line", std::string("04:00\nlost"));
    auto pressWhenOpen = [](QPushButton* (CaptureDetailsWindow::*button)() const) {
        QTimer::singleShot(100, [button] {
            for (QWidget* widget : QApplication::topLevelWidgets()) {
                if (auto* window = dynamic_cast<CaptureDetailsWindow*>(widget); window && window->isVisible()) {
                    (window->*button)()->click();
                }
            }
        });
    };
    QGuiApplication::clipboard()->setText(QStringLiteral("before"));
    pressWhenOpen(&CaptureDetailsWindow::closeButton);
    EXPECT_EQ(CaptureDetailsWindow::run(text), CaptureDetailsWindow::Choice::close);
    EXPECT_EQ(clipboardSeenByOthers(), "before");

    pressWhenOpen(&CaptureDetailsWindow::copyButton);
    EXPECT_EQ(CaptureDetailsWindow::run(text), CaptureDetailsWindow::Choice::copy);
    EXPECT_EQ(clipboardSeenByOthers(), text);
}

}  // namespace
}  // namespace lumeno

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    QApplication application(argc, argv);
    return RUN_ALL_TESTS();
}
