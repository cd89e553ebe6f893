/*
 * Tests the tray icon and its menu over a real D-Bus session bus, with the test playing the panel.
 * A watcher on its own thread takes the item's registration; the fixture then uses the registered
 * name and path to read properties, fetch the menu and send clicks. In the other direction a test
 * changes the StatusMenu model, waits for the item's signal and reads again. Item and host share
 * the main thread, so each wait has to run the event loop. main starts the watcher before the
 * tests, or leaves it out for those that need a desktop without a tray.
 */
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusVariant>
#include <QElapsedTimer>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QIcon>
#include <QMenu>
#include <QMutex>
#include <QProcess>
#include <QSystemTrayIcon>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <QtEndian>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <sstream>
#include <vector>

#include "../TrayMenuContract.h"
#include "Controller/StatusMenu.h"
#include "Desktop/StatusImage.h"
#include "Desktop/TrayFrontEnd.h"

namespace lumeno {
namespace {

using Item = StatusMenu::Item;

// These names are part of the protocols Qt's tray code speaks, so they have to be spelled exactly
// like this for the two sides to meet.
const QString watcherService = QStringLiteral("org.kde.StatusNotifierWatcher");
const QString itemInterface = QStringLiteral("org.kde.StatusNotifierItem");
const QString menuInterface = QStringLiteral("com.canonical.dbusmenu");

// A panel's tray as the item sees it: the StatusNotifierWatcher, with a host registered. It lives on a
// thread and connection of its own, because Qt asks it synchronously from the main thread whether a host
// is there when the first tray icon is made.
class StatusNotifierWatcher : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierWatcher")
    Q_PROPERTY(bool IsStatusNotifierHostRegistered READ isStatusNotifierHostRegistered)
    Q_PROPERTY(QStringList RegisteredStatusNotifierItems READ registeredStatusNotifierItems)
    Q_PROPERTY(int ProtocolVersion READ protocolVersion)

public:
    // Service and path are kept apart because a D-Bus call needs them separately; only the strings
    // sent to hosts join them.
    struct Registration {
        QString service;
        QString path;
    };

    // Qt reads this property to decide whether a tray is available, so the constant true is what
    // lets the icon use this watcher.
    bool isStatusNotifierHostRegistered() const { return true; }
    int protocolVersion() const { return 0; }
    QStringList registeredStatusNotifierItems() const {
        QStringList names;
        // registrations() returns a copy, so the lock is not held while the names are built. An
        // entry looks like ":1.42/StatusNotifierItem".
        for (const auto& registration : registrations()) names << registration.service + registration.path;
        return names;
    }
    std::vector<Registration> registrations() const {
        // The watcher's thread appends while the main thread polls, so the list is copied under
        // the lock and never handed out by reference.
        QMutexLocker lock(&mutex_);
        return registrations_;
    }

public slots:
    // The argument is the item's bus name or, as some items send it, an object path on the caller's
    // connection.
    void RegisterStatusNotifierItem(const QString& serviceOrPath, const QDBusMessage& message) {
        Registration registration;
        // Qt fills in the message parameter itself; it is not part of the D-Bus signature. "/Foo"
        // sent by ":1.42" gives {":1.42", "/Foo"}, while a bus name such as "org.example.Item"
        // gives that name with the standard path "/StatusNotifierItem".
        if (serviceOrPath.startsWith(QLatin1Char('/'))) {
            registration = {message.service(), serviceOrPath};
        } else {
            registration = {serviceOrPath, QStringLiteral("/StatusNotifierItem")};
        }
        {
            // The lock covers the append alone and is released before the signal is emitted, so a
            // receiver may call registrations() without a deadlock.
            QMutexLocker lock(&mutex_);
            registrations_.push_back(registration);
        }
        emit StatusNotifierItemRegistered(registration.service + registration.path);
    }
    // Accepted and ignored, as a host is reported as registered from the start.
    void RegisterStatusNotifierHost(const QString&) {}

signals:
    void StatusNotifierItemRegistered(const QString& item);
    void StatusNotifierItemUnregistered(const QString& item);
    void StatusNotifierHostRegistered();

private:
    // Mutable so that the const getter can lock it; guards registrations_.
    mutable QMutex mutex_;
    // Entries are only ever appended, also across tests. A grown size therefore means a new
    // registration, and the last entry is the newest.
    std::vector<Registration> registrations_;
};

// Set by main once the watcher is on the bus, and owned there. Null when the program runs with
// --without-watcher, so tests that need it check it first.
StatusNotifierWatcher* watcher = nullptr;

// The signals an item sends to its host.
class SignalLog : public QObject {
    Q_OBJECT

public:
    int count(const QString& member) const { return static_cast<int>(std::count(members.begin(), members.end(), member)); }
    // In order of arrival and never cleared; tests take a count before a change and wait for it to
    // grow.
    std::vector<QString> members;

public slots:
    // Takes the whole message, so one slot serves signals with different arguments.
    void record(const QDBusMessage& message) { members.push_back(message.member()); }
};

// Lets the event loop run until `condition` holds or `timeoutMs` has passed.
bool waitUntil(const std::function<bool()>& condition, int timeoutMs) {
    QElapsedTimer elapsed;
    elapsed.start();
    // The condition is checked before the clock, so one that already holds returns at once. A
    // condition that is always false makes this a plain delay, which tests use to give an unwanted
    // event time to show up.
    while (!condition()) {
        if (elapsed.elapsed() > timeoutMs) return false;
        // Runs the loop in slices of 20 ms: events are handled throughout, and the condition is
        // looked at again after each slice.
        QEventLoop loop;
        QTimer::singleShot(20, &loop, &QEventLoop::quit);
        loop.exec();
    }
    return true;
}

// A dbusmenu layout node: (ia{sv}av).
struct MenuNode {
    // The id is what a host names in its events; 0 is the root of the menu.
    int id = 0;
    QVariantMap properties;
    std::vector<MenuNode> children;

