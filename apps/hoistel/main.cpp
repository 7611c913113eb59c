#include "AppDelegate.h"
#include "Localizable.h"
#include "MainWindow.h"

#include <QApplication>
#include <syslog.h>

int main(int argc, char* argv[]) {
    // Taken before QApplication strips the options it knows: the installer gets them all.
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);

    openlog("Hoistel", LOG_PID | LOG_PERROR, LOG_USER);
    QApplication app(argc, argv);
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
