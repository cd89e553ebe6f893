#pragma once

#include <optional>
#include <string>

#include <QDialog>

class QPlainTextEdit;
class QPushButton;

namespace lumeno {

// The text of the capture details window: the full status and, when there is one, the most recent
// failure with its time stamp.
std::string captureDetailsText(const std::string& fullCaptureStatus,
                               const std::optional<std::string>& lastCaptureFailure);

// A modal window with the details as a scrollable, selectable read-only text and the buttons "Close"
// (the default) and "Copy". "Copy" puts exactly the shown text on the clipboard and closes the window.
class CaptureDetailsWindow final : public QDialog {
public:
    enum class Choice { close, copy };

    explicit CaptureDetailsWindow(const std::string& text, QWidget* parent = nullptr);

    QPushButton* closeButton() const { return closeButton_; }
    QPushButton* copyButton() const { return copyButton_; }
    QPlainTextEdit* textView() const { return textView_; }
    Choice choice() const { return choice_; }

    // Opens the window for the text and waits until it is closed; copies the text when asked to.
    static Choice run(const std::string& text, QWidget* parent = nullptr);

private:
    QString text_;
    QPlainTextEdit* textView_ = nullptr;
    QPushButton* closeButton_ = nullptr;
    QPushButton* copyButton_ = nullptr;
    Choice choice_ = Choice::close;
};

}  // namespace lumeno