    QString label() const { return properties.value(QStringLiteral("label")).toString(); }
    bool separator() const { return properties.value(QStringLiteral("type")).toString() == QStringLiteral("separator"); }
    // dbusmenu leaves out properties that have their default value, so a missing "enabled" or
    // "visible" has to read as true.
    bool enabled() const { return properties.value(QStringLiteral("enabled"), true).toBool(); }
    bool visible() const { return properties.value(QStringLiteral("visible"), true).toBool(); }
};

// A label as a dbusmenu host shows it: "_" marks the next character as the mnemonic, "__" is an underscore.
std::string shownByHost(const QString& label) {
    QString shown;
    for (qsizetype i = 0; i < label.size(); ++i) {
        // Skips the marker and keeps the character after it: "_Quit" gives "Quit" and "a__b" gives
        // "a_b". An underscore at the very end has nothing to mark and is kept, which also keeps
        // the index within the string.
        if (label.at(i) == QLatin1Char('_') && i + 1 < label.size()) ++i;
        shown += label.at(i);
    }
    return shown.toStdString();
}

MenuNode readMenuNode(const QDBusArgument& argument) {
    // A QDBusArgument is read like a stream, so the fields must be taken in exactly the order of
    // the signature.
    MenuNode node;
    argument.beginStructure();
    argument >> node.id >> node.properties;
    argument.beginArray();
    while (!argument.atEnd()) {
        // D-Bus has no recursive types, so each child comes wrapped in a variant; it is unwrapped
        // and read by the same function.
        QDBusVariant child;
        argument >> child;
        node.children.push_back(readMenuNode(child.variant().value<QDBusArgument>()));
    }
    argument.endArray();
    argument.endStructure();
    return node;
}

// An IconPixmap entry, ARGB32 in network byte order, as an image.
std::vector<QImage> readPixmaps(const QDBusArgument& argument) {
    std::vector<QImage> images;
    argument.beginArray();
    while (!argument.atEnd()) {
        int width = 0;
        int height = 0;
        QByteArray data;
        argument.beginStructure();
        argument >> width >> height >> data;
        argument.endStructure();
        QImage image(width, height, QImage::Format_ARGB32);
        // Data of the wrong length gives a null image instead of a read past its end. An 18 × 18
        // icon needs 1296 bytes.
        if (data.size() != width * height * 4) image = QImage();
        for (int y = 0; !image.isNull() && y < height; ++y) {
            for (int x = 0; x < width; ++x) {
                // Reading the four bytes as a big-endian number gives 0xAARRGGBB on any machine,
                // which is the value setPixel expects. In an 18 pixel wide image, x = 2 and y = 1
                // is at byte 4 * (18 + 2) = 80.
                image.setPixel(x, y, qFromBigEndian<quint32>(data.constData() + 4 * (y * width + x)));
            }
        }
        images.push_back(image);
    }
    argument.endArray();
    return images;
}

struct ToolTip {
    QString iconName;
    QString title;
    QString subTitle;
};

ToolTip readToolTip(const QDBusArgument& argument) {
    ToolTip tip;
    argument.beginStructure();
    argument >> tip.iconName;
    // The pixmaps are not needed, but they stand before the title and have to be read to get past
    // them.
    readPixmaps(argument);
    argument >> tip.title >> tip.subTitle;
    argument.endStructure();
    return tip;
}

// The host's side: a connection of its own on the main thread whose calls wait with the event loop
// running, so that the item (on the same thread) can answer.
class StatusNotifierTrayTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(watcher, nullptr);
        // The watcher still lists the items of earlier tests, so a new registration is recognised
        // by the size growing beyond this.
        const std::size_t before = watcher->registrations().size();
        model = testing::recordingTrayModel(chosen);
        tray = std::make_unique<TrayFrontEnd>(model, out);
        // Fixed colours rather than the desktop's, so that the exported pixels can be compared
        // with drawn().
        tray->setIconColors(colors);
        tray->attach();
        // The item must stay off the bus until model->attach() has run: a host may ask for the
        // menu as soon as it sees the registration.
        ASSERT_EQ(watcher->registrations().size(), before) << "registered before the menu was built";
        model->attach();
        ASSERT_TRUE(waitUntil([&] { return watcher->registrations().size() > before; }, 10000))
            << "the item did not register with the watcher";
        // Everything below addresses the item through this, so it has to be set before menuPath()
        // makes its first call.
        registered = watcher->registrations().back();
        for (const char* member : {"NewIcon", "NewToolTip", "NewTitle", "NewStatus"}) {
            // QDBusConnection takes the receiver's slot as a string, hence the SLOT macro.
            host().connect(registered.service, registered.path, itemInterface, QLatin1String(member), &itemSignals,
                           SLOT(record(QDBusMessage)));
        }
        for (const char* member : {"LayoutUpdated", "ItemsPropertiesUpdated"}) {
            host().connect(registered.service, menuPath(), menuInterface, QLatin1String(member), &itemSignals,
                           SLOT(record(QDBusMessage)));
        }
    }

    // Asking for a connection name that already exists returns that same connection, so each call
    // here uses one shared connection.
    static QDBusConnection host() { return QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("host")); }

    // A blocking call would never be answered, because the item lives on this very thread. The
    // call is sent asynchronously and the event loop runs until the reply is in.
    QDBusMessage call(QDBusMessage message) {
        QDBusPendingCall pending = host().asyncCall(message, 10000);
        // Longer than the 10 s limit of the call itself, so a silent item normally ends in an
        // error reply that the caller can report.
        waitUntil([&] { return pending.isFinished(); }, 15000);
        return pending.reply();
    }

    QVariantMap itemProperties() {
        QDBusMessage getAll = QDBusMessage::createMethodCall(registered.service, registered.path,
                                                             QStringLiteral("org.freedesktop.DBus.Properties"),
                                                             QStringLiteral("GetAll"));
        getAll << itemInterface;
        const QDBusMessage reply = call(getAll);
        EXPECT_EQ(reply.type(), QDBusMessage::ReplyMessage) << reply.errorMessage().toStdString();
        // An error reply ends up as an empty map here, so the checks that follow fail instead of
        // crashing.
        return qdbus_cast<QVariantMap>(reply.arguments().value(0));
    }

    QString menuPath() {
        // Asked once per test and then kept, as nearly every menu call needs it.
        if (menuPath_.isEmpty()) menuPath_ = itemProperties().value(QStringLiteral("Menu")).value<QDBusObjectPath>().path();
        return menuPath_;
    }

    MenuNode layout() {
        QDBusMessage getLayout = QDBusMessage::createMethodCall(registered.service, menuPath(), menuInterface,
                                                                QStringLiteral("GetLayout"));
        // Parent 0 is the root, depth -1 means the whole tree, and an empty list asks for all
        // properties.
        getLayout << 0 << -1 << QStringList();
        const QDBusMessage reply = call(getLayout);
        EXPECT_EQ(reply.type(), QDBusMessage::ReplyMessage) << reply.errorMessage().toStdString();
        // A good reply carries the layout's revision first and the root node second; with fewer
        // arguments an empty node is returned.
        if (reply.arguments().size() < 2) return {};
        return readMenuNode(reply.arguments().at(1).value<QDBusArgument>());
    }

    QDBusMessage menuEvent(int id, const QString& eventId) {
        QDBusMessage event = QDBusMessage::createMethodCall(registered.service, menuPath(), menuInterface, QStringLiteral("Event"));
        // The protocol also wants event data and a timestamp. The type of each must match the
        // signature (isvu), which is why the last zero is unsigned.
        event << id << eventId << QVariant::fromValue(QDBusVariant(0)) << 0u;
        return call(event);
    }

    // The entry's id as the menu now gives it.
    int idOf(Item entry) {
        const MenuNode root = layout();
        // An Item's value is its position in the menu, with separators and hidden entries counted.
        // The id is chosen by the exporting side, so it is looked up in a fresh layout; -1 if the
        // menu is too short.
        const auto index = static_cast<std::size_t>(entry);
        return index < root.children.size() ? root.children[index].id : -1;
    }

    static QImage drawn(QImage (*mask)(qreal)) {
        // Builds the expected icon at 18 × 18 and converts it to the format readPixmaps()
        // produces, since images of different formats do not compare equal.
        QImage image = tintedStatusImage(mask(1), colors).convertToFormat(QImage::Format_ARGB32);
        image.setDevicePixelRatio(1);
        return image;
    }

    // The exported pixmap of the size of the drawn icon.
    QImage exportedIcon(const QVariantMap& properties) {
        for (const QImage& image : readPixmaps(properties.value(QStringLiteral("IconPixmap")).value<QDBusArgument>())) {
            // The item may offer several sizes, and only the 18 × 18 one can match drawn().
            // Without it the null image returned makes the comparison fail.
            if (image.size() == QSize(18, 18)) return image;
        }
        return {};
    }

    static inline const StatusIconColors colors{QColor(25, 25, 25), QColor(255, 255, 255, 170)};
    // Declared before the tray and so destroyed after it, which keeps the stream given to its
    // constructor valid for the tray's whole life.
    std::ostringstream out;
    std::shared_ptr<StatusMenu> model;
    std::unique_ptr<TrayFrontEnd> tray;
    std::vector<Item> chosen;
    StatusNotifierWatcher::Registration registered;
    SignalLog itemSignals;
    QString menuPath_;
};

