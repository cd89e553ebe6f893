#include "Desktop/TrayFrontEnd.h"

#include <QAction>
#include <QCursor>
#include <QEvent>
#include <QGuiApplication>
#include <QKeySequence>
#include <QMenu>
#include <QRect>
#include <QSystemTrayIcon>

namespace lumeno {

TrayFrontEnd::TrayFrontEnd(std::shared_ptr<StatusMenu> model, std::ostream& out)
    : model_(std::move(model)), out_(out), menu_(std::make_unique<QMenu>()),
      tray_(std::make_unique<QSystemTrayIcon>()) {
    fill(*menu_, actions_);
    tray_->setContextMenu(menu_.get());
    // A StatusNotifierItem tray (D-Bus) gets a platform menu: its host draws the entries itself, from
    // texts with that protocol's own escaping. A plain click there opens a widget menu of its own.
    exported_ = menu_->platformMenu() != nullptr;
    if (exported_) {
        popupMenu_ = std::make_unique<QMenu>();
        fill(*popupMenu_, popupActions_);
    }
    // A plain click opens the same menu, as in a menu bar.
    connect(tray_.get(), &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        QMenu* menu = popupMenu();
        if (reason == QSystemTrayIcon::Trigger && !menu->isVisible()) menu->popup(QCursor::pos());
    });
}

void TrayFrontEnd::fill(QMenu& menu, std::array<QAction*, StatusMenu::count>& actions) {
    menu.setToolTipsVisible(false);
    for (const auto& entry : model_->entries()) {
        const auto item = entry.item;
        QAction* action = entry.separator ? menu.addSeparator() : menu.addAction(QString());
        if (!entry.separator) {
            if (!entry.keyEquivalent.empty()) {
                action->setShortcut(QKeySequence(QStringLiteral("Ctrl+") +
                                                 QString::fromStdString(entry.keyEquivalent).toUpper()));
            }
            // After the menu has closed, so that an action that opens a modal window does not run
            // inside the menu's own event handling.
            connect(action, &QAction::triggered, this, [this, item] {
                QMetaObject::invokeMethod(
                    this, [this, item] { model_->activate(item); }, Qt::QueuedConnection);
            });
        }
        actions[static_cast<std::size_t>(item)] = action;
    }
}

TrayFrontEnd::~TrayFrontEnd() {
    model_->setObserver(nullptr);
}

void TrayFrontEnd::attach() {
    model_->setObserver([this] { refresh(); });
    // Every widget hears of a new application palette; the menu is ours.
    menu_->installEventFilter(this);
    refresh();
}

bool TrayFrontEnd::popUp() {
    if (!tray_->isVisible()) return false;
    if (!menu_->isVisible()) {
        const QRect icon = tray_->geometry();
        menu_->popup(icon.isValid() ? icon.center() : QCursor::pos());
    }
    menu_->activateWindow();
    return true;
}

void TrayFrontEnd::setIconColors(std::optional<StatusIconColors> colors) {
    fixedColors_ = std::move(colors);
    refreshIcon(true);
}

QString TrayFrontEnd::menuText(const std::string& title) {
    QString text = QString::fromStdString(title);
    text.replace(QLatin1Char('&'), QStringLiteral("&&"));
    return text;
}

QString TrayFrontEnd::exportedMenuText(const std::string& title) {
    // dbusmenu labels take "_" as the mnemonic mark and "__" as an underscore; "&" is plain text there.
    // Qt turns the first "&" of an entry's text into "_", so that one is doubled: "&&" becomes "_&", an
    // ampersand shown as itself.
    QString text = QString::fromStdString(title);
    text.replace(QLatin1Char('_'), QStringLiteral("__"));
    const auto ampersand = text.indexOf(QLatin1Char('&'));
    if (ampersand >= 0) text.insert(ampersand, QLatin1Char('&'));
    return text;
}

StatusIconColors TrayFrontEnd::colors() const { return fixedColors_ ? *fixedColors_ : StatusIconColors::fromPalette(); }

bool TrayFrontEnd::eventFilter(QObject* watched, QEvent* event) {
    // A light or dark theme chosen while running recolours the icon.
    if (watched == menu_.get() && event->type() == QEvent::ApplicationPaletteChange) refreshIcon(true);
    return QObject::eventFilter(watched, event);
}

void TrayFrontEnd::refresh() {
    for (const auto& entry : model_->entries()) {
        const auto index = static_cast<std::size_t>(entry.item);
        for (QAction* action : {actions_[index], popupActions_[index]}) {
            if (!action) continue;
            action->setVisible(!entry.hidden);
            if (entry.separator) continue;
            action->setText(exported_ && action == actions_[index] ? exportedMenuText(entry.title) : menuText(entry.title));
            action->setEnabled(entry.enabled());
        }
    }
    refreshIcon(false);

    QString tip = QString::fromStdString(model_->iconDescription());
    const auto& status = model_->entry(StatusMenu::Item::status).title;
    if (!status.empty()) tip += QLatin1Char('\n') + QString::fromStdString(status);
    if (tray_->toolTip() != tip) tray_->setToolTip(tip);

    if (model_->attached() && !shown_) {
        shown_ = true;
        tray_->show();
        if (!QSystemTrayIcon::isSystemTrayAvailable()) out_ << noTrayMessage << std::endl;
    }
}

void TrayFrontEnd::refreshIcon(bool force) {
    const auto icon = model_->icon();
    if (!force && shownIcon_ == icon) return;
    shownIcon_ = icon;
    tray_->setIcon(icon == StatusMenu::Icon::waveform ? lumenoStatusIcon(colors()) : microphoneFailedIcon(colors()));
}

}  // namespace lumeno
