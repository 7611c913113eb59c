// A Qt plug-in that the built applications load when the test asks for it through
// QT_QPA_GENERIC_PLUGINS=zanvoalertprobe:FILE: it appends every alert's texts to FILE as it
// appears, "<text>\n<informative text>\n", so that a script driving the real windows can read
// what the user is shown.
#include <QCoreApplication>
#include <QEvent>
#include <QFile>
#include <QGenericPlugin>
#include <QMessageBox>

namespace {

class AlertRecorder : public QObject {
public:
    explicit AlertRecorder(const QString& path) : path_(path) {
        QCoreApplication::instance()->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* object, QEvent* event) override {
        auto* box = qobject_cast<QMessageBox*>(object);
        if (box && event->type() == QEvent::Show) {
            QFile record(path_);
            if (record.open(QIODevice::WriteOnly | QIODevice::Append))
                record.write((box->text() + '\n' + box->informativeText() + '\n').toUtf8());
        }
        return QObject::eventFilter(object, event);
    }

private:
    QString path_;
};

}  // namespace

class AlertProbe : public QGenericPlugin {
    Q_OBJECT
    Q_PLUGIN_METADATA(IID QGenericPluginFactoryInterface_iid FILE "AlertProbe.json")

public:
    QObject* create(const QString& key, const QString& recordPath) override {
        return key == QLatin1String("zanvoalertprobe") ? new AlertRecorder(recordPath) : nullptr;
    }
};

#include "AlertProbe.moc"