// Follows one item through four states: the drawn waveform, the failed microphone, the same under
// a theme that has such an icon, and the waveform again.
TEST_F(StatusNotifierTrayTest, ItemHasTheTitleToolTipAndIconAndTheIconFollowsTheState) {
    EXPECT_TRUE(QSystemTrayIcon::isSystemTrayAvailable());
    EXPECT_EQ(out.str(), "") << "a tray host is running";

    QVariantMap properties = itemProperties();
    EXPECT_EQ(properties.value(QStringLiteral("Title")).toString().toStdString(), "Lumeno");
    EXPECT_EQ(properties.value(QStringLiteral("Id")).toString().toStdString(), "Lumeno");
    EXPECT_EQ(properties.value(QStringLiteral("Status")).toString().toStdString(), "Active");
    EXPECT_EQ(properties.value(QStringLiteral("Category")).toString().toStdString(), "ApplicationStatus");
    EXPECT_EQ(readToolTip(properties.value(QStringLiteral("ToolTip")).value<QDBusArgument>()).title.toStdString(),
              "Lumeno\nStarting…");
    EXPECT_EQ(properties.value(QStringLiteral("IconName")).toString(), QString()) << "the drawn icon, not a theme's";
    EXPECT_EQ(exportedIcon(properties), drawn(&lumenoStatusImage));

    // The host hears of each change.
    int iconsBefore = itemSignals.count(QStringLiteral("NewIcon"));
    const int tipsBefore = itemSignals.count(QStringLiteral("NewToolTip"));
    model->setTitle(Item::status, "Reconnecting in 4 s");
    model->setIcon(StatusMenu::Icon::microphoneFailed, "Microphone capture failed");
    // Each signal is awaited before the properties are read, as reading straight after the change
    // could still give the old icon or tooltip.
    ASSERT_TRUE(waitUntil([&] { return itemSignals.count(QStringLiteral("NewIcon")) > iconsBefore; }, 5000));
    ASSERT_TRUE(waitUntil([&] { return itemSignals.count(QStringLiteral("NewToolTip")) > tipsBefore; }, 5000));
    properties = itemProperties();
    EXPECT_EQ(readToolTip(properties.value(QStringLiteral("ToolTip")).value<QDBusArgument>()).title.toStdString(),
              "Microphone capture failed\nReconnecting in 4 s");
    // The desktop theme's muted microphone where it has one, under its name so that the panel draws it in
    // its own style; otherwise the drawn one.
    const QString themed = microphoneFailedIcon(colors).name();
    if (themed.isEmpty()) {
        EXPECT_EQ(properties.value(QStringLiteral("IconName")).toString(), QString());
        EXPECT_EQ(exportedIcon(properties), drawn(&microphoneFailedImage));
    } else {
        EXPECT_EQ(properties.value(QStringLiteral("IconName")).toString(), themed);
    }

    // Under a desktop icon theme that has a muted microphone the item names it, so that the panel draws
    // it in its own style, and still carries pixels for hosts without that theme.
    QTemporaryDir themes;
    ASSERT_TRUE(themes.isValid());
    const QString theme = themes.path() + QStringLiteral("/Muted");
    ASSERT_TRUE(QDir().mkpath(theme + QStringLiteral("/22x22/status")));
    {
        QFile index(theme + QStringLiteral("/index.theme"));
        ASSERT_TRUE(index.open(QIODevice::WriteOnly));
        // The smallest index Qt accepts as a theme: the directory has to be listed and also
        // described in a section of its own, or its icons are not found.
        index.write("[Icon Theme]\nName=Muted\nDirectories=22x22/status\n\n[22x22/status]\nSize=22\nType=Fixed\n");
    }
    QImage muted(22, 22, QImage::Format_ARGB32);
    muted.fill(QColor(200, 30, 30));
    ASSERT_TRUE(muted.save(theme + QStringLiteral("/22x22/status/microphone-sensitivity-muted-symbolic.png")));
    const QString desktopTheme = QIcon::themeName();
    const QStringList searchPaths = QIcon::themeSearchPaths();
    // The temporary folder goes in front of the usual paths, which stay available.
    QIcon::setThemeSearchPaths(QStringList{themes.path()} + searchPaths);
    QIcon::setThemeName(QStringLiteral("Muted"));
    // The model already shows the failed microphone, so it goes through the waveform first; the
    // second call is then a real change that looks the icon up in the new theme. Two changes,
    // hence two signals to wait for.
    iconsBefore = itemSignals.count(QStringLiteral("NewIcon"));
    model->setIcon(StatusMenu::Icon::waveform, "Lumeno");
    model->setIcon(StatusMenu::Icon::microphoneFailed, "Microphone capture failed");
    ASSERT_TRUE(waitUntil([&] { return itemSignals.count(QStringLiteral("NewIcon")) >= iconsBefore + 2; }, 5000));
    properties = itemProperties();
    EXPECT_EQ(properties.value(QStringLiteral("IconName")).toString().toStdString(), "microphone-sensitivity-muted-symbolic");
    bool mutedPixels = false;
    for (const QImage& image : readPixmaps(properties.value(QStringLiteral("IconPixmap")).value<QDBusArgument>())) {
        // The theme's image has a single colour, so comparing its middle pixel is enough to
        // recognise it.
        if (image.size() == QSize(22, 22)) mutedPixels = image.pixel(11, 11) == muted.pixel(11, 11);
    }
    EXPECT_TRUE(mutedPixels);
    // Theme name and search paths are global to the process and are put back for the tests that
    // follow.
    QIcon::setThemeName(desktopTheme);
    QIcon::setThemeSearchPaths(searchPaths);

    iconsBefore = itemSignals.count(QStringLiteral("NewIcon"));
    model->setIcon(StatusMenu::Icon::waveform, "Lumeno");
    ASSERT_TRUE(waitUntil([&] { return itemSignals.count(QStringLiteral("NewIcon")) > iconsBefore; }, 5000));
    properties = itemProperties();
    // Going back to the drawn icon must also clear the name, or a panel would go on showing the
    // theme's microphone.
    EXPECT_EQ(properties.value(QStringLiteral("IconName")).toString(), QString());
    EXPECT_EQ(exportedIcon(properties), drawn(&lumenoStatusImage));
}

