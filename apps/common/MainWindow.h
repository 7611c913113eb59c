#pragma once

#include <QWidget>
#include <memory>

namespace Ui {
class MainWindow;
}
class AppDelegate;

// The window of each application's interface file (its AppDelegate and ui form are its own);
// loading it sets the delegate's outlets and connects the buttons to its actions.
class MainWindow : public QWidget {
    Q_OBJECT

public:
    explicit MainWindow(AppDelegate* delegate, QWidget* parent = nullptr);
    ~MainWindow() override;

private:
    std::unique_ptr<Ui::MainWindow> ui_;
};
