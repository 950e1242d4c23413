// mainwin.cpp - the main window's wiring and slots.
#include "mainwin.h"

#include "ui_mainwin.h"

#include <heron.h>
#include <kestrel.h>

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QMessageBox>
#include <QString>

// setupUi must run before any connect below, since it creates every widget that ui points to; the
// window also owns ui and frees it in the destructor.
MainWin::MainWin(QWidget *parent) : QMainWindow(parent), ui(new Ui_MainWin) {
    ui->setupUi(this);

    connect(ui->Mute_chekbox, &QAbstractButton::clicked, this, &MainWin::mute);
    connect(ui->Glow_checkbox, &QAbstractButton::clicked, this, &MainWin::glow);
    connect(ui->Volup_pushbutton, &QAbstractButton::clicked, this, &MainWin::volup);
    connect(ui->Voldn_pushbutton, &QAbstractButton::clicked, this, &MainWin::voldn);
    connect(ui->Volup_pushbutton_2, &QAbstractButton::clicked, this, &MainWin::volupup);
    connect(ui->Voldn_pushbutton_2, &QAbstractButton::clicked, this, &MainWin::voldndn);
    connect(ui->pushButton_1, &QAbstractButton::clicked, this, &MainWin::chan_1);
    connect(ui->pushButton_2, &QAbstractButton::clicked, this, &MainWin::chan_2);
    connect(ui->pushButton_3, &QAbstractButton::clicked, this, &MainWin::chan_3);
    connect(ui->pushButton_4, &QAbstractButton::clicked, this, &MainWin::chan_4);
    connect(ui->pushButton_5, &QAbstractButton::clicked, this, &MainWin::chan_5);
    connect(ui->pushButton_6, &QAbstractButton::clicked, this, &MainWin::chan_6);
    connect(ui->pushButton_7, &QAbstractButton::clicked, this, &MainWin::chan_7);
    connect(ui->pushButton_8, &QAbstractButton::clicked, this, &MainWin::chan_8);
    connect(ui->pushButton_9, &QAbstractButton::clicked, this, &MainWin::chan_9);
    connect(ui->pushButton_0, &QAbstractButton::clicked, this, &MainWin::chan_0);
    connect(ui->pushButton_prup, &QAbstractButton::clicked, this, &MainWin::prup);
    connect(ui->pushButton_prdn, &QAbstractButton::clicked, this, &MainWin::prdn);
    connect(ui->HDM1_PushButton, &QAbstractButton::clicked, this, &MainWin::hdm1);
    connect(ui->Tv_PushButton, &QAbstractButton::clicked, this, &MainWin::tv);
    connect(ui->Oriel_pushButton, &QAbstractButton::clicked, this, &MainWin::oriel);
    connect(ui->Off_pushButton, &QAbstractButton::clicked, this, &MainWin::off);
    connect(ui->down_pushButton, &QAbstractButton::clicked, this, &MainWin::down);
    connect(ui->up_pushButton, &QAbstractButton::clicked, this, &MainWin::up);
    connect(ui->right_pushButton, &QAbstractButton::clicked, this, &MainWin::right);
    connect(ui->left_pushButton, &QAbstractButton::clicked, this, &MainWin::left);
    connect(ui->ok_pushButton, &QAbstractButton::clicked, this, &MainWin::ok);
    connect(ui->back_pushbutton, &QAbstractButton::clicked, this, &MainWin::back);
    connect(ui->text_lineEdit, &QLineEdit::returnPressed, this, &MainWin::text);
    connect(ui->msg_lineEdit, &QLineEdit::returnPressed, this, &MainWin::disp_msg);

    // A checkable button emits toggled with its new state, which show_extension uses to show or
    // hide the dock; the dock starts hidden, so the first press shows it.
    ui->more_pushButton->setCheckable(true);
    ui->dockWidget_2->hide();

    connect(ui->more_pushButton, &QAbstractButton::toggled, this, &MainWin::show_extension);
    connect(ui->dockWidget_2, &QDockWidget::topLevelChanged, this, &MainWin::adjust);

    adjustSize();
}

MainWin::~MainWin() {
    delete ui;
}