TEST_F(StatusNotifierTrayTest, MenuHoldsTheFifteenEntriesAndFollowsTitlesWhileOpen) {
    testing::setTrayMenuTitles(*model);
    ASSERT_EQ(menuPath().toStdString(), "/MenuBar");

    MenuNode root = layout();
    // The loop below indexes both lists by the same number, so a differing size has to stop the
    // test here.
    ASSERT_EQ(root.children.size(), testing::trayMenuSize);
    for (std::size_t i = 0; i < testing::trayMenuSize; ++i) {
        SCOPED_TRACE(i);
        const MenuNode& node = root.children[i];
        const auto& expected = testing::trayMenu[i];
        EXPECT_EQ(node.separator(), expected.separator);
        EXPECT_TRUE(node.visible());
        if (expected.separator) continue;
        EXPECT_EQ(shownByHost(node.label()), expected.title);
        EXPECT_EQ(node.enabled(), expected.enabled);
    }
    EXPECT_TRUE(root.children.back().properties.contains(QStringLiteral("shortcut"))) << "Quit keeps Ctrl+Q";

    // The host opens the menu; titles and visibility change while it is open.
    QDBusMessage aboutToShow = QDBusMessage::createMethodCall(registered.service, menuPath(), menuInterface,
                                                              QStringLiteral("AboutToShow"));
    aboutToShow << 0;
    EXPECT_EQ(call(aboutToShow).type(), QDBusMessage::ReplyMessage);
    EXPECT_EQ(menuEvent(0, QStringLiteral("opened")).type(), QDBusMessage::ReplyMessage);
    // Counts signals of any kind, because the item may report the change as a new layout or as
    // changed properties.
    const std::size_t signalsBefore = itemSignals.members.size();
    model->setTitle(Item::status, "Reconnecting in 4 s");
    model->setHidden(Item::connect, true);
    ASSERT_TRUE(waitUntil([&] { return itemSignals.members.size() > signalsBefore; }, 5000))
        << "neither LayoutUpdated nor ItemsPropertiesUpdated was sent";
    root = layout();
    // A hidden entry stays in the layout with "visible" set to false, so there are still fifteen
    // and positions still match Item values.
    ASSERT_EQ(root.children.size(), 15u);
    EXPECT_EQ(shownByHost(root.children[0].label()), "Reconnecting in 4 s");
    EXPECT_FALSE(root.children[static_cast<std::size_t>(Item::connect)].visible());
    EXPECT_TRUE(root.children[static_cast<std::size_t>(Item::captureDetails)].visible());
    EXPECT_EQ(menuEvent(0, QStringLiteral("closed")).type(), QDBusMessage::ReplyMessage);
}

