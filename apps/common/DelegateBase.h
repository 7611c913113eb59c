#pragma once

#include "ProcessEnd.h"

#include <QObject>
#include <QString>

class QWidget;

// What the delegates of Removo and Hoistel carry in identical form: the main window outlet the
// alerts attach to, the authorization error texts, the alert and the release of the table when
// the application quits.
class DelegateBase : public QObject {
    Q_OBJECT

public:
    explicit DelegateBase(QObject* parent = nullptr);

    QWidget* window() const { return window_; }
    void setWindow(QWidget* window) { window_ = window; }
    // How the process ends; the default ends it for real.
    void setProcessEnd(ProcessEnd end) { processEnd_ = std::move(end); }

    void initErrCodes();
    QString getErrStr(int code);
    void showAlert(const QString& title, const QString& message, const QString& imageName);

public slots:
    void applicationWillTerminate();

protected:
    void endProcess(int status) { processEnd_(status); }

private:
    QWidget* window_ = nullptr;
    ProcessEnd processEnd_;
};
