#include "apps/recovery/shell/ui_probe.hpp"

#include <QAbstractItemModel>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalServer>
#include <QLocalSocket>
#include <QMetaMethod>
#include <QMetaProperty>
#include <QPointer>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSGRendererInterface>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>

#include "apps/recovery/ui/backend/main_window.hpp"

namespace apps {

namespace {

// One request a line, one JSON answer a line:
//   {"item": "a/b~text", "get": ["checked"]}  where the item stands (screen pixels) and its values
//   {"items": "a/b", "get": ["text"]}         the same for every visible match of the last name
//   {"main": ["page", "files"]}               the contract's values; a model gives its row count
//   {"focus": true}                           the item holding the keys: the object names from
//                                             the window down to it, its place and values
//   {"window": true}                          how the window is drawn: "graphicsApi" names the
//                                             scene graph's back end ("software", "opengl", ...)
//   {"stalls": true}                          the longest gaps on the UI thread so far;
//                                             "restart" measures anew from then on
//   {"changes": ["previewName", "files.listingStarted"]}
//                                             for each contract property (or signal of an
//                                             object the contract holds): how often it changed
//                                             since first asked about, and its last changes,
//                                             each with when it came and when the first frame
//                                             drawn after it was swapped (milliseconds on the
//                                             machine's steady clock, so a driver can time its
//                                             input to the picture without polling tightly;
//                                             null while not drawn yet)
// A path's names are object names, each searched below the item the name before it found; a
// name may carry "~text": only an item whose text property equals it matches; the name "*"
// matches any item (a combo box's list entries have no names).
// Learns of one watched signal; its slot is found by name, since the signal is found at run time.
class ChangeWatch : public QObject {
    Q_OBJECT
  public:
    ChangeWatch(QObject* parent, std::function<void()> noted) : QObject(parent), noted_(std::move(noted)) {}
  public slots:
    void fired() { noted_(); }

  private:
    std::function<void()> noted_;
};

QString graphics_api_name(QSGRendererInterface::GraphicsApi api) {
    switch (api) {
        case QSGRendererInterface::Software:
            return QStringLiteral("software");
        case QSGRendererInterface::OpenGL:
            return QStringLiteral("opengl");
        case QSGRendererInterface::Direct3D11:
            return QStringLiteral("direct3d11");
        case QSGRendererInterface::Vulkan:
            return QStringLiteral("vulkan");
        case QSGRendererInterface::Metal:
            return QStringLiteral("metal");
        default:
            return QStringLiteral("other");
    }
}

double steady_ms() {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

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
        connect(&window, &QQuickWindow::beforeSynchronizing, this, [this] { note_sync(); }, Qt::DirectConnection);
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
        if (request.contains("window")) {
            const QSGRendererInterface* renderer = window_->rendererInterface();
            return {{"graphicsApi", renderer ? graphics_api_name(renderer->graphicsApi()) : QString()}};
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
        if (request.contains("changes")) {
            QJsonObject out;
            for (const QJsonValue& name : request.value("changes").toArray()) {
                const QString watched = name.toString();
                if (!watching(watched)) {
                    out.insert(watched, QJsonObject{{"error", "no such property or signal"}});
                    continue;
                }
                const std::lock_guard lock(changes_lock_);
                const Changes& changes = changes_[watched];
                QJsonArray recent;
                for (const Change& change : changes.recent)
                    recent.append(QJsonObject{
                        {"at", change.at_ms},
                        {"drawnAt", change.drawn_ms >= 0 ? QJsonValue(change.drawn_ms) : QJsonValue()}});
                out.insert(watched, QJsonObject{{"count", changes.count}, {"recent", recent}});
            }
            return out;
        }
        return {{"error", "unknown request"}};
    }

    // Connects to the named notification the first time it is asked about; false when there
    // is no such property or signal.
    bool watching(const QString& name) {
        {
            const std::lock_guard lock(changes_lock_);
            if (changes_.count(name) > 0) return true;
        }
        const qsizetype dot = name.indexOf(QLatin1Char('.'));
        QObject* sender = &contract_;
        QMetaMethod signal;
        if (dot < 0) {
            const QMetaObject& meta = *contract_.metaObject();
            const int index = meta.indexOfProperty(name.toUtf8().constData());
            if (index < 0 || !meta.property(index).hasNotifySignal()) return false;
            signal = meta.property(index).notifySignal();
        } else {
            sender = qvariant_cast<QObject*>(contract_.property(name.left(dot).toUtf8().constData()));
            if (sender == nullptr) return false;
            const QByteArray wanted = name.mid(dot + 1).toUtf8();
            const QMetaObject& meta = *sender->metaObject();
            for (int i = 0; i < meta.methodCount() && !signal.isValid(); ++i)
                if (meta.method(i).methodType() == QMetaMethod::Signal && meta.method(i).name() == wanted)
                    signal = meta.method(i);
            if (!signal.isValid()) return false;
        }
        auto* watch = new ChangeWatch(this, [this, name] { note_change(name); });
        const QMetaMethod slot = watch->metaObject()->method(watch->metaObject()->indexOfSlot("fired()"));
        if (!connect(sender, signal, watch, slot)) {
            delete watch;
            return false;
        }
        const std::lock_guard lock(changes_lock_);
        changes_[name];
        return true;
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
                        {"visible", shown(item)},
                        {"enabled", item.isEnabled()}};
        for (const QString& name : names) out.insert(name, value_of(item, name));
        return out;
    }

