// MainWin: its meta-object, and its slots driven by clicking the real widgets
// while the simulator records the keys that arrive.
#include "mainwin.h"
#include "panel_support.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QDockWidget>
#include <QFile>
#include <QLineEdit>
#include <QMessageBox>
#include <QMetaMethod>
#include <QRadioButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

using paneltest::sim;

namespace {

// Event types as the simulator records them: each keys() tap yields a press then a release, while
// activity() events are presses alone.
constexpr uint32_t kPress = 1, kRelease = 2;

// One key event as the panel test sees it: which of the test's connections
// (0 = the first one it opened), the event type and the key code.
struct Ev {
    // Index assigned by events() in order of first appearance, not the simulator's own connection
    // id, so expectations stay the same from run to run.
    int conn;
    uint32_t type;
    uint32_t code;
    // The defaulted comparison checks all three fields, which EXPECT_EQ on whole vectors of events
    // relies on.
    bool operator==(const Ev &) const = default;
};

// Lets gtest print events in failure messages; the code prints in hex, and std::dec afterwards
// puts the stream back so later numbers print in decimal.
std::ostream &operator<<(std::ostream &os, const Ev &e) {
    return os << "{conn " << e.conn << ", type " << e.type << ", code 0x" << std::hex << e.code << std::dec << "}";
}

// `times` presses and releases of an RC-6 code on one connection.
std::vector<Ev> keys(int conn, uint32_t rc6, int times = 1) {
    std::vector<Ev> out;
    for (int i = 0; i < times; ++i) {
        // The recorded key code is 0x03000000 plus the RC-6 code, e.g. rc6 13 gives 0x0300000D;
        // times 5 yields ten events on one connection.
        out.push_back({conn, kPress, 0x03000000u + rc6});
        out.push_back({conn, kRelease, 0x03000000u + rc6});
    }
    return out;
}

// Joins two expectations in order. This is how sends on several connections are written, e.g.
// keys(0, 56) + keys(1, 56).
std::vector<Ev> operator+(std::vector<Ev> a, const std::vector<Ev> &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// An activity event: one key press whose key code carries the top byte and the start/stop value.
Ev activity(int conn, uint32_t top_byte, uint32_t start_stop) { return {conn, kPress, (top_byte << 24) | start_stop}; }

// Same code the up button sends (see the table below); text entry ends each character with it.
constexpr uint32_t kUp = 88;

// Each test gets a fresh, shown MainWin, with the simulator's records and the recorded msg calls
// emptied first, so a test sees only its own traffic.
class Window : public testing::Test {
protected:
    void SetUp() override {
        sim().clear_records();
        paneltest::msg_calls().clear();
        window = std::make_unique<MainWin>();
        window->show();
        // Taken after show(), so connections opened while building or showing the window are not
        // counted by connections_opened().
        opened_before = sim().connections_opened();
    }

    template <class T = QWidget>
    T *child(const char *name) {
        // Widgets are found by object name. A missing name is reported with the name itself, and
        // nullptr is returned.
        T *w = window->findChild<T *>(QString::fromLatin1(name));
        EXPECT_NE(w, nullptr) << name;
        return w;
    }

    QDockWidget *dock() { return child<QDockWidget>("dockWidget_2"); }

    void open_dock() {
        // Clicks only while unchecked, so calling open_dock twice (send() after an explicit
        // open_dock) leaves the dock open instead of toggling it shut.
        if (!child<QAbstractButton>("more_pushButton")->isChecked())
            QTest::mouseClick(child<QAbstractButton>("more_pushButton"), Qt::LeftButton);
        ASSERT_FALSE(dock()->isHidden());
    }

    // The events recorded so far once `count` of them have arrived (bounded wait),
    // with connections numbered from 0 in order of first use.
    std::vector<Ev> events(size_t count) {
        // If fewer than count events arrive in time, whatever did arrive is returned, so the
        // comparison fails and shows the actual sequence.
        sim().wait_until([&] { return sim().events().size() >= count; }, std::chrono::seconds(5));
        std::map<uint32_t, int> conn_index;
        std::vector<Ev> out;
        for (const tvsim::KeyEvent &e : sim().events()) {
            // try_emplace inserts only for a connection not yet seen, using the current map size:
            // the first connection gets 0 and the second gets 1, and repeats keep their index.
            auto it = conn_index.try_emplace(e.connection, static_cast<int>(conn_index.size())).first;
            out.push_back({it->second, e.type, e.key_code});
        }
        return out;
    }

    // Relative to the baseline taken in SetUp.
    size_t connections_opened() const { return sim().connections_opened() - opened_before; }

    std::unique_ptr<MainWin> window;
    size_t opened_before = 0;
};

// Checks that MainWin adds no properties or class info of its own, and that its own methods are
// exactly these private slots in this order.
TEST(MainWinMeta, ClassNameAndThirtyTwoPrivateSlotsInOrder) {
    const QMetaObject &mo = MainWin::staticMetaObject;
    EXPECT_STREQ(mo.className(), "MainWin");
    EXPECT_EQ(mo.superClass(), &QMainWindow::staticMetaObject);
    EXPECT_EQ(mo.propertyCount(), mo.propertyOffset()) << "no properties of its own";
    EXPECT_EQ(mo.classInfoCount(), mo.classInfoOffset());

    const std::vector<std::string> expected = {
        "mute()", "volup()", "voldn()", "volupup()", "voldndn()", "glow()",
        "chan_1()", "chan_2()", "chan_3()", "chan_4()", "chan_5()", "chan_6()", "chan_7()", "chan_8()", "chan_9()",
        "chan_0()", "prup()", "prdn()", "hdm1()", "tv()", "oriel()", "off()",
        "show_extension(bool)", "adjust(bool)", "up()", "down()", "right()", "left()", "ok()", "back()",
        "text()", "disp_msg()",
    };
    std::vector<std::string> found;
    // Starting at methodOffset skips everything inherited from QMainWindow, so only MainWin's own
    // methods are checked.
    for (int i = mo.methodOffset(); i < mo.methodCount(); ++i) {
        const QMetaMethod m = mo.method(i);
        EXPECT_EQ(m.methodType(), QMetaMethod::Slot) << m.methodSignature().toStdString();
        EXPECT_EQ(m.access(), QMetaMethod::Private) << m.methodSignature().toStdString();
        found.push_back(m.methodSignature().toStdString());
    }
    EXPECT_EQ(found, expected);
}

TEST_F(Window, StartsWithTheDockHiddenAndMoreCheckable) {
    EXPECT_TRUE(dock()->isHidden());
    auto *more = child<QAbstractButton>("more_pushButton");
    EXPECT_TRUE(more->isCheckable());
    EXPECT_FALSE(more->isChecked());
    // A window fitted to its contents has its size equal to its size hint.
    EXPECT_EQ(window->size(), window->sizeHint()) << "fitted to its contents";
}

struct KeyCase {
    const char *button;
    std::vector<Ev> expected;
};

// Gives gtest a readable name for a parameter in its output, instead of a byte dump.
void PrintTo(const KeyCase &c, std::ostream *os) { *os << c.button; }

class KeySlot : public Window, public testing::WithParamInterface<KeyCase> {};

TEST_P(KeySlot, ClickSendsItsKeys) {
    const KeyCase &c = GetParam();
    open_dock();
    auto *button = child<QAbstractButton>(c.button);
    // The keys go on the click, not on the press alone.
    QTest::mousePress(button, Qt::LeftButton);
    // Nothing may arrive and no connection may open on the press; only the release below completes
    // the click.
    EXPECT_TRUE(sim().events().empty());
    EXPECT_EQ(connections_opened(), 0u);
    QTest::mouseRelease(button, Qt::LeftButton);
    EXPECT_EQ(events(c.expected.size()), c.expected);
    // Indices rise by first use, so the last event's index plus one is the connection count; e.g.
    // the HDM1 case ends on connection 1, so two connections.
    const int connections = c.expected.empty() ? 0 : c.expected.back().conn + 1;
    EXPECT_EQ(connections_opened(), static_cast<size_t>(connections)) << "one connection per Send_cmd";
    // Waits until closes catch up with opens, so every connection, this click's included, has been
    // closed.
    EXPECT_TRUE(sim().wait_until([&] { return sim().connections_closed() >= sim().connections_opened(); },
                                 std::chrono::seconds(5)))
        << "every connection is closed again";
}

// Most buttons open one connection. The doubled volume buttons send five taps on that connection,
// and HDM1 sends its key twice on two connections.
const KeyCase kKeyCases[] = {
    {"Mute_chekbox", keys(0, 13)},
    {"Volup_pushbutton", keys(0, 16)},
    {"Voldn_pushbutton", keys(0, 17)},
    {"Volup_pushbutton_2", keys(0, 16, 5)},
    {"Voldn_pushbutton_2", keys(0, 17, 5)},
    {"Glow_checkbox", keys(0, 143)},
    {"pushButton_1", keys(0, 1)},
    {"pushButton_2", keys(0, 2)},
    {"pushButton_3", keys(0, 3)},
    {"pushButton_4", keys(0, 4)},
    {"pushButton_5", keys(0, 5)},
    {"pushButton_6", keys(0, 6)},
    {"pushButton_7", keys(0, 7)},
    {"pushButton_8", keys(0, 8)},
    {"pushButton_9", keys(0, 9)},
    {"pushButton_0", keys(0, 0)},
    {"pushButton_prup", keys(0, 32)},
    {"pushButton_prdn", keys(0, 33)},
    {"HDM1_PushButton", keys(0, 56) + keys(1, 56)},
    // Start watching TV (activity 4: top byte 0x23), then stop the portal (activity 1: 0x20).
    {"Tv_PushButton", {activity(0, 0x23, 1), activity(1, 0x20, 2)}},
    {"Oriel_pushButton", {activity(0, 0x20, 1)}},
    {"Off_pushButton", keys(0, 12)},
    {"up_pushButton", keys(0, 88)},
    {"down_pushButton", keys(0, 89)},
    {"right_pushButton", keys(0, 91)},
    {"left_pushButton", keys(0, 90)},
    {"ok_pushButton", keys(0, 92)},
    {"back_pushbutton", keys(0, 10)},
};

// The instance names come from the button object names, which contain only letters, digits and
// underscores, as gtest requires.
INSTANTIATE_TEST_SUITE_P(Panel, KeySlot, testing::ValuesIn(kKeyCases),
                         [](const testing::TestParamInfo<KeyCase> &info) { return std::string(info.param.button); });

TEST_F(Window, CheckBoxesSendOnEveryClick) {
    for (const char *name : {"Mute_chekbox", "Glow_checkbox"}) {
        SCOPED_TRACE(name);
        sim().clear_records();
        // Mute sends RC-6 13 and Glow sends 143, the same codes as in the table.
        const uint32_t code = std::string(name) == "Mute_chekbox" ? 13 : 143;
        auto *box = child<QAbstractButton>(name);
        QTest::mouseClick(box, Qt::LeftButton);
        EXPECT_TRUE(box->isChecked());
        QTest::mouseClick(box, Qt::LeftButton);
        EXPECT_FALSE(box->isChecked());
        // Checking and unchecking each send the key, each click on its own connection: four events
        // on connections 0 and 1.
        EXPECT_EQ(events(4), keys(0, code) + keys(1, code));
    }
}

TEST_F(Window, EnterInTheTextLineTypesItByMultiTapAndKeepsIt) {
    open_dock();
    auto *line = child<QLineEdit>("text_lineEdit");
    QTest::keyClicks(line, "aB");
    QTest::keyClick(line, Qt::Key_Return);
    // "a": key 2 once; "B": key 2 six times; each character closes with Up, on its own connection.
    const std::vector<Ev> expected = keys(0, 2) + keys(0, kUp) + keys(1, 2, 6) + keys(1, kUp);
    EXPECT_EQ(events(expected.size()), expected);
    EXPECT_EQ(connections_opened(), 2u);
    // The line keeps its text after Enter.
    EXPECT_EQ(line->text(), "aB");
}

TEST_F(Window, TheTextLineGoesOutAsOneByteACharacter) {
    open_dock();
    auto *line = child<QLineEdit>("text_lineEdit");
    // e-acute is one 8-bit character, on no digit key: one connection, no key.
    line->setText(QString::fromUtf8("\xc3\xa9"));
    QTest::keyClick(line, Qt::Key_Return);
    // No event count is expected here, so there is nothing to wait for; a short fixed pause gives
    // any stray key time to arrive.
    QTest::qWait(50);
    EXPECT_TRUE(sim().events().empty());
    EXPECT_EQ(connections_opened(), 1u);
}

TEST_F(Window, EnterInAnEmptyTextLineSendsNothing) {
    open_dock();
    QTest::keyClick(child<QLineEdit>("text_lineEdit"), Qt::Key_Return);
    QTest::qWait(50);
    EXPECT_TRUE(sim().events().empty());
    // An empty line opens no connection at all.
    EXPECT_EQ(connections_opened(), 0u);
}

TEST_F(Window, MoreShowsThenHidesTheDockAndRefitsTheWindow) {
    auto *more = child<QAbstractButton>("more_pushButton");
    const QSize without = window->size();

    QTest::mouseClick(more, Qt::LeftButton);
    EXPECT_TRUE(more->isChecked());
    EXPECT_FALSE(dock()->isHidden());
    const QSize with = window->size();
    // Showing the dock grows the window by at least its minimum height.
    EXPECT_GE(with.height(), without.height() + 270) << "the dock's minimum height is added";
    EXPECT_GE(with.width(), 460);

    QTest::mouseClick(more, Qt::LeftButton);
    EXPECT_FALSE(more->isChecked());
    EXPECT_TRUE(dock()->isHidden());
    // Hiding the dock again restores the exact earlier size.
    EXPECT_EQ(window->size(), without);
    EXPECT_TRUE(sim().events().empty()) << "the dock sends no key";
}

TEST_F(Window, FloatingTheDockOutAndBackRefitsTheWindow) {
    open_dock();
    const QSize docked = window->size();
    // A floating dock is its own window, so the main window refits without it and shrinks by more
    // than 200 pixels in height.
    dock()->setFloating(true);
    EXPECT_LT(window->size().height(), docked.height() - 200) << "the window shrinks without the dock";
    dock()->setFloating(false);
    EXPECT_EQ(window->size(), docked);
}

// The message line, with HOME pointing at a fresh folder.
class MessageLine : public Window {
protected:
    void SetUp() override {
        // HOME is saved and pointed at the temporary folder; TearDown restores it so later tests
        // see the original value.
        Window::SetUp();
        ASSERT_TRUE(home.isValid());
        saved_home = qgetenv("HOME");
        set_home(home.path());
    }
    void TearDown() override { qputenv("HOME", saved_home); }

    void set_home(const QString &path) {
        qputenv("HOME", QFile::encodeName(path));
        // Asserts that QDir::homePath follows HOME, so the font path the window resolves lies
        // inside the temporary folder.
        ASSERT_EQ(QDir::homePath(), path);
    }
    static void make_fonts(const QString &home_path) {
        // Creates the font folder whose presence the window checks before it calls msg.
        ASSERT_TRUE(QDir(home_path).mkpath(".corvid/fonts"));
    }
    void send(const QString &text) {
        open_dock();
        auto *line = child<QLineEdit>("msg_lineEdit");
        line->setText(text);
        QTest::keyClick(line, Qt::Key_Return);
    }

    // A fresh folder for each test, removed when the fixture is destroyed.
    QTemporaryDir home;
    QByteArray saved_home;
};

TEST_F(MessageLine, WithoutTheFontFolderWarnsWithThePathAndCallsNothing) {
    struct Seen {
        bool box = false;
        QString title, text;
        QMessageBox::StandardButtons buttons;
        QMessageBox::Icon icon = QMessageBox::NoIcon;
        QWidget *parent = nullptr;
    } seen;
    // The warning box runs its own event loop: a timer reads and closes it.
    int ticks = 0;
    // The warning box's own event loop blocks send() until the box closes, so this timer polls
    // every 10 ms, records the box and clicks Ok.
    QTimer closer;
    closer.setInterval(10);
    QObject::connect(&closer, &QTimer::timeout, [&] {
        if (auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget())) {
            seen = {true, box->windowTitle(), box->text(), box->standardButtons(), box->icon(), box->parentWidget()};
            box->button(QMessageBox::Ok)->click();
        } else if (++ticks > 500) {
            for (QWidget *w : QApplication::topLevelWidgets())
                if (auto *box = qobject_cast<QMessageBox *>(w))
                    box->reject();
        }
    });
    closer.start();
    send("hello");
    closer.stop();

    ASSERT_TRUE(seen.box) << "a warning box appeared";
    EXPECT_EQ(seen.title, "Warning");
    // The text is the full font path, a newline, then the fixed sentence.
    EXPECT_EQ(seen.text, home.path() + "/.corvid/fonts\nis not install on your system");
    EXPECT_EQ(seen.buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
    EXPECT_EQ(seen.icon, QMessageBox::Warning);
    EXPECT_EQ(seen.parent, window.get());
    EXPECT_TRUE(paneltest::msg_calls().empty());
    EXPECT_TRUE(sim().events().empty());
    // The message line keeps its text when nothing is sent.
    EXPECT_EQ(child<QLineEdit>("msg_lineEdit")->text(), "hello");
}

struct StyleCase {
    const char *radio;
    int style;
};

void PrintTo(const StyleCase &c, std::ostream *os) { *os << c.radio; }

class MessageStyle : public MessageLine, public testing::WithParamInterface<StyleCase> {};

TEST_P(MessageStyle, HandsTextFolderAndStyleToTheDisplayLibrary) {
    make_fonts(home.path());
    open_dock();
    // Choosing the radio button before sending sets the style that msg receives.
    QTest::mouseClick(child<QRadioButton>(GetParam().radio), Qt::LeftButton);
    send("Hello, TV");

    // Exactly one msg call per Enter, and no keys go to the simulator.
    ASSERT_EQ(paneltest::msg_calls().size(), 1u);
    const paneltest::MsgCall &call = paneltest::msg_calls()[0];
    EXPECT_EQ(call.text, "Hello, TV");
    EXPECT_EQ(call.fontFolder, (home.path() + "/.corvid/fonts").toStdString());
    EXPECT_EQ(call.style, GetParam().style);
    EXPECT_EQ(child<QLineEdit>("msg_lineEdit")->text(), "Hello, TV");
    EXPECT_TRUE(sim().events().empty());
}

// Each radio button maps to one style value: 0, 1 or 2.
INSTANTIATE_TEST_SUITE_P(Panel, MessageStyle,
                         testing::Values(StyleCase{"normal_radioButton", 0}, StyleCase{"comics_radiobutton", 1},
                                         StyleCase{"horror_radioButton", 2}),
                         [](const testing::TestParamInfo<StyleCase> &info) { return std::string(info.param.radio); });

// Any entry at the font path passes the check, even a plain file. With no radio button clicked,
// the style is 0.
TEST_F(MessageLine, AFileAtTheFontPathCountsAsPresent) {
    ASSERT_TRUE(QDir(home.path()).mkpath(".corvid"));
    QFile file(home.path() + "/.corvid/fonts");
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();
    send("x");
    ASSERT_EQ(paneltest::msg_calls().size(), 1u);
    EXPECT_EQ(paneltest::msg_calls()[0].style, 0);
}

TEST_F(MessageLine, TheFolderReachesTheLibraryInTheFileSystemEncoding) {
    // A home folder whose name holds a non-ASCII character.
    const QString accented = home.path() + QString::fromUtf8("/jos\xc3\xa9");
    ASSERT_TRUE(QDir().mkpath(accented));
    set_home(accented);
    make_fonts(accented);
    send(QString::fromUtf8("caf\xc3\xa9"));
    ASSERT_EQ(paneltest::msg_calls().size(), 1u);
    // The folder reaches msg as QFile::encodeName gives it, i.e. in the file-system encoding.
    EXPECT_EQ(paneltest::msg_calls()[0].fontFolder, QFile::encodeName(accented + "/.corvid/fonts").toStdString());
    // In Latin-1, e-acute is the single byte 0xE9.
    EXPECT_EQ(paneltest::msg_calls()[0].text, "caf\xe9") << "the message goes as 8-bit Latin-1 text";
}

}  // namespace