TEST_F(StatusNotifierTrayTest, ClickedEventRunsExactlyThatEntrysAction) {
    const int devices = idOf(Item::devices);
    // Rules out both -1, for an entry not found, and 0, the root.
    ASSERT_GT(devices, 0);
    // Other events and the information lines run nothing.
    EXPECT_EQ(menuEvent(devices, QStringLiteral("hovered")).type(), QDBusMessage::ReplyMessage);
    EXPECT_EQ(menuEvent(idOf(Item::status), QStringLiteral("clicked")).type(), QDBusMessage::ReplyMessage);
    // An action may run after the reply to the event, so time is allowed for one that should not
    // run.
    waitUntil([] { return false; }, 200);
    EXPECT_TRUE(chosen.empty());

    EXPECT_EQ(menuEvent(devices, QStringLiteral("clicked")).type(), QDBusMessage::ReplyMessage);
    ASSERT_TRUE(waitUntil([&] { return !chosen.empty(); }, 5000)) << "the action did not run";
    // Waits once more so that a second run of the same action would be noticed.
    waitUntil([] { return false; }, 200);
    EXPECT_EQ(chosen, std::vector<Item>{Item::devices});

    // A hidden entry does nothing even when a host still sends it a click.
    const int connect = idOf(Item::connect);
    model->setHidden(Item::connect, true);
    EXPECT_EQ(menuEvent(connect, QStringLiteral("clicked")).type(), QDBusMessage::ReplyMessage);
    // Messages on one connection keep their order, so once Quit has run the click on the hidden
    // entry has been dealt with too. Exactly two choices then prove that it did nothing.
    EXPECT_EQ(menuEvent(idOf(Item::quit), QStringLiteral("clicked")).type(), QDBusMessage::ReplyMessage);
    ASSERT_TRUE(waitUntil([&] { return chosen.size() == 2; }, 5000));
    EXPECT_EQ(chosen, (std::vector<Item>{Item::devices, Item::quit}));
}

