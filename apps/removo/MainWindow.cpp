#include "MainWindow.h"

#include "AppDelegate.h"
#include "ui_MainWindow.h"

MainWindow::MainWindow(AppDelegate* delegate, QWidget* parent)
    : QWidget(parent), ui_(std::make_unique<Ui::MainWindow>()) {
    ui_->setupUi(this);
    delegate->setCancelButton(ui_->cancelButton);
    delegate->setUninstallButton(ui_->uninstallButton);
    delegate->setDeleteFiles(ui_->deleteFiles);
    delegate->setDeleteQuarantineFiles(ui_->deleteQuarantineFiles);
    delegate->setWindow(this);
    connect(ui_->uninstallButton, &QPushButton::clicked, delegate,
            &AppDelegate::onUninstallButtonClick);
    connect(ui_->cancelButton, &QPushButton::clicked, delegate, &AppDelegate::onCancelButtonClick);
}

MainWindow::~MainWindow() = default;
