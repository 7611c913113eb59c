#include "AppDelegate.h"
#include "Localizable.h"
#include "MainWindow.h"

#include <QApplication>
#include <syslog.h>

int main(int argc, char* argv[]) {
    // Every argument is the installer's, as bytes: Qt gets the program name alone, so it reads
    // none of them as an option of its own.
    QByteArrayList arguments;
    for (int i = 0; i < argc; ++i)
        arguments << QByteArray(argv[i]);
    int qtArgc = 1;
    char* qtArgv[] = {argv[0], nullptr};

    openlog("Hoistel", LOG_PID | LOG_PERROR, LOG_USER);
    QApplication app(qtArgc, qtArgv);
    app.setApplicationName(QStringLiteral("Hoistel"));
    installTranslations(app, QStringLiteral("Hoistel"));

    AppDelegate delegate;
    delegate.setProcessArguments(arguments);
    MainWindow window(&delegate);
    QObject::connect(&app, &QCoreApplication::aboutToQuit, &delegate,
                     &AppDelegate::applicationWillTerminate);
    delegate.applicationDidFinishLaunching();
    window.show();
    return app.exec();
}