// Status lines carry service and device names: underscores and ampersands are shown as they stand, by
// the host and in the menu a plain click opens.
TEST_F(StatusNotifierTrayTest, TitlesWithUnderscoresAndAmpersandsAreShownAsTheyStand) {
    ASSERT_TRUE(tray->exported());
    // Mixes the characters that mark a mnemonic on either side, "_" for dbusmenu and "&" for Qt,
    // including a doubled one and one at the end of the text.
    const char* const titles[] = {
        "Microphone alsa_input.usb-R_D_Mic failed",
        "R&D microphone & headset",
        "Tom & Jerry_s __ mic &",
        "&_",
    };
    for (const char* title : titles) {
        SCOPED_TRACE(title);
        model->setTitle(Item::status, title);
        model->setTitle(Item::diagnosticStatus, title);
        const MenuNode root = layout();
        ASSERT_EQ(root.children.size(), 15u);
        // The label on the bus is escaped; decoding it as a host does must give back the title
        // unchanged.
        EXPECT_EQ(shownByHost(root.children[static_cast<std::size_t>(Item::status)].label()), title);
        EXPECT_EQ(shownByHost(root.children[static_cast<std::size_t>(Item::diagnosticStatus)].label()), title);
    }

    // A plain click (Activate) opens the menu as a widget, with the titles as they stand.
    QDBusMessage activate = QDBusMessage::createMethodCall(registered.service, registered.path, itemInterface,
                                                           QStringLiteral("Activate"));
    // The arguments are the screen position of the click.
    activate << 10 << 10;
    EXPECT_EQ(call(activate).type(), QDBusMessage::ReplyMessage);
    QMenu* shown = tray->popupMenu();
    // The menu may open only after the call has been answered, so its visibility is awaited.
    ASSERT_TRUE(waitUntil([&] { return shown->isVisible(); }, 5000));
    const auto actions = shown->actions();
    ASSERT_EQ(actions.size(), 15);
    // The last title set was "&_". Qt shows "&&" as one ampersand, so the action's text has to
    // hold two, while the underscore needs no escape in a widget.
    EXPECT_EQ(actions[static_cast<int>(Item::status)]->text(), QStringLiteral("&&_"));
    EXPECT_EQ(actions[static_cast<int>(Item::devices)]->text(), QStringLiteral("Open Devices…"));
    EXPECT_FALSE(actions[static_cast<int>(Item::status)]->isEnabled());
    actions[static_cast<int>(Item::devices)]->trigger();
    ASSERT_TRUE(waitUntil([&] { return !chosen.empty(); }, 5000));
    EXPECT_EQ(chosen, std::vector<Item>{Item::devices});
    shown->hide();
}

#ifdef LUMENO_APPLICATION_BIN
// The application as a user starts it on a desktop whose panel speaks StatusNotifierItem: nothing is set
// for the tray, and its Quit entry, chosen by the host, ends it.
// Starts the application with a home folder of its own and a service that never answers, so that it
// keeps trying while the test looks at its tray.
void startApplication(QProcess& application, const QTemporaryDir& home) {
    // Starts from the current environment, which carries the address of the session bus; without
    // it the application could not find the watcher.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("HOME"), home.path());
    // Where these variables are set they take precedence over HOME, so changing HOME alone could
    // still lead to the user's own files.
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), home.path() + QStringLiteral("/.config"));
    environment.insert(QStringLiteral("XDG_DATA_HOME"), home.path() + QStringLiteral("/.local/share"));
    environment.insert(QStringLiteral("XDG_STATE_HOME"), home.path() + QStringLiteral("/.local/state"));
    environment.insert(QStringLiteral("XDG_CACHE_HOME"), home.path() + QStringLiteral("/.cache"));
    environment.insert(QStringLiteral("LUMENO_BASE_URL"), QStringLiteral("http://127.0.0.1:9"));
    // The application is to choose its platform by itself and not inherit one set for the test
    // program.
    environment.remove(QStringLiteral("QT_QPA_PLATFORM"));
    application.setProcessEnvironment(environment);
    application.start(QStringLiteral(LUMENO_APPLICATION_BIN), QStringList{});
}

