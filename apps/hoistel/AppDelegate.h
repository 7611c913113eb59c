#pragma once

#include "DelegateBase.h"
#include "PrivilegedTools.h"

#include <QByteArrayList>
#include <QString>
#include <functional>
#include <memory>

class QPushButton;
class PrivilegedRunner;

// Hoistel's application delegate: runs the package installer with administrator rights, with
// the arguments Hoistel was started with, and tells the user the outcome.
class AppDelegate : public DelegateBase {
    Q_OBJECT

public:
    static constexpr const char* kInstaller = PrivilegedTools::kInstaller;
    static constexpr const char* kToolWorkingDirectory = PrivilegedTools::kWorkingDirectory;
    static constexpr const char* kFlagFileFormat = "%1/.zanvo/CocoaUpdateFlagFile";
    static constexpr const char* kFlagFileText = "UpdateStatus = -1";
    static constexpr int kSuccessAlertPauseSeconds = 2;

    using RunnerFactory = std::function<std::unique_ptr<PrivilegedRunner>()>;

    explicit AppDelegate(QObject* parent = nullptr);
    ~AppDelegate() override;

    // The arguments as the process got them: bytes, passed on unchanged.
    const QByteArrayList& commandArguments() const { return commandArguments_; }
    void setCommandArguments(QByteArrayList arguments) { commandArguments_ = std::move(arguments); }
    // Outlets, set when the interface is loaded.
    QPushButton* updateButton() const { return updateButton_; }
    void setUpdateButton(QPushButton* button) { updateButton_ = button; }
    QPushButton* cancelButton() const { return cancelButton_; }
    void setCancelButton(QPushButton* button) { cancelButton_ = button; }

    // The process's own argument list, program path first, as main received it.
    void setProcessArguments(QByteArrayList arguments) { processArguments_ = std::move(arguments); }
    // Where the runner comes from; the default is the real one.
    void setRunnerFactory(RunnerFactory factory) { runnerFactory_ = std::move(factory); }

    void runPrivilegedTool();
    void writeToTextFile();

public slots:
    void applicationDidFinishLaunching();
    void onUpdateButtonClick();
    void onCancelButtonClick();

private:
    QByteArrayList commandArguments_;
    QPushButton* updateButton_ = nullptr;
    QPushButton* cancelButton_ = nullptr;

    QByteArrayList processArguments_;
    RunnerFactory runnerFactory_;
};
