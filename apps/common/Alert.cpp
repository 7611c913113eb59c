#include "Alert.h"

#include "Localizable.h"

#include <QGuiApplication>
#include <QMessageBox>
#include <QPixmap>
#include <QPushButton>

QPixmap namedImage(const QString& imageName) {
    return QPixmap(QStringLiteral(":/images/%1.png").arg(imageName));
}

void showAlert(QWidget* window, const QString& title, const QString& message,
               const QString& imageName) {
    QMessageBox alert(window);
    alert.setIcon(QMessageBox::Warning);
    const QPixmap image = namedImage(imageName);
    if (!image.isNull()) {
        alert.setIconPixmap(image);
    }
    alert.setWindowTitle(QGuiApplication::applicationDisplayName());
    alert.setText(title);
    alert.setInformativeText(message);
    QPushButton* ok =
        alert.addButton(localized(QT_TRANSLATE_NOOP("Localizable", "OK")), QMessageBox::AcceptRole);
    alert.setDefaultButton(ok);
    alert.setEscapeButton(ok);
    alert.setWindowModality(window ? Qt::WindowModal : Qt::ApplicationModal);
    alert.exec();
}