TEST(StatusNotifierTrayApplicationTest, AppearsThroughTheWatcherAndQuitsFromTheHostsMenu) {
    ASSERT_NE(watcher, nullptr);
    QTemporaryDir home;
    ASSERT_TRUE(home.isValid());
    QProcess application;
    const std::size_t before = watcher->registrations().size();
    startApplication(application, home);
    ASSERT_TRUE(application.waitForStarted(10000));
    const bool registeredInTime = waitUntil([&] { return watcher->registrations().size() > before; }, 20000);
    // A failing ASSERT leaves the test at once, so the process is ended before it; its output is
    // then complete for the message.
    if (!registeredInTime) {
        application.kill();
        application.waitForFinished(5000);
    }
    ASSERT_TRUE(registeredInTime) << application.readAllStandardOutput().toStdString()
                                  << application.readAllStandardError().toStdString();
    const auto item = watcher->registrations().back();

    QDBusConnection host = QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("host"));
    // Waits with the event loop running, as the fixture's call() does, though here the item
    // answers from another process.
    auto call = [&](const QDBusMessage& message) {
        QDBusPendingCall pending = host.asyncCall(message, 10000);
        waitUntil([&] { return pending.isFinished(); }, 15000);
        return pending.reply();
    };
    QDBusMessage getAll = QDBusMessage::createMethodCall(item.service, item.path, QStringLiteral("org.freedesktop.DBus.Properties"),
                                                         QStringLiteral("GetAll"));
    getAll << itemInterface;
    const QVariantMap properties = qdbus_cast<QVariantMap>(call(getAll).arguments().value(0));
    EXPECT_EQ(properties.value(QStringLiteral("Title")).toString().toStdString(), "Lumeno");
    const QString menuPath = properties.value(QStringLiteral("Menu")).value<QDBusObjectPath>().path();
    QDBusMessage getLayout = QDBusMessage::createMethodCall(item.service, menuPath, menuInterface, QStringLiteral("GetLayout"));
    getLayout << 0 << -1 << QStringList();
    const QDBusMessage layout = call(getLayout);
    ASSERT_GE(layout.arguments().size(), 2) << layout.errorMessage().toStdString();
    const MenuNode root = readMenuNode(layout.arguments().at(1).value<QDBusArgument>());
    // Has to hold before back() is used below, which is undefined for an empty list.
    ASSERT_EQ(root.children.size(), 15u);
    EXPECT_EQ(shownByHost(root.children.back().label()), "Quit");

    QDBusMessage event = QDBusMessage::createMethodCall(item.service, menuPath, menuInterface, QStringLiteral("Event"));
    event << root.children.back().id << QStringLiteral("clicked") << QVariant::fromValue(QDBusVariant(0)) << 0u;
    call(event);
    const bool ended = waitUntil([&] { return application.state() == QProcess::NotRunning; }, 20000);
    // Ends the process before the checks, so that a failure does not leave it running.
    if (!ended) {
        application.kill();
        application.waitForFinished(5000);
    }
    EXPECT_TRUE(ended) << "Quit chosen over D-Bus did not end the application";
    // Tells an orderly end from a crash or a kill, for which the exit code would mean nothing.
    EXPECT_EQ(application.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(application.exitCode(), 0) << application.readAllStandardError().toStdString();
    EXPECT_EQ(application.readAllStandardOutput().toStdString().find(TrayFrontEnd::noTrayMessage), std::string::npos);
}

TEST(NoTrayHostTest, ApplicationSaysOnceThatNoTrayIsRunningAndKeepsWorking) {
    QTemporaryDir home;
    ASSERT_TRUE(home.isValid());
    QProcess application;
    startApplication(application, home);
    ASSERT_TRUE(application.waitForStarted(10000));
    std::string printed;
    const std::string said = std::string(TrayFrontEnd::noTrayMessage) + "\n";
    waitUntil([&] {
        // Each read takes what has arrived since the last one, so the pieces are joined and the
        // sentence is found even if it comes in two parts. The wait also stops if the process ends
        // early.
        printed += application.readAllStandardOutput().toStdString();
        return printed.find(said) != std::string::npos || application.state() == QProcess::NotRunning;
    }, 20000);
    ASSERT_EQ(application.state(), QProcess::Running) << printed;
    // Still running and answering: a termination request is handled as always.
    application.terminate();
    const bool ended = waitUntil([&] { return application.state() == QProcess::NotRunning; }, 20000);
    if (!ended) {
        application.kill();
        application.waitForFinished(5000);
    }
    ASSERT_TRUE(ended);
    // Fetches what was printed while shutting down, which the checks for a repetition and for the
    // quit line need.
    printed += application.readAllStandardOutput().toStdString();
    EXPECT_EQ(application.exitCode(), 0) << application.readAllStandardError().toStdString();
    const auto first = printed.find(said);
    ASSERT_NE(first, std::string::npos) << printed;
    // Starts one character after the first match, so only a second occurrence can be found.
    EXPECT_EQ(printed.find(said, first + 1), std::string::npos) << "said more than once:\n" << printed;
    EXPECT_NE(printed.find("Quit (SIGTERM)", first), std::string::npos) << printed;
}
#endif

