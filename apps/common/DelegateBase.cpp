#include "DelegateBase.h"

#include "Alert.h"
#include "ErrorCodes.h"

DelegateBase::DelegateBase(QObject* parent) : QObject(parent), processEnd_(::endProcess) {}

void DelegateBase::initErrCodes() {
    ::initErrCodes();
}

QString DelegateBase::getErrStr(int code) {
    return ::getErrStr(code);
}

void DelegateBase::showAlert(const QString& title, const QString& message,
                             const QString& imageName) {
    ::showAlert(window_, title, message, imageName);
}

void DelegateBase::applicationWillTerminate() {
    releaseErrCodes();
}
