#include "Localizable.h"

#include <QCoreApplication>
#include <QLocale>
#include <QTranslator>

namespace {
constexpr const char* kSharedTexts = "ZanvoApps";
}

QString localized(const char* englishText) {
    return QCoreApplication::translate(kLocalizableTable, englishText);
}

QList<QTranslator*> installTranslations(QCoreApplication& app, const QString& appName) {
    QList<QTranslator*> installed;
    for (const QString& name : {appName, QString::fromLatin1(kSharedTexts)}) {
        auto* translator = new QTranslator(&app);
        if (translator->load(QLocale(), name, QStringLiteral("_"), QStringLiteral(":/i18n"))) {
            app.installTranslator(translator);
            installed << translator;
        } else {
            delete translator;
        }
    }
    return installed;
}