// Neither an XEmbed tray nor a StatusNotifierWatcher: said once, and the model is still followed.
TEST(NoTrayHostTest, SaysOnceThatNoTrayIsRunningAndFollowsTheModel) {
    // Holds only when the program runs with --without-watcher and no other tray is there;
    // otherwise the rest of the test would prove nothing.
    EXPECT_FALSE(QSystemTrayIcon::isSystemTrayAvailable());
    std::ostringstream out;
    auto model = std::make_shared<StatusMenu>("1.6.1");
    TrayFrontEnd tray(model, out);
    tray.attach();
    model->setAction(Item::quit, [] {});
    model->attach();
    model->setTitle(Item::status, "Listening");
    model->setIcon(StatusMenu::Icon::microphoneFailed, "Microphone capture failed");
    // Gives a repeated message time to appear before the text is compared as a whole.
    waitUntil([] { return false; }, 200);
    EXPECT_EQ(out.str(), std::string(TrayFrontEnd::noTrayMessage) + "\n");
    EXPECT_EQ(tray.action(Item::status)->text(), QStringLiteral("Listening"));
}

}  // namespace
}  // namespace lumeno

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    bool withWatcher = true;
    for (int i = 1; i < argc; ++i) {
        // InitGoogleTest has already taken out its own flags, so only the remaining arguments are
        // looked at.
        if (std::strcmp(argv[i], "--without-watcher") == 0) withWatcher = false;
    }
    QApplication application(argc, argv);
    // Without this, closing the popup menu or another last window could end the application in the
    // middle of a test.
    QApplication::setQuitOnLastWindowClosed(false);
    // The application's name is what the item gives as its title.
    QCoreApplication::setApplicationName(QStringLiteral("Lumeno"));

    QThread thread;
    std::unique_ptr<lumeno::StatusNotifierWatcher> watcher;
    if (withWatcher) {
        watcher = std::make_unique<lumeno::StatusNotifierWatcher>();
        // Moved before the thread does any work with it, so from here on its slots run there and
        // can answer while the main thread is blocked in a synchronous call.
        watcher->moveToThread(&thread);
        thread.start();
        // Registered from its own thread, which answers the calls.
        QString failure;
        // The main thread waits until the lambda is done, so the captured references stay valid
        // and `failure` can be read right after.
        QMetaObject::invokeMethod(watcher.get(), [&] {
            QDBusConnection bus = QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("watcher"));
            // The object goes on the bus before the service name, so whoever sees the name appear
            // finds the object in place.
            if (!bus.registerObject(QStringLiteral("/StatusNotifierWatcher"), watcher.get(),
                                    QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals |
                                        QDBusConnection::ExportAllProperties) ||
                !bus.registerService(lumeno::watcherService) ||
                !bus.registerService(QStringLiteral("org.kde.StatusNotifierHost-%1").arg(QCoreApplication::applicationPid()))) {
                // The added space makes the string non-null even if the bus gives no message, and
                // non-null is what the check below takes as failure.
                failure = bus.lastError().message() + QStringLiteral(" ");
            }
        }, Qt::BlockingQueuedConnection);
        if (!failure.isNull()) {
            std::fprintf(stderr, "could not start the watcher: %s\n", qPrintable(failure));
            return 2;
        }
        // Published only now, so a test that sees a non-null pointer can count on a registered
        // service.
        lumeno::watcher = watcher.get();
    }
    const int result = RUN_ALL_TESTS();
    if (watcher) {
        // Back to the main thread, where it is destroyed, once off the bus.
        QThread* main = QThread::currentThread();
        // An object can be moved only from the thread it lives on, so the watcher's thread has to
        // give it back. This must come before quit(), while that thread still has an event loop to
        // run the lambda.
        QMetaObject::invokeMethod(watcher.get(), [&] {
            QDBusConnection::disconnectFromBus(QStringLiteral("watcher"));
            watcher->moveToThread(main);
        }, Qt::BlockingQueuedConnection);
    }
    thread.quit();
    // A QThread must not be destroyed while it runs. If it was never started, quit() does nothing
    // and wait() returns at once.
    thread.wait();
    return result;
}

#include "StatusNotifierTests.moc"
