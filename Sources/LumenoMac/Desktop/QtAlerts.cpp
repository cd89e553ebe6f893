/*
 * Turns an alert into a message box and maps the button that ended it back to an index. The button
 * list from build keeps the alert's order, and answer relies on that order.
 */
#include "Desktop/QtAlerts.h"

#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

#include "Desktop/StatusImage.h"

namespace lumeno {

std::vector<QAbstractButton*> QtAlerts::build(QMessageBox& box, const Alert& alert) {
    box.setWindowTitle(QStringLiteral("Lumeno"));
    box.setTextFormat(Qt::PlainText);
    box.setText(QString::fromStdString(alert.message));
    if (!alert.informativeText.empty()) {
        box.setInformativeText(QString::fromStdString(alert.informativeText));
        // The label exists only once an informative text is set, and the box's own text format
        // does not reach it, so it is looked up afterwards.
        if (auto* label = box.findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel"))) {
            label->setTextFormat(Qt::PlainText);
        }
    }
    box.setIconPixmap(lumenoStatusIcon().pixmap(48, 48));
    // The first button answers the alert, the others decline it (Escape picks a sole declining one).
    std::vector<QAbstractButton*> buttons;
    for (std::size_t i = 0; i < alert.buttons.size(); ++i) {
        QPushButton* button = box.addButton(QString::fromStdString(alert.buttons[i]),
                                            i == 0 ? QMessageBox::AcceptRole : QMessageBox::RejectRole);
        if (i == 0) box.setDefaultButton(button);
        buttons.push_back(button);
    }
    return buttons;
}

int QtAlerts::answer(const QMessageBox& box, const std::vector<QAbstractButton*>& buttons) {
    for (std::size_t i = 0; i < buttons.size(); ++i) {
        // When no button ended the box, clickedButton is null and matches nothing.
        if (box.clickedButton() == buttons[i]) return static_cast<int>(i);
    }
    return -1;
}

int QtAlerts::runModal(const Alert& alert) {
    QMessageBox box;
    const auto buttons = build(box, alert);
    if (activateNext_) {
        activateNext_ = false;
        // exec blocks in its own event loop, so the zero timer fires there, once the box is on
        // screen; raising it earlier would act on a hidden window.
        QTimer::singleShot(0, &box, [&box] {
            box.raise();
            box.activateWindow();
        });
    }
    box.exec();
    return answer(box, buttons);
}

}  // namespace lumeno
