/*
 * Checks the text built by captureDetailsText and the window that shows it: its contents, default
 * button, returned choice and effect on the clipboard. CaptureDetailsWindow::run blocks until the
 * window is closed, so pressWhenOpen queues the button press first and lets run's own event loop
 * deliver it.
 */
#include "Desktop/CaptureDetailsWindow.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTimer>

namespace lumeno {
namespace {

// No failure leaves the second block out, but an empty failure string still gets its heading: the
// optional being set decides, not its length.
TEST(CaptureDetailsTextTest, StatusAloneOrWithTheFailureBlock) {
    const struct {
        std::string status;
        std::optional<std::string> failure;
        std::string expected;
    } cases[] = {
        {"Listening", std::nullopt, "Current status\nListening"},
        {"Reconnecting", "2026-12-15 04:00:00\nConnection lost", 
         "Current status\nReconnecting\n\nMost recent failure\n2026-12-15 04:00:00\nConnection lost"},
        {"line one\nline two\nline three", std::string(), "Current status\nline one\nline two\nline three\n\n"
                                                          "Most recent failure\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(captureDetailsText(c.status, c.failure), c.expected);
    }
}

// Runs CaptureDetailsWindow::run and presses `button` once the window is open.
CaptureDetailsWindow::Choice pressWhenOpen(const std::string& text, QPushButton* (CaptureDetailsWindow::*button)() const,
                                           QString* shown = nullptr) {
    // The timer cannot fire until run processes events. run makes the window itself, so the
    // callback has to look for it among the top-level widgets.
    QTimer::singleShot(0, [button, shown] {
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            if (auto* window = dynamic_cast<CaptureDetailsWindow*>(widget); window && window->isVisible()) {
                // Taken before the press, because the press lets run return and the window may
                // then be gone.
                if (shown) *shown = window->textView()->toPlainText();
                (window->*button)()->click();
                return;
            }
        }
        ADD_FAILURE() << "the window did not open";
    });
    return CaptureDetailsWindow::run(text);
}

TEST(CaptureDetailsWindowTest, ShowsTheWholeTextReadOnlyWithCloseAsDefault) {
    // The 3000 characters without a break must wrap on screen, yet toPlainText has to return them
    // with no added line breaks.
    const std::string text = captureDetailsText(std::string(3000, 'x') + "\nend", std::string("then\nfailure"));
    CaptureDetailsWindow window(text);
    EXPECT_EQ(window.textView()->toPlainText().toStdString(), text);
    EXPECT_TRUE(window.textView()->isReadOnly());
    EXPECT_TRUE(window.textView()->textInteractionFlags() & Qt::TextSelectableByMouse);
    EXPECT_EQ(window.closeButton()->text(), "Close");
    EXPECT_EQ(window.copyButton()->text(), "Copy");
    EXPECT_TRUE(window.closeButton()->isDefault());
    EXPECT_FALSE(window.copyButton()->isDefault());
    EXPECT_GE(window.textView()->minimumWidth(), 440);
    EXPECT_GE(window.textView()->minimumHeight(), 190);
}

TEST(CaptureDetailsWindowTest, CopyPutsExactlyTheTextOnTheClipboardAndCloseLeavesIt) {
    QClipboard* clipboard = QGuiApplication::clipboard();
    // A known value beforehand makes it visible whether Close left the clipboard alone.
    clipboard->setText("before");
    const std::string text = captureDetailsText("Listening · 2 devices\nsecond line", std::string("04:00\nlost"));

    QString shown;
    EXPECT_EQ(pressWhenOpen(text, &CaptureDetailsWindow::closeButton, &shown), CaptureDetailsWindow::Choice::close);
    EXPECT_EQ(shown.toStdString(), text);
    EXPECT_EQ(clipboard->text(), "before");

    EXPECT_EQ(pressWhenOpen(text, &CaptureDetailsWindow::copyButton), CaptureDetailsWindow::Choice::copy);
    EXPECT_EQ(clipboard->text().toStdString(), text);
}

}  // namespace
}  // namespace lumeno
