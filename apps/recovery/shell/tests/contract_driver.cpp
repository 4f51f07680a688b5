// Test support, preloaded into the recovery program: plays a script against the window's
// contract object as the window's own elements would (raising its callbacks, writing the flags
// the UI writes) and waits on its properties, so a test can run the real program as a child
// process. Only the toolkit's dynamic interfaces are used; the program is unchanged.
//
// KV_CONTRACT_SCRIPT names the script, one step a line:
//   emit CALLBACK [ARG...]        raise a callback (int and bool arguments)
//   emit-row CALLBACK NAME [ARG...]  raise it with the index of the row named NAME in `files`
//   set PROPERTY VALUE            write a property
//   wait PROPERTY VALUE           until the property reads VALUE
//   above PROPERTY NUMBER         until the property is larger than NUMBER
//   rows MODEL N                  until the model property holds at least N rows
//   stamp LABEL                   write LABEL and the monotonic clock in nanoseconds
// KV_CONTRACT_LOG names the file each finished step and stamp is appended to.
#include <QAbstractItemModel>
#include <QCoreApplication>
#include <QFile>
#include <QGuiApplication>
#include <QMetaMethod>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QTimer>

#include <time.h>

#include <cstdlib>

namespace {

QStringList script_lines() {
    QFile file(qEnvironmentVariable("KV_CONTRACT_SCRIPT"));
    if (!file.open(QIODevice::ReadOnly)) return {};
    QStringList lines;
    for (const QString& line : QString::fromUtf8(file.readAll()).split('\n')) {
        if (!line.trimmed().isEmpty()) lines << line.trimmed();
    }
    return lines;
}

void log_line(const QString& text) {
    QFile file(qEnvironmentVariable("KV_CONTRACT_LOG"));
    if (!file.open(QIODevice::Append)) return;
    file.write((text + '\n').toUtf8());
}

long long monotonic_ns() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1'000'000'000LL + now.tv_nsec;
}

QObject* find_contract() {
    const int type = qmlTypeId("Kestrelvane.Globals", 1, 0, "MainWindow");
    for (QWindow* window : QGuiApplication::topLevelWindows()) {
        auto* quick = qobject_cast<QQuickWindow*>(window);
        QQmlEngine* engine = quick ? qmlEngine(quick) : nullptr;
        if (engine && type >= 0) return engine->singletonInstance<QObject*>(type);
    }
    return nullptr;
}

QAbstractItemModel* model_of(QObject* contract, const QString& name) {
    return qobject_cast<QAbstractItemModel*>(contract->property(name.toUtf8()).value<QObject*>());
}

std::optional<int> row_named(QObject* contract, const QString& name) {
    QAbstractItemModel* model = model_of(contract, QStringLiteral("files"));
    if (model == nullptr) return std::nullopt;
    const int role = model->roleNames().key("name", -1);
    for (int row = 0; row < model->rowCount(); ++row) {
        if (model->data(model->index(row, 0), role).toString() == name) return row;
    }
    return std::nullopt;
}

// Raises the callback with the words as its arguments, typed by its parameters.
bool raise(QObject* contract, const QString& name, QStringList words) {
    const QMetaObject* meta = contract->metaObject();
    for (int i = 0; i < meta->methodCount(); ++i) {
        QMetaMethod method = meta->method(i);
        if (method.methodType() != QMetaMethod::Signal || method.name() != name.toUtf8() ||
            method.parameterCount() != words.size())
            continue;
        int ints[3] = {};
        bool bools[3] = {};
        QGenericArgument args[3];
        for (int p = 0; p < words.size() && p < 3; ++p) {
            if (method.parameterType(p) == QMetaType::Bool) {
                bools[p] = words[p] == QStringLiteral("true") || words[p] == QStringLiteral("1");
                args[p] = Q_ARG(bool, bools[p]);
            } else {
                ints[p] = words[p].toInt();
                args[p] = Q_ARG(int, ints[p]);
            }
        }
        return method.invoke(contract, Qt::DirectConnection, args[0], args[1], args[2]);
    }
    return false;
}

class Driver : public QObject {
  public:
    explicit Driver(QObject* parent) : QObject(parent), steps_(script_lines()) {
        connect(&timer_, &QTimer::timeout, this, [this] { run(); });
        timer_.start(20);
    }

  private:
    void run() {
        if (contract_ == nullptr) contract_ = find_contract();
        if (contract_ == nullptr) return;
        while (next_ < steps_.size() && step(steps_[next_].split(' ', Qt::SkipEmptyParts))) {
            log_line(QStringLiteral("done ") + steps_[next_]);
            ++next_;
        }
        if (next_ == steps_.size()) timer_.stop();
    }

    // True once the step is done; a wait that does not hold yet is tried again later.
    bool step(QStringList words) {
        const QString verb = words.takeFirst();
        if (verb == QStringLiteral("stamp")) {
            log_line(QStringLiteral("stamp %1 %2").arg(words.value(0)).arg(monotonic_ns()));
            return true;
        }
        const QString name = words.value(0);
        if (verb == QStringLiteral("emit")) {
            words.removeFirst();
            if (!raise(contract_, name, words)) log_line(QStringLiteral("no callback ") + name);
            return true;
        }
        if (verb == QStringLiteral("emit-row")) {
            words.removeFirst();
            const QString row_name = words.takeFirst();
            std::optional<int> row = row_named(contract_, row_name);
            if (!row) return false;
            words.prepend(QString::number(*row));
            if (!raise(contract_, name, words)) log_line(QStringLiteral("no callback ") + name);
            return true;
        }
        const QVariant value = contract_->property(name.toUtf8());
        if (verb == QStringLiteral("set")) {
            QVariant written(words.value(1));
            written.convert(value.metaType());
            contract_->setProperty(name.toUtf8(), written);
            return true;
        }
        if (verb == QStringLiteral("wait")) return value.toString() == words.value(1);
        if (verb == QStringLiteral("above")) return value.toDouble() > words.value(1).toDouble();
        if (verb == QStringLiteral("rows")) {
            QAbstractItemModel* model = model_of(contract_, name);
            return model != nullptr && model->rowCount() >= words.value(1).toInt();
        }
        log_line(QStringLiteral("unknown step ") + verb);
        return true;
    }

    QStringList steps_;
    qsizetype next_ = 0;
    QObject* contract_ = nullptr;
    QTimer timer_;
};

void start_driver() {
    // Programs the recovery program starts do not take the driver along.
    ::unsetenv("LD_PRELOAD");
    if (qEnvironmentVariableIsEmpty("KV_CONTRACT_SCRIPT")) return;
    QTimer::singleShot(0, QCoreApplication::instance(), [] { new Driver(QCoreApplication::instance()); });
}

}  // namespace

Q_COREAPP_STARTUP_FUNCTION(start_driver)
