#include <QApplication>
#include <QMainWindow>

#include <clocale>

#include "app/version.h"

int main(int argc, char** argv) {
    QApplication qapp(argc, argv);
    // Protocol and file data are parsed with the C locale whatever the desktop's language.
    std::setlocale(LC_NUMERIC, "C");
    QMainWindow window;
    window.setWindowTitle("Kelvora Agent");
    window.show();
    return qapp.exec();
}
