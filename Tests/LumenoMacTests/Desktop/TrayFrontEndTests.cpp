#include "Desktop/TrayFrontEnd.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QCoreApplication>
#include <QMenu>
#include <QSystemTrayIcon>

#include <sstream>
#include <vector>

namespace lumeno {
namespace {

using Item = StatusMenu::Item;

class TrayFrontEndTest : public ::testing::Test {
protected:
    void SetUp() override {
        model = std::make_shared<StatusMenu>("1.6.1");
        tray = std::make_unique<TrayFrontEnd>(model, out);
        tray->attach();
    }

    // As the controller leaves the menu after launch: every entry but the information lines acts.
    void launch() {
        for (const auto& entry : model->entries()) {
            const Item item = entry.item;
            if (entry.separator || item == Item::status || item == Item::version || item == Item::diagnosticStatus) {
                continue;
            }
            model->setAction(item, [this, item] { chosen.push_back(item); });
        }
        model->attach();
    }

    std::ostringstream out;
    std::shared_ptr<StatusMenu> model;
    std::unique_ptr<TrayFrontEnd> tray;
    std::vector<Item> chosen;
};

TEST_F(TrayFrontEndTest, MirrorsTheFifteenEntriesInOrderWithInformationLinesDisabled) {
    launch();
    const auto actions = tray->menu()->actions();
    ASSERT_EQ(actions.size(), 15);
    for (std::size_t i = 0; i < StatusMenu::count; ++i) {
        const auto& entry = model->entries()[i];
        SCOPED_TRACE(entry.title);
        EXPECT_EQ(actions[static_cast<int>(i)], tray->action(entry.item));
        EXPECT_EQ(actions[static_cast<int>(i)]->isSeparator(), entry.separator);
        if (entry.separator) continue;
        EXPECT_EQ(actions[static_cast<int>(i)]->text().toStdString(), entry.title);
        EXPECT_EQ(actions[static_cast<int>(i)]->isEnabled(), entry.enabled());
    }
    EXPECT_FALSE(tray->action(Item::status)->isEnabled());
    EXPECT_FALSE(tray->action(Item::version)->isEnabled());
    EXPECT_FALSE(tray->action(Item::diagnosticStatus)->isEnabled());
    EXPECT_TRUE(tray->action(Item::quit)->isEnabled());
    EXPECT_EQ(tray->action(Item::quit)->shortcut(), QKeySequence(QStringLiteral("Ctrl+Q")));
    EXPECT_TRUE(tray->action(Item::devices)->shortcut().isEmpty());
}

TEST_F(TrayFrontEndTest, FollowsTitlesVisibilityAndIconAsTheyChange) {
    launch();
    model->setTitle(Item::status, "Listening · R&D microphone");
    EXPECT_EQ(tray->action(Item::status)->text(), QStringLiteral("Listening · R&&D microphone"));
    EXPECT_EQ(tray->trayIcon()->toolTip(), QStringLiteral("Lumeno\nListening · R&D microphone"));

    model->setHidden(Item::connect, true);
    EXPECT_FALSE(tray->action(Item::connect)->isVisible());
    model->setHidden(Item::connect, false);
    EXPECT_TRUE(tray->action(Item::connect)->isVisible());

    model->setAction(Item::update, nullptr);
    EXPECT_FALSE(tray->action(Item::update)->isEnabled());

    EXPECT_EQ(tray->shownIcon(), StatusMenu::Icon::waveform);
    model->setIcon(StatusMenu::Icon::microphoneFailed, "Microphone capture failed");
    EXPECT_EQ(tray->shownIcon(), StatusMenu::Icon::microphoneFailed);
    EXPECT_FALSE(tray->trayIcon()->icon().isNull());
    EXPECT_TRUE(tray->trayIcon()->toolTip().startsWith(QStringLiteral("Microphone capture failed\n")));
}

TEST_F(TrayFrontEndTest, ChoosingAnEntryRunsItsActionOnceTheMenuHasClosed) {
    launch();
    tray->action(Item::captureDetails)->trigger();
    EXPECT_TRUE(chosen.empty()) << "ran inside the menu's event handling";
    QCoreApplication::processEvents();
    EXPECT_EQ(chosen, std::vector<Item>{Item::captureDetails});

    // A hidden entry does nothing, even when something still triggers it.
    model->setHidden(Item::connect, true);
    tray->action(Item::connect)->trigger();
    QCoreApplication::processEvents();
    EXPECT_EQ(chosen, std::vector<Item>{Item::captureDetails});
}

TEST_F(TrayFrontEndTest, SaysOnceThatNoTrayIsRunningAndOnlyWhenTheMenuIsBuilt) {
    ASSERT_FALSE(QSystemTrayIcon::isSystemTrayAvailable()) << "the offscreen platform has no tray";
    EXPECT_EQ(out.str(), "") << "before launch nothing is shown";
    launch();
    model->setTitle(Item::status, "Listening");
    model->setIcon(StatusMenu::Icon::microphoneFailed, "Microphone capture failed");
    EXPECT_EQ(out.str(), std::string(TrayFrontEnd::noTrayMessage) + "\n");
    EXPECT_EQ(tray->action(Item::status)->text(), QStringLiteral("Listening")) << "the model is still followed";
}

TEST_F(TrayFrontEndTest, LeavesTheModelAloneOnceGone) {
    launch();
    tray.reset();
    model->setTitle(Item::status, "after the tray");  // would reach a destroyed menu otherwise
    SUCCEED();
}

}  // namespace
}  // namespace lumeno
