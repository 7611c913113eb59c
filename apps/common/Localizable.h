#pragma once

#include <QList>
#include <QString>

class QCoreApplication;
class QTranslator;

// Every text the user sees is looked up with its English wording as the key, in one table
// shared by the application's code; a missing translation gives the English text back.
inline constexpr const char* kLocalizableTable = "Localizable";

QString localized(const char* englishText);

// Installs, for the default locale, the shared texts and those of appName ("<name>_<language>.qm"
// among the resources); gives back what it installed.
QList<QTranslator*> installTranslations(QCoreApplication& app, const QString& appName);
