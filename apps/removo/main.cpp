#include "AppDelegate.h"
#include "Localizable.h"
#include "MainWindow.h"

#include <QApplication>

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    app.setApplicationName(QStringLiteral("Removo"));
    installTranslations(app, QStringLiteral("Removo"));

    AppDelegate delegate;
    MainWindow window(&delegate);
    QObject::connect(&app, &QCoreApplication::aboutToQuit, &delegate,
                     &AppDelegate::applicationWillTerminate);
    delegate.applicationDidFinishLaunching();
    window.show();
    return app.exec();
}