    // Drawn as far as the item tree tells: visible, and no delegate a list or grid let go of. A
    // view keeps the delegates it let go of for reuse (and, for a moment, those of the listing
    // before) where they stood, with their old values and visible, only left out of drawing: one
    // the view no longer holds at its place is not on the screen.
    static bool shown(QQuickItem& item) {
        if (!item.isVisible()) return false;
        for (QQuickItem* at = &item; at != nullptr; at = at->parentItem()) {
            QQuickItem* content = at->parentItem();
            QQuickItem* view = content != nullptr ? content->parentItem() : nullptr;
            if (view == nullptr || view->property("contentItem").value<QQuickItem*>() != content) continue;
            // A delegate knows its row (a header or a highlight has none); one let go of is no
            // longer the item the view holds at that row.
            const QVariant index = at->property("index");
            if (!index.isValid() || view->metaObject()->indexOfMethod("itemAtIndex(int)") < 0) continue;
            QQuickItem* held = nullptr;
            QMetaObject::invokeMethod(view, "itemAtIndex", Q_RETURN_ARG(QQuickItem*, held), Q_ARG(int, index.toInt()));
            if (held != at) return false;
        }
        return true;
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
                if (shown(*item)) visible.append(item);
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
    void note_change(const QString& name) {
        const std::lock_guard lock(changes_lock_);
        Changes& changes = changes_[name];
        ++changes.count;
        if (changes.recent.size() == kRecentChanges) changes.recent.pop_front();
        changes.recent.push_back({steady_ms(), -1, false});
    }
    // The scene is taken over for the next frame: what changed before is in that frame. On the
    // render thread where there is one, while the UI thread waits.
    void note_sync() {
        const std::lock_guard lock(changes_lock_);
        for (auto& [name, changes] : changes_)
            for (Change& change : changes.recent) change.synced = true;
    }
    void note_frame() {
        {
            const std::lock_guard lock(changes_lock_);
            const double swapped = steady_ms();
            for (auto& [name, changes] : changes_)
                for (Change& change : changes.recent)
                    if (change.synced && change.drawn_ms < 0) change.drawn_ms = swapped;
        }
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
    struct Change {
        double at_ms = 0;
        double drawn_ms = -1;
        bool synced = false;  // a frame's scene was taken over since the change
    };
    struct Changes {
        int count = 0;
        std::deque<Change> recent;
    };
    static constexpr std::size_t kRecentChanges = 16;
    std::mutex changes_lock_;
    std::map<QString, Changes> changes_;
};

}  // namespace

void start_ui_probe_if_asked(QQuickWindow& window, MainWindow& contract) {
    const char* path = std::getenv(kUiProbeVariable);
    if (path == nullptr || *path == '\0') return;
    new UiProbe(window, contract, QString::fromLocal8Bit(path));  // owned by the window
}

}  // namespace apps

#include "ui_probe.moc"
