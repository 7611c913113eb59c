#pragma once

#include "DelegateBase.h"
#include "PrivilegedTools.h"

#include <QString>
#include <functional>
#include <memory>

class QAbstractButton;
class QPushButton;
class PrivilegedRunner;

// Removo's application delegate: runs the product's uninstall script with administrator rights
// and tells the user the outcome.
class AppDelegate : public DelegateBase {
    Q_OBJECT

public:
    static constexpr const char* kUninstallScript = PrivilegedTools::kUninstallScript;
    static constexpr const char* kShell = PrivilegedTools::kShell;
    static constexpr const char* kToolWorkingDirectory = PrivilegedTools::kWorkingDirectory;
    static constexpr int kSuccessAlertPauseSeconds = 2;

    using RunnerFactory = std::function<std::unique_ptr<PrivilegedRunner>()>;

    explicit AppDelegate(QObject* parent = nullptr);
    ~AppDelegate() override;

    // Outlets, set when the interface is loaded.
    QPushButton* cancelButton() const { return cancelButton_; }
    void setCancelButton(QPushButton* button) { cancelButton_ = button; }
    QPushButton* uninstallButton() const { return uninstallButton_; }
    void setUninstallButton(QPushButton* button) { uninstallButton_ = button; }
    QAbstractButton* deleteFiles() const { return deleteFiles_; }
    void setDeleteFiles(QAbstractButton* box) { deleteFiles_ = box; }
    QAbstractButton* deleteQuarantineFiles() const { return deleteQuarantineFiles_; }
    void setDeleteQuarantineFiles(QAbstractButton* box) { deleteQuarantineFiles_ = box; }

    // Where the runner comes from and the script lies; the defaults are the real ones.
    void setRunnerFactory(RunnerFactory factory) { runnerFactory_ = std::move(factory); }
    void setUninstallScript(QString path) { uninstallScript_ = std::move(path); }

    void runPrivilegedTool();

public slots:
    void applicationDidFinishLaunching();
    void onUninstallButtonClick();
    void onCancelButtonClick();

private:
    const char* chosenOption() const;

    QPushButton* cancelButton_ = nullptr;
    QPushButton* uninstallButton_ = nullptr;
    QAbstractButton* deleteFiles_ = nullptr;
    QAbstractButton* deleteQuarantineFiles_ = nullptr;

    RunnerFactory runnerFactory_;
    QString uninstallScript_;
};
