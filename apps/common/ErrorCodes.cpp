#include "ErrorCodes.h"

#include "Localizable.h"

#include <QMap>
#include <QtGlobal>
#include <memory>

namespace {

struct ErrorText {
    int code;
    const char* text;
};

const ErrorText kErrorTexts[] = {
    {errAuthorizationSuccess, QT_TRANSLATE_NOOP("Localizable", "Success.")},
    {errAuthorizationInvalidRef,
     QT_TRANSLATE_NOOP("Localizable", "The authorization reference is invalid.")},
    {errAuthorizationInvalidPointer,
     QT_TRANSLATE_NOOP("Localizable", "The returned authorization is invalid.")},
    {errAuthorizationDenied, QT_TRANSLATE_NOOP("Localizable", "The authorization was denied.")},
    {errAuthorizationCanceled,
     QT_TRANSLATE_NOOP("Localizable", "The authorization was cancelled.")},
    {errAuthorizationInteractionNotAllowed,
     QT_TRANSLATE_NOOP("Localizable",
                       "The authorization was denied since no user interaction was possible.")},
    {errAuthorizationToolExecuteFailure,
     QT_TRANSLATE_NOOP("Localizable", "The specified program could not be executed.")},
    {errAuthorizationToolEnvironmentError,
     QT_TRANSLATE_NOOP("Localizable",
                       "An invalid status was returned during execution of a privileged tool.")},
};

std::unique_ptr<QMap<int, QString>> errCodeToStrMap;

}  // namespace

void initErrCodes() {
    auto table = std::make_unique<QMap<int, QString>>();
    for (const ErrorText& entry : kErrorTexts) {
        table->insert(entry.code, localized(entry.text));
    }
    errCodeToStrMap = std::move(table);
}

QString getErrStr(int code) {
    QString text = localized(QT_TRANSLATE_NOOP("Localizable", "Error: ")) + QString::number(code);
    if (errCodeToStrMap && errCodeToStrMap->contains(code)) {
        text += QStringLiteral(" - ") + errCodeToStrMap->value(code);
    }
    return text;
}

void releaseErrCodes() {
    errCodeToStrMap.reset();
}
