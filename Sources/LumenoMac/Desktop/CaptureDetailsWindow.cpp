#include "Desktop/CaptureDetailsWindow.h"

#include <QClipboard>
#include <QDialogButtonBox>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace lumeno {

std::string captureDetailsText(const std::string& fullCaptureStatus,
                               const std::optional<std::string>& lastCaptureFailure) {
    std::string text = "Current status\n" + fullCaptureStatus;
    if (lastCaptureFailure) {
        text += "\n\nMost recent failure\n" + *lastCaptureFailure;
    }
    return text;
}

CaptureDetailsWindow::CaptureDetailsWindow(const std::string& text, QWidget* parent)
    : QDialog(parent), text_(QString::fromStdString(text)) {
    setWindowTitle(QStringLiteral("Lumeno capture details"));
    setModal(true);

    auto* message = new QLabel(QStringLiteral("Lumeno capture details"), this);
    QFont bold = message->font();
    bold.setBold(true);
    message->setFont(bold);

    textView_ = new QPlainTextEdit(this);
    textView_->setReadOnly(true);
    textView_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    textView_->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    textView_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    textView_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    textView_->setFrameShape(QFrame::StyledPanel);
    QFont font = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
    font.setPointSizeF(13 * 0.75);  // 13 px of the original, in points at 96 dpi
    textView_->setFont(font);
    textView_->setMinimumSize(440, 190);
    textView_->setPlainText(text_);

    auto* buttons = new QDialogButtonBox(this);
    closeButton_ = buttons->addButton(QStringLiteral("Close"), QDialogButtonBox::RejectRole);
    copyButton_ = buttons->addButton(QStringLiteral("Copy"), QDialogButtonBox::ActionRole);
    closeButton_->setDefault(true);
    closeButton_->setAutoDefault(true);
    copyButton_->setAutoDefault(false);
    connect(closeButton_, &QPushButton::clicked, this, [this] {
        choice_ = Choice::close;
        reject();
    });
    connect(copyButton_, &QPushButton::clicked, this, [this] {
        choice_ = Choice::copy;
        accept();
    });

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(message);
    layout->addWidget(textView_, 1);
    layout->addWidget(buttons);
}

CaptureDetailsWindow::Choice CaptureDetailsWindow::run(const std::string& text, QWidget* parent) {
    CaptureDetailsWindow window(text, parent);
    window.exec();
    if (window.choice() == Choice::copy) {
        if (QClipboard* clipboard = QGuiApplication::clipboard()) {
            clipboard->clear();
            clipboard->setText(window.text_);
        }
    }
    return window.choice();
}

}  // namespace lumeno
