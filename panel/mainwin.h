// mainwin.h - the panel's main window, laid out like a television handset.
#pragma once

#include <QMainWindow>

QT_BEGIN_NAMESPACE
class Ui_MainWin;
QT_END_NAMESPACE

// Wires the form's widgets to one slot each. Every key slot sends its named
// key commands through the key remote and blocks the GUI thread until they
// are sent; the results are not used.
class MainWin : public QMainWindow {
    Q_OBJECT

public:
    explicit MainWin(QWidget *parent = nullptr);
    ~MainWin() override;

private slots:
    void mute();
    void volup();
    void voldn();
    void volupup();
    void voldndn();
    void glow();
    void chan_1();
    void chan_2();
    void chan_3();
    void chan_4();
    void chan_5();
    void chan_6();
    void chan_7();
    void chan_8();
    void chan_9();
    void chan_0();
    void prup();
    void prdn();
    void hdm1();
    void tv();
    void oriel();
    void off();
    void show_extension(bool vis);
    void adjust(bool vis);
    void up();
    void down();
    void right();
    void left();
    void ok();
    void back();
    void text();
    void disp_msg();

private:
    Ui_MainWin *ui;
};
