// The form Ui_MainWin built on a bare main window.
#include "ui_mainwin.h"

#include <QCoreApplication>
#include <QTest>
#include <QTranslator>
#include <gtest/gtest.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace {

// Each test gets a new QMainWindow with the form set up on it. window is declared before ui, so
// ui, which holds only pointers, is destroyed first and the window then deletes the widgets.
class Form : public testing::Test {
protected:
    void SetUp() override {
        window = std::make_unique<QMainWindow>();
        ui.setupUi(window.get());
    }
    // The window owns the widgets; the record only points at them.
    std::unique_ptr<QMainWindow> window;
    // The {} value-initialises every pointer to null, so a member that setupUi skipped would be
    // null rather than garbage.
    Ui_MainWin ui{};
};

std::string name_of(const QObject *o) { return o->objectName().toStdString(); }

struct Member {
    // Used to check the member's offset inside Ui_MainWin, which is independent of the object it
    // points to.
    const void *address;  // the member itself, not what it points to
    const char *name;     // object name; nullptr for a spacer
    const char *cls;
    // Null for spacers, which are not QObjects, so the name and class checks skip them.
    const QObject *object;
};

// #m turns the member's identifier into the expected object name, so the member and its object
// name must match.
#define OBJ(m, cls) Member{&ui.m, #m, cls, ui.m}
#define SPACER(m) Member{&ui.m, nullptr, "QSpacerItem", nullptr}

TEST_F(Form, HasTheMembersInOrderWithTheirClassesAndObjectNames) {
    const std::vector<Member> members = {
        OBJ(centralWidget, "QWidget"), OBJ(verticalLayout_4, "QVBoxLayout"),
        OBJ(verticalLayout, "QVBoxLayout"), OBJ(horizontalLayout, "QHBoxLayout"),
        SPACER(horizontalSpacer), OBJ(verticalLayout_5, "QVBoxLayout"),
        OBJ(Volup_pushbutton, "QPushButton"), OBJ(Voldn_pushbutton, "QPushButton"),
        OBJ(Glow_checkbox, "QCheckBox"), OBJ(verticalLayout_6, "QVBoxLayout"),
        OBJ(Volup_pushbutton_2, "QPushButton"), OBJ(Voldn_pushbutton_2, "QPushButton"),
        OBJ(Mute_chekbox, "QCheckBox"), SPACER(horizontalSpacer_2),
        OBJ(verticalLayout_2, "QVBoxLayout"), OBJ(horizontalLayout_3, "QHBoxLayout"),
        SPACER(horizontalSpacer_3), OBJ(pushButton_1, "QPushButton"),
        OBJ(pushButton_2, "QPushButton"), OBJ(pushButton_3, "QPushButton"),
        SPACER(horizontalSpacer_4), OBJ(horizontalLayout_4, "QHBoxLayout"),
        SPACER(horizontalSpacer_5), OBJ(pushButton_4, "QPushButton"),
        OBJ(pushButton_5, "QPushButton"), OBJ(pushButton_6, "QPushButton"),
        SPACER(horizontalSpacer_6), OBJ(horizontalLayout_5, "QHBoxLayout"),
        SPACER(horizontalSpacer_7), OBJ(pushButton_7, "QPushButton"),
        OBJ(pushButton_8, "QPushButton"), OBJ(pushButton_9, "QPushButton"),
        SPACER(horizontalSpacer_8), OBJ(horizontalLayout_6, "QHBoxLayout"),
        SPACER(horizontalSpacer_9), OBJ(pushButton_0, "QPushButton"),
        OBJ(pushButton_prup, "QPushButton"), OBJ(pushButton_prdn, "QPushButton"),
        SPACER(horizontalSpacer_10), OBJ(horizontalLayout_7, "QHBoxLayout"),
        SPACER(horizontalSpacer_11), OBJ(HDM1_PushButton, "QPushButton"),
        OBJ(Tv_PushButton, "QPushButton"), OBJ(Oriel_pushButton, "QPushButton"),
        SPACER(horizontalSpacer_12), OBJ(horizontalLayout_2, "QHBoxLayout"),
        SPACER(horizontalSpacer_13), OBJ(more_pushButton, "QPushButton"),
        SPACER(horizontalSpacer_14), OBJ(menuBar, "QMenuBar"),
        OBJ(mainToolBar, "QToolBar"), OBJ(statusBar, "QStatusBar"),
        OBJ(dockWidget_2, "QDockWidget"), OBJ(dockWidgetContents_2, "QWidget"),
        OBJ(left_pushButton, "QPushButton"), OBJ(text_lineEdit, "QLineEdit"),
        OBJ(back_pushbutton, "QPushButton"), OBJ(Off_pushButton, "QPushButton"),
        OBJ(down_pushButton, "QPushButton"), OBJ(up_pushButton, "QPushButton"),
        OBJ(right_pushButton, "QPushButton"), OBJ(ok_pushButton, "QPushButton"),
        OBJ(horizontalLayoutWidget, "QWidget"), OBJ(horizontalLayout_8, "QHBoxLayout"),
        OBJ(label, "QLabel"), OBJ(msg_lineEdit, "QLineEdit"),
        OBJ(verticalLayout_3, "QVBoxLayout"), OBJ(normal_radioButton, "QRadioButton"),
        OBJ(comics_radiobutton, "QRadioButton"), OBJ(horror_radioButton, "QRadioButton"),
        OBJ(label_2, "QLabel"),
    };
    // The size check fails if Ui_MainWin has any member beyond these 71 pointers, or any padding.
    ASSERT_EQ(members.size(), 71u);
    EXPECT_EQ(sizeof(Ui_MainWin), 71 * sizeof(void *)) << "the record holds only the 71 pointers";

    // Each member must sit i pointer-widths from the start of the record. horizontalSpacer at i =
    // 4 must be at 32 bytes where pointers are 8 bytes, which fixes the declaration order.
    const char *base = reinterpret_cast<const char *>(&ui);
    for (size_t i = 0; i < members.size(); ++i) {
        const Member &m = members[i];
        SCOPED_TRACE(m.name ? m.name : "spacer");
        EXPECT_EQ(static_cast<const char *>(m.address) - base, static_cast<std::ptrdiff_t>(i * sizeof(void *)))
            << "declared at position " << i + 1;
        // Spacers have only their offset checked.
        if (!m.object)
            continue;
        EXPECT_EQ(name_of(m.object), m.name);
        // className gives the most-derived class, so a subclass in place of the expected class
        // fails here.
        EXPECT_STREQ(m.object->metaObject()->className(), m.cls);
    }
}

