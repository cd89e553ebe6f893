/*
 * Checks that alerts shown through QMessageBox report the index of the chosen button and never
 * interpret their texts as markup. One test runs real modal boxes, with the answer queued
 * beforehand because runModal blocks; the other fills a box without opening it and inspects its
 * parts.
 */
#include "Desktop/QtAlerts.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

namespace lumeno {
namespace {

// Presses the alert's button with `text` once the box is open; nothing pressed for an empty text
// (the box is closed as by Escape instead).
void answerWhenOpen(const QString& text) {
    // The timer fires only once an event loop runs, which here is the modal one inside runModal.
    // It must therefore be set before that call.
    QTimer::singleShot(0, [text] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box) {
            ADD_FAILURE() << "no alert open";
            return;
        }
        if (text.isEmpty()) {
            box->close();  // as Escape or the window's close button
            return;
        }
        for (QAbstractButton* button : box->buttons()) {
            if (button->text() == text) {
                button->click();
                return;
            }
        }
        ADD_FAILURE() << "no button " << text.toStdString();
    });
}

TEST(QtAlertsTest, AnswersTheIndexOfTheChosenButtonInTheAlertsOrder) {
    const Alert welcome{"Lumeno is ready", "Look for the waveform icon.", {"Connect This Computer", "Later"}};
    const struct {
        QString press;
        // Closing the box without a button counts as "Later", index 1, not as a separate value.
        int expected;
    } cases[] = {{"Connect This Computer", 0}, {"Later", 1}, {"", 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.press.toStdString());
        QtAlerts alerts;
        alerts.activateIgnoringOtherApps();
        answerWhenOpen(c.press);
        EXPECT_EQ(alerts.runModal(welcome), c.expected);
    }
}

TEST(QtAlertsTest, ShowsTextsAsPlainTextWithTheFirstButtonAsDefault) {
    QMessageBox box;
    const auto buttons = QtAlerts::build(box, {"Connection <b>refused</b>", "<a href=\"https://example.invalid\">here</a>",
                                               {"Retry", "Cancel", "Details"}});
    ASSERT_EQ(buttons.size(), 3u);
    EXPECT_EQ(buttons[0]->text(), QStringLiteral("Retry"));
    EXPECT_EQ(buttons[2]->text(), QStringLiteral("Details"));
    EXPECT_EQ(box.defaultButton(), buttons[0]);
    EXPECT_EQ(box.textFormat(), Qt::PlainText);
    // The informative text has a label of its own, reachable only by the object name Qt gives it,
    // so its format is checked apart from the box's.
    auto* informative = box.findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel"));
    ASSERT_NE(informative, nullptr);
    EXPECT_EQ(informative->textFormat(), Qt::PlainText);
    EXPECT_EQ(informative->text(), QStringLiteral("<a href=\"https://example.invalid\">here</a>"));
    // No button has been clicked, so there is no index to report and the answer is -1.
    EXPECT_EQ(QtAlerts::answer(box, buttons), -1) << "nothing chosen yet";
}

}  // namespace
}  // namespace lumeno
