#include "MainWindow.h"

#include "AppDelegate.h"
#include "ui_MainWindow.h"

MainWindow::MainWindow(AppDelegate* delegate, QWidget* parent)
    : QWidget(parent), ui_(std::make_unique<Ui::MainWindow>()) {
    ui_->setupUi(this);
    delegate->setCancelButton(ui_->cancelButton);
    delegate->setUpdateButton(ui_->updateButton);
    delegate->setWindow(this);
    connect(ui_->updateButton, &QPushButton::clicked, delegate, &AppDelegate::onUpdateButtonClick);
    connect(ui_->cancelButton, &QPushButton::clicked, delegate, &AppDelegate::onCancelButtonClick);
}

MainWindow::~MainWindow() = default;
