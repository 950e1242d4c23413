// main.cpp - the panel program Corvid.
#include "mainwin.h"

#include <QApplication>

int main(int argc, char *argv[]) {
    QApplication app(argc, argv);
    MainWin window;
    window.show();
    return app.exec();
}
