#include "apps/recovery/shell/ui_probe.hpp"

#include <QAbstractItemModel>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalServer>
#include <QLocalSocket>
#include <QMetaProperty>
#include <QPointer>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <cstdlib>

#include "apps/recovery/ui/backend/main_window.hpp"

namespace apps {

namespace {

// One request a line, one JSON answer a line:
//   {"item": "a/b~text", "get": ["checked"]}  where the item stands (screen pixels) and its values
//   {"items": "a/b", "get": ["text"]}         the same for every visible match of the last name
//   {"main": ["page", "files"]}               the contract's values; a model gives its row count
//   {"focus": true}                           the item holding the keys: the object names from
//                                             the window down to it, its place and values
//   {"stalls": true}                          the longest gaps on the UI thread so far;
//                                             "restart" measures anew from then on
// A path's names are object names, each searched below the item the name before it found; a
// name may carry "~text": only an item whose text property equals it matches; the name "*"
// matches any item (a combo box's list entries have no names).
class UiProbe : public QObject {
  public:
    UiProbe(QQuickWindow& window, MainWindow& contract, const QString& path)
        : QObject(&window), window_(&window), contract_(contract) {
        server_.setSocketOptions(QLocalServer::UserAccessOption);
        QLocalServer::removeServer(path);
        server_.listen(path);
        connect(&server_, &QLocalServer::newConnection, this, [this] { take_connections(); });
        // A 5 ms tick shows how late the UI thread comes back to its queue; frames swapped show
        // how long the picture stood still while something moved.
        ticks_.setTimerType(Qt::PreciseTimer);
        ticks_.setInterval(5);
        connect(&ticks_, &QTimer::timeout, this, [this] { note_tick(); });
        ticks_.start();
        tick_clock_.start();
        connect(&window, &QQuickWindow::frameSwapped, this, [this] { note_frame(); }, Qt::DirectConnection);
    }

  private:
    void take_connections() {
        while (QLocalSocket* socket = server_.nextPendingConnection()) {
            socket->setParent(this);
            connect(socket, &QLocalSocket::readyRead, this, [this, socket] { serve(*socket); });
            connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        }
    }

    void serve(QLocalSocket& socket) {
        while (socket.canReadLine()) {
            QJsonObject request = QJsonDocument::fromJson(socket.readLine()).object();
            QJsonObject answer = respond(request);
            socket.write(QJsonDocument(answer).toJson(QJsonDocument::Compact) + '\n');
        }
    }

    QJsonObject respond(const QJsonObject& request) {
        if (!window_) return {{"error", "no window"}};
        QStringList names;
        for (const QJsonValue& name : request.value("get").toArray()) names << name.toString();
        if (request.contains("item")) {
            QList<QQuickItem*> found = find(request.value("item").toString(), false);
            if (found.isEmpty()) return {{"missing", true}};
            return describe(*found.first(), names);
        }
        if (request.contains("items")) {
            QJsonArray all;
            for (QQuickItem* item : find(request.value("items").toString(), true))
                all.append(describe(*item, names));
            return {{"items", all}};
        }
        if (request.contains("focus")) {
            QQuickItem* holder = window_->activeFocusItem();
            if (holder == nullptr) return {{"missing", true}};
            QJsonObject out = describe(*holder, names);
            out.insert("path", path_of(*holder));
            return out;
        }
        if (request.contains("main")) {
            QJsonObject values;
            for (const QJsonValue& name : request.value("main").toArray())
                values.insert(name.toString(), value_of(contract_, name.toString()));
            return values;
        }
        if (request.contains("stalls")) {
            QJsonObject figures{{"longestTickLateMs", longest_tick_late_ms_},
                                {"longestFrameGapMs", longest_frame_gap_ms_.load()},
                                {"frames", frames_.load()}};
            // The test measures one stretch at a time.
            if (request.value("stalls").toString() == QLatin1String("restart")) {
                longest_tick_late_ms_ = 0;
                longest_frame_gap_ms_ = 0;
                frames_ = 0;
            }
            return figures;
        }
        return {{"error", "unknown request"}};
    }

