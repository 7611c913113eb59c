#pragma once
// What the application tests share: the alerts the user would see, a runner that needs no
// person, and a record of how the process would have ended.

#include "PrivilegedRunner.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCoreApplication>
#include <QEvent>
#include <QImage>
#include <QMessageBox>
#include <QPointer>
#include <QTimer>
#include <functional>
#include <memory>
#include <vector>

struct SeenAlert {
    QString text;
    QString informativeText;
    QStringList buttons;
    QImage icon;
    bool modalToWindow = false;
};

// Reads every alert as it appears, then presses its "OK" like the user would.
class AlertWatcher : public QObject {
public:
    AlertWatcher() { qApp->installEventFilter(this); }
    ~AlertWatcher() override { qApp->removeEventFilter(this); }

    std::vector<SeenAlert> alerts;
    // Runs while the alert is on screen, before it is answered.
    std::function<void()> whileShown;

protected:
    bool eventFilter(QObject* object, QEvent* event) override {
        auto* box = qobject_cast<QMessageBox*>(object);
        if (box && event->type() == QEvent::Show) {
            SeenAlert seen;
            seen.text = box->text();
            seen.informativeText = box->informativeText();
            for (QAbstractButton* button : box->buttons())
                seen.buttons << button->text();
            seen.icon = box->iconPixmap().toImage();
            seen.modalToWindow = box->parentWidget() != nullptr && box->isModal();
            alerts.push_back(seen);
            if (whileShown)
                whileShown();
            QPointer<QMessageBox> target(box);
            QTimer::singleShot(0, box, [target] {
                if (target && !target->buttons().isEmpty())
                    target->buttons().first()->click();
            });
        }
        return QObject::eventFilter(object, event);
    }
};

// The colour in the middle of an alert image's upper half, where both images are plain colour.
inline QRgb iconColour(const QImage& icon) {
    return icon.isNull() ? 0 : icon.pixel(icon.width() / 2, icon.height() / 6) & 0xffffff;
}
inline constexpr QRgb kGreen = 0x2e9e44;
inline constexpr QRgb kRed = 0xcc2b2b;

// What a runner was asked to do, and what it answers, instead of asking a person.
struct RunnerScript {
    int startResult = 0;
    int exitStatus = 0;
    int starts = 0;
    QString tool;
    QStringList arguments;
    QString workingDirectory;
};

class ScriptedRunner : public PrivilegedRunner {
public:
    explicit ScriptedRunner(RunnerScript* script) : script_(script) {}
    int start(const QString& tool, const QStringList& arguments,
              const QString& workingDirectory) override {
        ++script_->starts;
        script_->tool = tool;
        script_->arguments = arguments;
        script_->workingDirectory = workingDirectory;
        return script_->startResult;
    }
    QByteArray readOutput() override { return "installer output\n"; }
    int waitForExit() override { return script_->exitStatus; }

private:
    RunnerScript* script_;
};

inline std::function<std::unique_ptr<PrivilegedRunner>()> scriptedRunnerFactory(
    RunnerScript* script) {
    return [script] { return std::make_unique<ScriptedRunner>(script); };
}
