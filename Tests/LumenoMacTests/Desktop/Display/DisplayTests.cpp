/*
 * Drives the tray icon, its menu and the details window on a live display and compares what
 * appears there with what the program drew. TrayDisplayTest joins a recording model to a
 * TrayFrontEnd; its tests find the icon in a screenshot, open the menu there, and then look at the
 * menu, the recorded choices or the clipboard. While a test waits or an outside program runs,
 * nested event loops keep this process painting and answering. Together the tests need a tray
 * host, xdotool and xclip, and they save screenshots for later inspection.
 */
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QMenu>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QWindow>

#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <vector>

#include "../TrayMenuContract.h"
#include "Controller/StatusMenu.h"
#include "Desktop/CaptureDetailsWindow.h"
#include "Desktop/StatusImage.h"
#include "Desktop/TrayFrontEnd.h"

namespace lumeno {
namespace {

using Item = StatusMenu::Item;

// Lets the event loop run until `condition` holds or `timeoutMs` has passed.
bool waitUntil(const std::function<bool()>& condition, int timeoutMs) {
    QElapsedTimer elapsed;
    elapsed.start();
    // The condition is tested before any waiting, so one that already holds returns at once. After
    // that it is tested about every 50 ms, and always once more before the time limit is looked
    // at.
    while (!condition()) {
        if (elapsed.elapsed() > timeoutMs) return false;
        // Running a short event loop instead of sleeping lets paints, clicks and clipboard
        // requests be handled between tests of the condition.
        QEventLoop loop;
        QTimer::singleShot(50, &loop, &QEventLoop::quit);
        loop.exec();
    }
    return true;
}

QString artefact(const char* name) {
    // Without the variable, the pictures go to the current directory.
    const char* folder = std::getenv("LUMENO_TEST_ARTEFACTS");
    return QString::fromLocal8Bit(folder ? folder : ".") + QLatin1Char('/') + QLatin1String(name);
}

// Window 0 stands for the whole screen. The fixed format has no alpha channel, so a part of the
// shot can be compared directly with another image in the same format.
QImage screenshot() { return QGuiApplication::primaryScreen()->grabWindow(0).toImage().convertToFormat(QImage::Format_RGB32); }

// Where `icon` (premultiplied, ratio 1) appears composited over a plain background within `area`.
std::optional<QPoint> findIcon(const QImage& shot, const QImage& icon, const QRect& area) {
    // The panel's colour is read where the icon is fully transparent.
    QPoint clear(-1, -1);
    for (int iy = 0; clear.x() < 0 && iy < icon.height(); ++iy) {
        for (int ix = 0; clear.x() < 0 && ix < icon.width(); ++ix) {
            if (qAlpha(icon.pixel(ix, iy)) == 0) clear = QPoint(ix, iy);
        }
    }
    // With no fully transparent pixel there is nowhere to read the background, so the icon counts
    // as not found.
    if (clear.x() < 0) return std::nullopt;
    // QRect::bottom() is the last row inside the rectangle, hence the + 1. For 40 rows from 0 it
    // is 39, and an icon 18 high may start as low as row 22, since 22 + 18 = 40.
    for (int y = area.top(); y + icon.height() <= area.bottom() + 1; ++y) {
        for (int x = area.left(); x + icon.width() <= area.right() + 1; ++x) {
            // Read anew for each position, so the background needs to be plain just under the
            // icon, not across the whole area.
            const QRgb background = shot.pixel(x + clear.x(), y + clear.y());
            bool same = true;
            for (int iy = 0; same && iy < icon.height(); ++iy) {
                for (int ix = 0; same && ix < icon.width(); ++ix) {
                    const QRgb p = icon.pixel(ix, iy);
                    const int keep = 255 - qAlpha(p);
                    const QRgb s = shot.pixel(x + ix, y + iy);
                    // Source-over blending with premultiplied colour, rounded by the 127. With
                    // source 13, alpha 128 and background 200, keep is 127 and the result is 13 +
                    // (25400 + 127) / 255 = 113, so 112 to 114 pass. The margin of 1 allows for
                    // another compositor's rounding.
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

// Runs xdotool on the test's display; the event loop keeps running meanwhile.
bool xdotool(const QStringList& arguments) {
    QProcess process;
    QEventLoop loop;
    QObject::connect(&process, &QProcess::finished, &loop, &QEventLoop::quit);
    // finished is not emitted when a program cannot be started, so an error ends the wait as well,
    // and the timer caps it at 10 s.
    QObject::connect(&process, &QProcess::errorOccurred, &loop, &QEventLoop::quit);
    QTimer::singleShot(10000, &loop, &QEventLoop::quit);
    process.start(QStringLiteral("xdotool"), arguments);
    loop.exec();
    // A run cut off by the timer is still running here and so counts as a failure, as do a crash
    // and a non-zero exit code.
    return process.state() == QProcess::NotRunning && process.exitStatus() == QProcess::NormalExit &&
           process.exitCode() == 0;
}

// Takes screen coordinates, not widget ones. Moving and clicking go in one xdotool call, so the
// pointer is in place for the press. Button 1 is left and 3 is right.
bool click(const QPoint& global, int button) {
    return xdotool({QStringLiteral("mousemove"), QString::number(global.x()), QString::number(global.y()),
                    QStringLiteral("click"), QString::number(button)});
}

// Asks from a separate process, because QClipboard in this one could return its own data without
// showing that other programs can get it.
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

// The tray front end over a model whose every entry with an action records that it was chosen, as the
// controller leaves it after launch.
class TrayDisplayTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure in SetUp keeps the test body from running, so no test goes on without a
        // tray host.
        ASSERT_TRUE(waitUntil(&QSystemTrayIcon::isSystemTrayAvailable, 10000)) << "no tray host";
        model = testing::recordingTrayModel(chosen);
        tray = std::make_unique<TrayFrontEnd>(model, out);
        // Set before attach, so the first icon shown already has the colours that drawn() puts in
        // the expected images.
        tray->setIconColors(colors);
        tray->attach();
        model->attach();
    }

    // The icon's place on the screen, once the tray host shows it.
    std::optional<QPoint> iconOnScreen(const QImage& expected, const char* shotName) {
        QImage shot;
        std::optional<QPoint> at;
        waitUntil([&] {
            shot = screenshot();
            // Just the top 40 rows are searched, so the tray host's panel must lie along the top
            // edge of the screen.
            at = findIcon(shot, expected, QRect(0, 0, shot.width(), 40));
            return at.has_value();
        }, 10000);
        // Saved whether or not the icon was found; after a timeout it holds the last screen that
        // was searched.
        shot.save(artefact(shotName));
        return at;
    }

    // Builds the expected icon at scale 1, so that one image pixel stands for one screen pixel, as
    // findIcon needs.
    static QImage drawn(QImage (*mask)(qreal)) {
        QImage image = tintedStatusImage(mask(1), colors);
        image.setDevicePixelRatio(1);
        return image;
    }

    // Returns the icon's top-left corner once the menu is open. It returns nothing when the icon
    // is not found, xdotool fails, or three clicks with up to 5 s each open no menu.
    std::optional<QPoint> openMenuByClicking(int button) {
        const auto at = iconOnScreen(drawn(&lumenoStatusImage), "tray.png");
        if (!at) return std::nullopt;
        // A click can reach the tray before it has embedded a freshly made icon; one that opened nothing
        // is given again (a click on a closed menu's icon does nothing else).
        for (int attempt = 0; attempt < 3; ++attempt) {
            // The offset of 9 aims at the middle of the 18 by 18 icon.
            if (!click(*at + QPoint(9, 9), button)) return std::nullopt;
            // isVisible turns true before anything is on the screen, so isExposed is needed as
            // well. It is asked second because a menu never shown may have no window handle yet.
            if (waitUntil([&] { return tray->menu()->isVisible() && tray->menu()->windowHandle()->isExposed(); },
                          5000)) {
                return at;
            }
        }
        return std::nullopt;
    }

    void closeMenu() {
        tray->menu()->hide();
        waitUntil([&] { return !tray->menu()->isVisible(); }, 2000);
    }

    // Static because the static drawn() uses them, so the tray and the expected images share the
    // same colours.
    static inline const StatusIconColors colors{QColor(25, 25, 25), QColor(255, 255, 255, 170)};
    std::ostringstream out;
    std::shared_ptr<StatusMenu> model;
    // Declared after out and model, which it was built from, so it is destroyed before them.
    std::unique_ptr<TrayFrontEnd> tray;
    std::vector<Item> chosen;
};

TEST_F(TrayDisplayTest, ShowsTheDrawnIconPixelForPixelAndTheFailureIconInstead) {
    const auto at = iconOnScreen(drawn(&lumenoStatusImage), "tray.png");
    ASSERT_TRUE(at) << "screenshot kept as " << artefact("tray.png").toStdString();
    EXPECT_EQ(out.str(), "") << "a tray host is running";

    model->setIcon(StatusMenu::Icon::microphoneFailed, "Microphone capture failed");
    EXPECT_TRUE(tray->trayIcon()->toolTip().startsWith(QStringLiteral("Microphone capture failed")));
    const QImage waveform = drawn(&lumenoStatusImage);
    // The area is exactly the icon's size at its old place, so findIcon has a single position to
    // try. The waveform vanishing from there shows the change, whichever failure icon took over.
    ASSERT_TRUE(waitUntil([&] { return !findIcon(screenshot(), waveform, QRect(*at, QSize(18, 18))); }, 5000))
        << "the icon did not change";
    // If the icon theme offers one of these names, the test cannot know its pixels, so the drawn
    // image is looked for only when all three are missing.
    if (QIcon::fromTheme(QStringLiteral("microphone-sensitivity-muted-symbolic")).isNull() &&
        QIcon::fromTheme(QStringLiteral("microphone-sensitivity-muted")).isNull() &&
        QIcon::fromTheme(QStringLiteral("audio-input-microphone-muted")).isNull()) {
        EXPECT_TRUE(iconOnScreen(drawn(&microphoneFailedImage), "tray-failed.png")) << "the drawn fallback is not shown";
    }

    model->setIcon(StatusMenu::Icon::waveform, "Lumeno");
    EXPECT_TRUE(iconOnScreen(drawn(&lumenoStatusImage), "tray.png"));
}

// Another launch asks the running instance to show itself: its menu opens at the icon, as a click would.
TEST_F(TrayDisplayTest, PopUpOpensTheMenuAtTheIcon) {
    const auto at = iconOnScreen(drawn(&lumenoStatusImage), "tray.png");
    ASSERT_TRUE(at) << "screenshot kept as " << artefact("tray.png").toStdString();
    ASSERT_TRUE(tray->popUp());
    ASSERT_TRUE(waitUntil([&] { return tray->menu()->isVisible() && tray->menu()->windowHandle()->isExposed(); }, 5000));
    // At the icon, where the screen allows (a menu near the right edge is moved left to fit).
    const QRect menu = tray->menu()->geometry();
    const QPoint iconCentre = *at + QPoint(9, 9);
    // The menu may open beside or below the icon without covering it, so its rectangle is widened
    // by 30 pixels on each side before the test.
    EXPECT_TRUE(menu.adjusted(-30, -30, 30, 30).contains(iconCentre))
        << "menu at " << menu.x() << "," << menu.y() << " " << menu.width() << "x" << menu.height() << ", icon at "
        << iconCentre.x() << "," << iconCentre.y();
    // Asked again while open, it stays open.
    EXPECT_TRUE(tray->popUp());
    EXPECT_TRUE(tray->menu()->isVisible());
    closeMenu();
    // Opening and closing the menu must not run an entry.
    EXPECT_TRUE(chosen.empty());
}

TEST_F(TrayDisplayTest, MenuOpenedByAClickHoldsTheFifteenEntriesWithTheirTitles) {
    testing::setTrayMenuTitles(*model);

    for (const int button : {3, 1}) {
        SCOPED_TRACE(button == 3 ? "right click" : "left click");
        ASSERT_TRUE(openMenuByClicking(button));
        const auto actions = tray->menu()->actions();
        // Fatal, because the loop below indexes actions by the expected size.
        ASSERT_EQ(static_cast<std::size_t>(actions.size()), testing::trayMenuSize);
        for (std::size_t i = 0; i < testing::trayMenuSize; ++i) {
            SCOPED_TRACE(i);
            const auto& expected = testing::trayMenu[i];
            QAction* action = actions[static_cast<qsizetype>(i)];
            EXPECT_EQ(action->isSeparator(), expected.separator);
            EXPECT_TRUE(action->isVisible());
            // A separator has no title or enabled state to compare, but it must still be visible.
            if (expected.separator) continue;
            EXPECT_EQ(action->text().toStdString(), expected.title);
            EXPECT_EQ(action->isEnabled(), expected.enabled);
        }
        // The menu is on the screen, not only in the widget tree.
        const QRect onScreen = tray->menu()->geometry();
        EXPECT_FALSE(onScreen.isEmpty());
        EXPECT_TRUE(QGuiApplication::primaryScreen()->geometry().contains(onScreen));
        const QImage shot = screenshot();
        shot.save(artefact(button == 3 ? "menu.png" : "menu-left-click.png"));
        const QImage menuPixels = shot.copy(onScreen);
        // The menu rendered by Qt is compared with the same rectangle cut from the screen. Both
        // are in the same format, and one differing pixel, such as from a window lying on top,
        // fails the test.
        const QImage drawnMenu = tray->menu()->grab().toImage().convertToFormat(QImage::Format_RGB32);
        EXPECT_EQ(menuPixels, drawnMenu) << "the screenshot does not show the menu";
        closeMenu();
    }

    // Titles change while the menu is shown; the connect entry goes once a token is there.
    ASSERT_TRUE(openMenuByClicking(3));
    model->setTitle(Item::status, "Reconnecting in 4 s");
    model->setHidden(Item::connect, true);
    EXPECT_EQ(tray->action(Item::status)->text(), QStringLiteral("Reconnecting in 4 s"));
    EXPECT_FALSE(tray->action(Item::connect)->isVisible());
    // Hiding an entry moves those below it. This waits until the point computed for an entry
    // really hits that entry, so that the click below does not use a stale layout.
    ASSERT_TRUE(waitUntil([&] {
        return tray->menu()->actionAt(tray->menu()->actionGeometry(tray->action(Item::captureDetails)).center()) ==
               tray->action(Item::captureDetails);
    }, 2000));
    screenshot().save(artefact("menu-changed.png"));

    // Choosing an entry with the mouse runs its action once.
    const QAction* devices = tray->action(Item::devices);
    // actionGeometry is relative to the menu, while xdotool needs a point on the screen.
    const QPoint where = tray->menu()->mapToGlobal(tray->menu()->actionGeometry(tray->action(Item::devices)).center());
    ASSERT_TRUE(click(where, 1));
    EXPECT_TRUE(waitUntil([&] { return !chosen.empty(); }, 5000)) << devices->text().toStdString();
    // Comparing the whole list catches a second run of the action as well as a wrong entry.
    EXPECT_EQ(chosen, std::vector<Item>{Item::devices});
    EXPECT_FALSE(tray->menu()->isVisible());
}

TEST_F(TrayDisplayTest, CopyInTheDetailsWindowFromTheMenuPutsExactlyItsTextOnTheClipboard) {
    const std::string text = captureDetailsText("Reconnecting · attempt 3\nsecond line of status",
                                                std::string("15.12.26 04:00:00\nConnection lost (code 1006)"));
    std::optional<CaptureDetailsWindow::Choice> choice;
    QString shown;
    // As the application wires it: the entry opens the window and waits for it.
    model->setAction(Item::captureDetails, [&] {
        // Queued before run, which blocks; the callback then executes inside run's event loop,
        // with the window already being shown.
        QTimer::singleShot(0, [&] {
            CaptureDetailsWindow* window = nullptr;
            waitUntil([&] {
                for (QWidget* widget : QApplication::topLevelWidgets()) {
                    auto* candidate = dynamic_cast<CaptureDetailsWindow*>(widget);
                    // Exposure matters here because the button gets a real pointer click, which
                    // needs the window on the screen.
                    if (candidate && candidate->isVisible() && candidate->windowHandle()->isExposed()) window = candidate;
                }
                return window != nullptr;
            }, 5000);
            if (!window) return;
            shown = window->textView()->toPlainText();
            window->grab().save(artefact("details.png"));
            click(window->copyButton()->mapToGlobal(window->copyButton()->rect().center()), 1);
        });
        // Set only when run returns, so the wait at the end of the test also proves that the
        // window was closed.
        choice = CaptureDetailsWindow::run(text);
    });
    QGuiApplication::clipboard()->setText(QStringLiteral("before"));

    ASSERT_TRUE(openMenuByClicking(3));
    const QPoint where =
        tray->menu()->mapToGlobal(tray->menu()->actionGeometry(tray->action(Item::captureDetails)).center());
    ASSERT_TRUE(click(where, 1));
    ASSERT_TRUE(waitUntil([&] { return choice.has_value(); }, 10000)) << "the window was not closed by Copy";
    EXPECT_EQ(*choice, CaptureDetailsWindow::Choice::copy);
    EXPECT_EQ(shown.toStdString(), text);
    EXPECT_EQ(clipboardSeenByOthers(), text);
}

// Needs no tray, so it stands outside the fixture and presses the buttons from code. The clipboard
// is still read through xclip, to see what other programs get.
TEST(DisplayTest, CloseLeavesTheDesktopClipboardAndCopyReplacesIt) {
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
    // Must come before run, which does not return until a button has been pressed.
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
    // Made after InitGoogleTest has taken its own flags out of argv, and before any test, since
    // the widgets, screen and clipboard depend on it.
    QApplication application(argc, argv);
    // The tests open and close windows one after another; by default Qt would ask the application
    // to quit when the last one closes, while later waits still need their event loops.
    QApplication::setQuitOnLastWindowClosed(false);
    return RUN_ALL_TESTS();
}