TEST_F(Form, SpacersAreHorizontalFortyByTwentyAndExpanding) {
    const QSpacerItem *spacers[] = {
        ui.horizontalSpacer,    ui.horizontalSpacer_2,  ui.horizontalSpacer_3,  ui.horizontalSpacer_4,
        ui.horizontalSpacer_5,  ui.horizontalSpacer_6,  ui.horizontalSpacer_7,  ui.horizontalSpacer_8,
        ui.horizontalSpacer_9,  ui.horizontalSpacer_10, ui.horizontalSpacer_11, ui.horizontalSpacer_12,
        ui.horizontalSpacer_13, ui.horizontalSpacer_14,
    };
    for (const QSpacerItem *s : spacers) {
        // All fourteen spacers are 40 by 20, stretch horizontally and keep their minimum height.
        EXPECT_EQ(s->sizeHint(), QSize(40, 20));
        EXPECT_EQ(s->sizePolicy().horizontalPolicy(), QSizePolicy::Expanding);
        EXPECT_EQ(s->sizePolicy().verticalPolicy(), QSizePolicy::Minimum);
    }
}

// What a layout holds, in order: object names, "" for a spacer.
std::vector<std::string> items_of(const QLayout *layout) {
    std::vector<std::string> out;
    // Items are checked as widget, then layout, then spacer. Anything else becomes "?", so it
    // shows in the diff instead of being dropped.
    for (int i = 0; i < layout->count(); ++i) {
        QLayoutItem *item = layout->itemAt(i);
        if (item->widget())
            out.push_back(name_of(item->widget()));
        else if (item->layout())
            out.push_back(name_of(item->layout()));
        else if (item->spacerItem())
            out.push_back("");
        else
            out.push_back("?");
    }
    return out;
}

