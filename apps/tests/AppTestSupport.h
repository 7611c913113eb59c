#pragma once
// What the application tests share: the alerts the user would see, a runner that needs no
// person, and a record of how the process would have ended.

#include "Localizable.h"
#include "PrivilegedRunner.h"
#include "RunnerTestSupport.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QImage>
#include <QLabel>
#include <QLocale>
#include <QMessageBox>
#include <QPointer>
#include <QTimer>
#include <QTranslator>
#include <QWidget>
#include <functional>
#include <memory>
#include <vector>

struct SeenAlert {
    QString text;
    QString informativeText;
    QStringList buttons;
    QImage icon;
    bool modalToWindow = false;
    // Milliseconds from the watcher's start until the alert appeared.
    qint64 shownAtMs = 0;
};

// Reads every alert as it appears, then presses its "OK" like the user would.
class AlertWatcher : public QObject {
public:
    AlertWatcher() {
        clock_.start();
        qApp->installEventFilter(this);
    }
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
            seen.shownAtMs = clock_.elapsed();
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

private:
    QElapsedTimer clock_;
};

// The German texts installed while it lives, as the application installs them for a German
// user.
class GermanTexts {
public:
    explicit GermanTexts(const QString& appName) {
        QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
        installed = installTranslations(*qApp, appName);
        QLocale::setDefault(QLocale::c());
    }
    ~GermanTexts() {
        for (QTranslator* translator : installed) {
            qApp->removeTranslator(translator);
            delete translator;
        }
    }
    QList<QTranslator*> installed;
};

// Every text a window shows: its title, its labels and its buttons, in a stable order.
inline QStringList visibleTexts(const QWidget* window) {
    QStringList texts{window->windowTitle()};
    for (const QLabel* label : window->findChildren<QLabel*>())
        texts << label->text();
    for (const QAbstractButton* button : window->findChildren<QAbstractButton*>())
        texts << button->text();
    return texts;
}

// The first of a window's English texts that its translated twin shows empty or unchanged;
// empty when every text is translated.
inline QString firstUntranslated(const QStringList& english, const QStringList& translated) {
    for (qsizetype i = 0; i < english.size(); ++i) {
        if (i >= translated.size() || translated[i].isEmpty() || translated[i] == english[i])
            return english[i];
    }
    return QString();
}

// The colour in the middle of an alert image's upper half, where both images are plain colour.
inline QRgb iconColour(const QImage& icon) {
    return icon.isNull() ? 0 : icon.pixel(icon.width() / 2, icon.height() / 6) & 0xffffff;
}
inline constexpr QRgb kGreen = 0x2e9e44;
inline constexpr QRgb kRed = 0xcc2b2b;

// What a runner was asked to do, and what it answers, instead of asking a person.
struct RunnerScript {
    int startResult = 0;
    int starts = 0;
    QString tool;
    QByteArrayList arguments;
    QString workingDirectory;
};

class ScriptedRunner : public PrivilegedRunner {
public:
    explicit ScriptedRunner(RunnerScript* script) : script_(script) {}
    int start(const QString& tool, const QByteArrayList& arguments,
              const QString& workingDirectory) override {
        ++script_->starts;
        script_->tool = tool;
        script_->arguments = arguments;
        script_->workingDirectory = workingDirectory;
        return script_->startResult;
    }
    QByteArray readOutput() override { return "installer output\n"; }
    int waitForExit() override { return 0; }

private:
    RunnerScript* script_;
};

inline std::function<std::unique_ptr<PrivilegedRunner>()> scriptedRunnerFactory(
    RunnerScript* script) {
    return [script] { return std::make_unique<ScriptedRunner>(script); };
}

// The real runner and helper, with a pkexec in folder that grants every request: for the outcomes
// that need no person.
inline std::function<std::unique_ptr<PrivilegedRunner>()> grantingRunnerFactory(
    const QString& folder) {
    const QString pkexec = folder + QStringLiteral("/pkexec");
    writeExecutable(pkexec, kGrantingPkexec);
    return [pkexec] { return std::make_unique<PrivilegedRunner>(pkexec); };
}

// An application's delegate whose privileged runs follow script and whose process ends are
// recorded in exits instead of ending the test.
template <typename Delegate>
std::unique_ptr<Delegate> makeScriptedDelegate(RunnerScript* script, QList<int>* exits) {
    auto delegate = std::make_unique<Delegate>();
    delegate->setProcessEnd([exits](int status) { *exits << status; });
    delegate->setRunnerFactory(scriptedRunnerFactory(script));
    return delegate;
}

// The delegate's window, opened as the application opens it at launch.
template <typename Window, typename Delegate>
std::unique_ptr<Window> launchWindow(Delegate* delegate) {
    auto window = std::make_unique<Window>(delegate);
    delegate->applicationDidFinishLaunching();
    window->show();
    return window;
}