    static QJsonValue value_of(const QObject& object, const QString& name) {
        QVariant value = object.property(name.toUtf8().constData());
        if (auto* model = qvariant_cast<QAbstractItemModel*>(value)) return model->rowCount();
        if (value.canConvert<QObject*>() && qvariant_cast<QObject*>(value) != nullptr)
            return QJsonValue(qvariant_cast<QObject*>(value)->objectName());
        return QJsonValue::fromVariant(value);
    }

    QJsonObject describe(QQuickItem& item, const QStringList& names) const {
        QRectF box = item.mapRectToScene(QRectF(0, 0, item.width(), item.height()));
        QPoint corner = window_->mapToGlobal(box.topLeft().toPoint());
        QJsonObject out{{"x", corner.x()},
                        {"y", corner.y()},
                        {"w", box.width()},
                        {"h", box.height()},
                        {"visible", item.isVisible()},
                        {"enabled", item.isEnabled()}};
        for (const QString& name : names) out.insert(name, value_of(item, name));
        return out;
    }

    // The object names from the window's root item down to `item`, unnamed items left out.
    static QString path_of(QQuickItem& item) {
        QStringList names;
        for (QQuickItem* at = &item; at != nullptr; at = at->parentItem())
            if (!at->objectName().isEmpty()) names.prepend(at->objectName());
        return names.join(QLatin1Char('/'));
    }

    // Items below `from` in tree order whose name (and text) match; visible ones first.
    static void collect(QQuickItem* from, const QString& name, const QString& text, bool with_text,
                        QList<QQuickItem*>& out) {
        for (QQuickItem* child : from->childItems()) {
            if ((name == QLatin1String("*") || child->objectName() == name) &&
                (!with_text || child->property("text").toString() == text))
                out.append(child);
            collect(child, name, text, with_text, out);
        }
    }

    QList<QQuickItem*> find(const QString& path, bool every_last) const {
        QList<QQuickItem*> current{window_->contentItem()};
        const QStringList parts = path.split(QLatin1Char('/'), Qt::SkipEmptyParts);
        for (qsizetype i = 0; i < parts.size(); ++i) {
            const qsizetype mark = parts[i].indexOf(QLatin1Char('~'));
            const QString name = mark < 0 ? parts[i] : parts[i].left(mark);
            const QString text = mark < 0 ? QString() : parts[i].mid(mark + 1);
            QList<QQuickItem*> matches;
            for (QQuickItem* from : current) collect(from, name, text, mark >= 0, matches);
            QList<QQuickItem*> visible;
            for (QQuickItem* item : matches)
                if (item->isVisible()) visible.append(item);
            const bool last = i + 1 == parts.size();
            if (last && every_last) return visible;
            QList<QQuickItem*>& chosen = visible.isEmpty() ? matches : visible;
            if (chosen.isEmpty()) return {};
            current = {chosen.first()};
        }
        return current;
    }

    void note_tick() {
        const qint64 now = tick_clock_.elapsed();
        if (last_tick_ms_ >= 0)
            longest_tick_late_ms_ = std::max(longest_tick_late_ms_, double(now - last_tick_ms_ - 5));
        last_tick_ms_ = now;
    }
    void note_frame() {
        // On the render thread where there is one; only numbers are touched.
        const qint64 now = tick_clock_.elapsed();
        const qint64 last = last_frame_ms_.exchange(now);
        if (last >= 0 && now - last < 1000)
            longest_frame_gap_ms_ = std::max(longest_frame_gap_ms_.load(), double(now - last));
        ++frames_;
    }

    QPointer<QQuickWindow> window_;
    MainWindow& contract_;
    QLocalServer server_;
    QTimer ticks_;
    QElapsedTimer tick_clock_;
    qint64 last_tick_ms_ = -1;
    double longest_tick_late_ms_ = 0;
    std::atomic<qint64> last_frame_ms_{-1};
    std::atomic<double> longest_frame_gap_ms_{0};
    std::atomic<int> frames_{0};
};

}  // namespace

void start_ui_probe_if_asked(QQuickWindow& window, MainWindow& contract) {
    const char* path = std::getenv(kUiProbeVariable);
    if (path == nullptr || *path == '\0') return;
    new UiProbe(window, contract, QString::fromLocal8Bit(path));  // owned by the window
}

}  // namespace apps