TEST_F(Form, LayoutsHoldTheirItemsWithTheirSpacing) {
    struct Row {
        const QLayout *layout;
        int spacing;
        std::vector<std::string> items;
    };
    // Spacing is 6 for every layout except horizontalLayout_7, which is 0. An empty string marks a
    // spacer in its position.
    const Row rows[] = {
        {ui.verticalLayout_4, 6, {"verticalLayout", "verticalLayout_2", "horizontalLayout_7", "horizontalLayout_2"}},
        {ui.verticalLayout, 6, {"horizontalLayout"}},
        {ui.horizontalLayout, 6, {"", "verticalLayout_5", "verticalLayout_6", ""}},
        {ui.verticalLayout_5, 6, {"Volup_pushbutton", "Voldn_pushbutton", "Glow_checkbox"}},
        {ui.verticalLayout_6, 6, {"Volup_pushbutton_2", "Voldn_pushbutton_2", "Mute_chekbox"}},
        {ui.verticalLayout_2, 6, {"horizontalLayout_3", "horizontalLayout_4", "horizontalLayout_5", "horizontalLayout_6"}},
        {ui.horizontalLayout_3, 6, {"", "pushButton_1", "pushButton_2", "pushButton_3", ""}},
        {ui.horizontalLayout_4, 6, {"", "pushButton_4", "pushButton_5", "pushButton_6", ""}},
        {ui.horizontalLayout_5, 6, {"", "pushButton_7", "pushButton_8", "pushButton_9", ""}},
        {ui.horizontalLayout_6, 6, {"", "pushButton_0", "pushButton_prup", "pushButton_prdn", ""}},
        {ui.horizontalLayout_7, 0, {"", "HDM1_PushButton", "Tv_PushButton", "Oriel_pushButton", ""}},
        {ui.horizontalLayout_2, 6, {"", "more_pushButton", ""}},
        {ui.horizontalLayout_8, 6, {"label", "msg_lineEdit", "verticalLayout_3"}},
        {ui.verticalLayout_3, 6, {"normal_radioButton", "comics_radiobutton", "horror_radioButton"}},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(name_of(r.layout));
        EXPECT_EQ(r.layout->spacing(), r.spacing);
        EXPECT_EQ(items_of(r.layout), r.items);
        for (int i = 0; i < r.layout->count(); ++i) {
            // Every widget in a layout must be a child of the widget that the layout manages.
            if (QWidget *w = r.layout->itemAt(i)->widget()) {
                EXPECT_EQ(w->parentWidget(), r.layout->parentWidget()) << name_of(w);
            }
        }
    }
    EXPECT_EQ(ui.centralWidget->layout(), ui.verticalLayout_4);
    EXPECT_EQ(ui.verticalLayout_4->contentsMargins(), QMargins(11, 11, 11, 11));
    // horizontalLayout_7 keeps the default size constraint even though its spacing differs.
    EXPECT_EQ(ui.horizontalLayout_7->sizeConstraint(), QLayout::SetDefaultConstraint);
    EXPECT_EQ(ui.horizontalLayoutWidget->layout(), ui.horizontalLayout_8);
    EXPECT_EQ(ui.horizontalLayout_8->contentsMargins(), QMargins(0, 0, 0, 0));
    EXPECT_EQ(ui.msg_lineEdit->minimumSize(), QSize(0, 30));
}

TEST_F(Form, DockChildrenHaveFixedGeometries) {
    struct Row {
        const QWidget *widget;
        QRect geometry;
    };
    const Row rows[] = {
        {ui.left_pushButton, {20, 30, 41, 31}},   {ui.text_lineEdit, {190, 30, 241, 31}},
        {ui.back_pushbutton, {150, 30, 31, 31}},  {ui.Off_pushButton, {190, 210, 50, 24}},
        {ui.down_pushButton, {60, 60, 41, 31}},   {ui.up_pushButton, {60, 0, 41, 31}},
        {ui.right_pushButton, {100, 30, 41, 31}}, {ui.ok_pushButton, {60, 30, 41, 31}},
        {ui.horizontalLayoutWidget, {29, 100, 401, 103}}, {ui.label_2, {280, 10, 57, 15}},
    };
    std::vector<std::string> children;
    // children() keeps creation order. Layouts and other non-widget children are filtered out, so
    // only the ten widgets remain.
    for (const QObject *c : ui.dockWidgetContents_2->children())
        if (c->isWidgetType())
            children.push_back(name_of(c));
    // The ASSERT stops the test before children[i] is indexed past its end when the counts differ.
    ASSERT_EQ(children.size(), std::size(rows)) << "the dock's contents hold exactly these widgets";
    for (size_t i = 0; i < std::size(rows); ++i) {
        SCOPED_TRACE(name_of(rows[i].widget));
        EXPECT_EQ(children[i], name_of(rows[i].widget)) << "created in this order";
        EXPECT_EQ(rows[i].widget->parentWidget(), ui.dockWidgetContents_2);
        EXPECT_EQ(rows[i].widget->geometry(), rows[i].geometry);
    }
}