// Names match case-insensitively on their own length, taking the first row in order, so "mute"
// finds "Mute" (code 13); a count of 0 gives one press.
void MainWin::mute() { Send_cmd("mute", 0); }
void MainWin::volup() { Send_cmd("VolUp", 0); }
void MainWin::voldn() { Send_cmd("VolDn", 0); }
// "VolUP" still matches the "VolUp" row (code 16); a count of 4 gives five presses, each after a 5
// ms pause, all in one connection.
void MainWin::volupup() { Send_cmd("VolUP", 4); }
void MainWin::voldndn() { Send_cmd("VolDn", 4); }
void MainWin::glow() { Send_cmd("Glow", 0); }
void MainWin::chan_1() { Send_cmd("1", 0); }
void MainWin::chan_2() { Send_cmd("2", 0); }
void MainWin::chan_3() { Send_cmd("3", 0); }
void MainWin::chan_4() { Send_cmd("4", 0); }
void MainWin::chan_5() { Send_cmd("5", 0); }
void MainWin::chan_6() { Send_cmd("6", 0); }
void MainWin::chan_7() { Send_cmd("7", 0); }
void MainWin::chan_8() { Send_cmd("8", 0); }
void MainWin::chan_9() { Send_cmd("9", 0); }
void MainWin::chan_0() { Send_cmd("0", 0); }
void MainWin::prup() { Send_cmd("PgUp", 0); }
void MainWin::prdn() { Send_cmd("PgDn", 0); }

// Two Source presses (code 56), each in its own connection that is opened and closed again.
void MainWin::hdm1() {
    Send_cmd("Source", 0);
    Send_cmd("Source", 0);
}

// Activity codes are split into a pair and a direction: 4099 gives pair 1, activity 4, start;
// "HK_ORIEL_STOP" (4106) gives pair 4, activity 1, stop.
void MainWin::tv() {
    Send_cmd("HK_WATCHTV_START", 0);
    Send_cmd("HK_ORIEL_STOP", 0);
}

// 4105 is odd, so activity 1 is started.
void MainWin::oriel() { Send_cmd("HK_ORIEL_START", 0); }
void MainWin::off() { Send_cmd("Standby", 0); }

void MainWin::show_extension(bool vis) {
    if (vis)
        ui->dockWidget_2->show();
    else
        ui->dockWidget_2->hide();
    // Resizes the window to fit, so it grows or shrinks as the dock appears or disappears.
    adjustSize();
}

// Runs when the dock floats or docks again, so the window refits the space it takes or frees.
void MainWin::adjust(bool /*vis*/) { adjustSize(); }

void MainWin::up() { Send_cmd("Up", 0); }
void MainWin::down() { Send_cmd("Down", 0); }
void MainWin::right() { Send_cmd("Right", 0); }
void MainWin::left() { Send_cmd("Left", 0); }
// "Ok" matches the "OK" row (code 92), because case is ignored.
void MainWin::ok() { Send_cmd("Ok", 0); }
void MainWin::back() { Send_cmd("Back", 0); }

void MainWin::text() {
    // Characters that Latin-1 cannot hold become '?', which is on digit key 0, so they are typed
    // as '?'.
    const QByteArray line = ui->text_lineEdit->text().toLatin1();
    // For 'c' (position 2 in row 2), digit key 2 is pressed three times, with 9 ms pauses, then
    // Up; an empty line sends nothing.
    Send_str(line.constData());
}

void MainWin::disp_msg() {
    const QString fontFolder = QDir::homePath() + QStringLiteral("/.corvid/fonts");
    // Without the font folder, a warning is shown and no message line is written.
    if (!QFile::exists(fontFolder)) {
        QMessageBox::warning(this, QStringLiteral("Warning"),
                             fontFolder + QStringLiteral("\nis not install on your system"),
                             QMessageBox::Ok, QMessageBox::NoButton);
        return;
    }

    // When the horror button is checked, it wins over comics; when neither is checked, the style
    // stays 0.
    int style = 0;
    if (ui->horror_radioButton->isChecked())
        style = 2;
    else if (ui->comics_radiobutton->isChecked())
        style = 1;

    const QByteArray message = ui->msg_lineEdit->text().toLatin1();
    // The folder goes out in the file system's own encoding, so the library
    // opens the same folder that was just found.
    const QByteArray folder = QFile::encodeName(fontFolder);
    // The library writes the message as one line on standard output, with control characters and
    // backslashes escaped; the returned result is not checked.
    msg(message.constData(), folder.constData(), style);
}
