// Entry point: memory policy, signature library, application identity, the one main window.
#include "application.h"
#include "mainwindow.h"

#include <QApplication>
#include <sodium.h>

int main(int argc, char **argv)
{
    Application::keepLargeBuffersMapped();
    if (sodium_init() != 0)
        return 1;

    Application::setIdentity();

    auto *app = new QApplication(argc, argv);
    auto *window = new MainWindow(nullptr);
    window->show();
    const int status = app->exec();
    delete window;
    delete app;
    return status;
}