TEST_F(Form, OffKeyIsGreyInEveryColourGroup) {
    const QPalette palette = ui.Off_pushButton->palette();
    for (QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        // Active, Inactive and Disabled are all set, so the button stays grey in every window and
        // enabled state.
        SCOPED_TRACE(group);
        const QBrush &brush = palette.brush(group, QPalette::Button);
        EXPECT_EQ(brush.style(), Qt::SolidPattern);
        EXPECT_EQ(brush.color(), QColor(128, 128, 128, 255));
    }
    // Only the Button role differs from the application's palette.
    const QPalette app = QApplication::palette();
    EXPECT_EQ(palette.brush(QPalette::Active, QPalette::ButtonText), app.brush(QPalette::Active, QPalette::ButtonText));
    // The left button is not grey, which shows that the grey comes from Off's own palette and not
    // the application's.
    EXPECT_NE(ui.left_pushButton->palette().brush(QPalette::Active, QPalette::Button).color(), QColor(128, 128, 128));
}

TEST_F(Form, TextsAreSet) {
    EXPECT_EQ(window->windowTitle(), "Corvid");
    const std::pair<const QWidget *, const char *> rows[] = {
        {ui.Volup_pushbutton, "Vol +"},  {ui.Voldn_pushbutton, "Vol -"},     {ui.Glow_checkbox, "Glow"},
        {ui.Volup_pushbutton_2, "Vol ++"}, {ui.Voldn_pushbutton_2, "Vol --"}, {ui.Mute_chekbox, "Mute"},
        {ui.pushButton_1, "1"}, {ui.pushButton_2, "2"}, {ui.pushButton_3, "3"}, {ui.pushButton_4, "4"},
        {ui.pushButton_5, "5"}, {ui.pushButton_6, "6"}, {ui.pushButton_7, "7"}, {ui.pushButton_8, "8"},
        {ui.pushButton_9, "9"}, {ui.pushButton_0, "0"}, {ui.pushButton_prup, "+"}, {ui.pushButton_prdn, "-"},
        {ui.HDM1_PushButton, "HDM1"}, {ui.Tv_PushButton, "TV"}, {ui.Oriel_pushButton, "Oriel"},
        {ui.more_pushButton, "more"}, {ui.left_pushButton, "Left"}, {ui.back_pushbutton, "<-"},
        {ui.Off_pushButton, "Off"}, {ui.down_pushButton, "Down"}, {ui.up_pushButton, "Up"},
        {ui.right_pushButton, "Right"}, {ui.ok_pushButton, "OK"}, {ui.label, "Message"},
        {ui.normal_radioButton, "normal"}, {ui.comics_radiobutton, "Comics"}, {ui.horror_radioButton, "Horror"},
        {ui.label_2, "texte"},
    };
    for (const auto &[widget, text] : rows) {
        // Buttons, labels and line edits all have a "text" property. An invalid QVariant means the
        // widget has none, and the ASSERT ends the test at that row.
        const QVariant value = widget->property("text");
        ASSERT_TRUE(value.isValid()) << name_of(widget);
        EXPECT_EQ(value.toString().toStdString(), text) << name_of(widget);
    }
    // The dock title and both line edits start empty.
    EXPECT_EQ(ui.dockWidget_2->windowTitle(), "");
    EXPECT_EQ(ui.text_lineEdit->text(), "");
    EXPECT_EQ(ui.msg_lineEdit->text(), "");
}

// Marks every text of the context "MainWin" so a test can see it was translated.
class MarkingTranslator : public QTranslator {
public:
    // No file is loaded, so isEmpty is overridden to report that this translator has translations.
    bool isEmpty() const override { return false; }
    QString translate(const char *context, const char *source, const char *, int) const override {
        // A null QString for any other context lets Qt fall back to the source text.
        if (QByteArray(context) == "MainWin")
            return QStringLiteral("T:") + QString::fromUtf8(source);
        return {};
    }
};

TEST_F(Form, TextsGoThroughTheMainWinTranslationContext) {
    MarkingTranslator translator;
    // The translator is a local, so it is removed before it is destroyed. Only the texts set by
    // retranslateUi between these two calls carry the "T:" mark.
    QCoreApplication::installTranslator(&translator);
    ui.retranslateUi(window.get());
    QCoreApplication::removeTranslator(&translator);
    EXPECT_EQ(window->windowTitle(), "T:Corvid");
    EXPECT_EQ(ui.back_pushbutton->text(), "T:<-");
    EXPECT_EQ(ui.horror_radioButton->text(), "T:Horror");
    EXPECT_EQ(ui.label_2->text(), "T:texte");
}

TEST_F(Form, WindowBarsAndDock) {
    // setupUi gives the window the name MainWin when it has none.
    // FormName.KeepsANameGivenBeforeSetup covers the case where it already has one.
    EXPECT_EQ(name_of(window.get()), "MainWin");
    EXPECT_EQ(window->size(), QSize(460, 550));
    EXPECT_EQ(window->centralWidget(), ui.centralWidget);

    EXPECT_EQ(window->menuBar(), ui.menuBar);
    EXPECT_EQ(ui.menuBar->geometry(), QRect(0, 0, 460, 21));
    EXPECT_TRUE(ui.menuBar->actions().isEmpty());
    EXPECT_EQ(window->toolBarArea(ui.mainToolBar), Qt::TopToolBarArea);
    EXPECT_TRUE(ui.mainToolBar->actions().isEmpty());
    EXPECT_EQ(window->statusBar(), ui.statusBar);

    EXPECT_EQ(ui.dockWidget_2->parentWidget(), window.get());
    // The dock sits at the bottom, has at least 460 by 270, and can be moved and floated but not
    // closed.
    EXPECT_EQ(window->dockWidgetArea(ui.dockWidget_2), Qt::BottomDockWidgetArea);
    EXPECT_EQ(ui.dockWidget_2->widget(), ui.dockWidgetContents_2);
    EXPECT_EQ(ui.dockWidget_2->minimumSize(), QSize(460, 270));
    EXPECT_EQ(ui.dockWidget_2->features(), QDockWidget::DockWidgetMovable | QDockWidget::DockWidgetFloatable);
    EXPECT_FALSE(ui.dockWidget_2->features() & QDockWidget::DockWidgetClosable) << "the dock has no close button";
}

TEST(FormName, KeepsANameGivenBeforeSetup) {
    QMainWindow window;
    window.setObjectName("handset");
    Ui_MainWin ui{};
    // setupUi does not overwrite an object name that is already set.
    ui.setupUi(&window);
    EXPECT_EQ(window.objectName(), "handset");
}

TEST_F(Form, NormalStyleIsCheckedAndTheStylesAreExclusive) {
    window->show();
    ui.dockWidget_2->show();
    // normal starts checked. The three buttons share a parent and exclude one another, so each
    // click moves the check to the clicked button.
    EXPECT_TRUE(ui.normal_radioButton->isChecked());
    EXPECT_FALSE(ui.comics_radiobutton->isChecked());
    EXPECT_FALSE(ui.horror_radioButton->isChecked());

    QTest::mouseClick(ui.comics_radiobutton, Qt::LeftButton);
    EXPECT_FALSE(ui.normal_radioButton->isChecked());
    EXPECT_TRUE(ui.comics_radiobutton->isChecked());

    QTest::mouseClick(ui.horror_radioButton, Qt::LeftButton);
    EXPECT_FALSE(ui.comics_radiobutton->isChecked());
    EXPECT_TRUE(ui.horror_radioButton->isChecked());

    QTest::mouseClick(ui.normal_radioButton, Qt::LeftButton);
    EXPECT_TRUE(ui.normal_radioButton->isChecked());
    EXPECT_FALSE(ui.horror_radioButton->isChecked());
}

TEST_F(Form, FocusOrderFollowsCreationOrder) {
    const std::vector<std::string> expected = {
        "Volup_pushbutton", "Voldn_pushbutton", "Glow_checkbox", "Volup_pushbutton_2", "Voldn_pushbutton_2",
        "Mute_chekbox", "pushButton_1", "pushButton_2", "pushButton_3", "pushButton_4", "pushButton_5",
        "pushButton_6", "pushButton_7", "pushButton_8", "pushButton_9", "pushButton_0", "pushButton_prup",
        "pushButton_prdn", "HDM1_PushButton", "Tv_PushButton", "Oriel_pushButton", "more_pushButton",
        "left_pushButton", "text_lineEdit", "back_pushbutton", "Off_pushButton", "down_pushButton",
        "up_pushButton", "right_pushButton", "ok_pushButton", "msg_lineEdit", "normal_radioButton",
        "comics_radiobutton", "horror_radioButton",
    };
    std::vector<std::string> order;
    QWidget *w = window.get();
    // Walks the focus chain once around from the window back to itself. Only named widgets that
    // accept Tab focus are kept, so labels and layouts drop out. The limit of 100 ends the loop if
    // the chain never returns to the window.
    do {
        if (w->focusPolicy() & Qt::TabFocus && !w->objectName().isEmpty() && w != window.get())
            order.push_back(name_of(w));
        w = w->nextInFocusChain();
    } while (w != window.get() && order.size() < 100);
    EXPECT_EQ(order, expected);
}

}  // namespace
