// The window as a screen reader meets it: a private session bus for the test (the AT-SPI bus
// is started from it on demand), the app's accessibility tree read through AT-SPI by
// atspi_window.py, its actions performed the same way, and the rules every page, dialog and
// popup keeps.
#pragma once

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/core/tests/engine_process.hpp"

namespace apps::testing {

// One element of the tree, in tree order; `depth` counts from the application.
struct AccessibleNode {
    QString name, role, description;
    QStringList states, actions;
    int depth = 0;
    // The value of a progress bar, slider or the like.
    std::optional<double> value;

    bool has(const char* state) const { return states.contains(QLatin1String(state)); }
    bool offers(const char* action) const { return actions.contains(QLatin1String(action)); }
    bool pressable() const { return offers("Press") || offers("Toggle"); }
    // Takes a press now: enabled and sensitive.
    bool live() const { return has("enabled") && has("sensitive"); }
};

// A session bus of the test's own; its address for the app and the reader.
class SessionBus {
  public:
    SessionBus() : daemon_("/usr/bin/dbus-daemon", {"--session", "--nofork", "--print-address=1"}) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (address_.empty() && std::chrono::steady_clock::now() < until) {
            const std::string out = daemon_.output();
            const auto at = out.find("unix:");
            const auto end = out.find('\n', at);
            if (at != std::string::npos && end != std::string::npos) address_ = out.substr(at, end - at);
            else std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    ~SessionBus() {
        // The AT-SPI bus launcher ends with the bus it was started from.
        daemon_.signal(SIGTERM);
        daemon_.wait_for(std::chrono::seconds(10));
    }
    SessionBus(const SessionBus&) = delete;
    SessionBus& operator=(const SessionBus&) = delete;
    const std::string& address() const { return address_; }

  private:
    engine::testing::Child daemon_;
    std::string address_;
};

// A screen reader's ears: atspi_listener.py registered for the object, focus and window events,
// and what it heard from the app `pid`, in order.
struct AccessibleEvent {
    QString type, name, role;
    int detail1 = 0;
    QJsonValue value;
    QString description;
    // The dialog the source lies in, by name, and what it says of itself.
    QString dialog, dialog_description;
    // For a control taking the keys: its place among its parent's children (-1 unread), and
    // the parent's role, name and number of children.
    int index = -1;
    QString parent_role, parent_name;
    int parent_count = -1;
};

class AccessibleListener {
  public:
    AccessibleListener(const std::filesystem::path& scratch, pid_t pid)
        : file_(scratch / ("atspi-events-" + std::to_string(pid) + ".jsonl")),
          listener_("/usr/bin/python3",
                    {(std::filesystem::path(KV_ATSPI_SCRIPT).parent_path() / "atspi_listener.py").string(),
                     file_.string(), std::to_string(pid)}) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!ready_ && std::chrono::steady_clock::now() < until) {
            ready_ = lines().size() > 0;
            if (!ready_) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    ~AccessibleListener() {
        listener_.signal(SIGTERM);
        listener_.wait_for(std::chrono::seconds(5));
        std::filesystem::remove(file_);
    }
    AccessibleListener(const AccessibleListener&) = delete;
    AccessibleListener& operator=(const AccessibleListener&) = delete;

    // Registered: the app sends what it is asked for from now on.
    bool ready() const { return ready_; }
    // A reader slower than the window, as on a busy machine: held, it hears nothing until it is
    // let go, then reads each event's source as it stands by then.
    void hold() { listener_.signal(SIGSTOP); }
    void let_go() { listener_.signal(SIGCONT); }
    std::string output() const { return listener_.output(); }
    std::vector<AccessibleEvent> events() const {
        std::vector<AccessibleEvent> heard;
        for (const QByteArray& line : lines()) {
            const QJsonObject o = QJsonDocument::fromJson(line).object();
            if (o.contains("ready")) continue;
            heard.push_back({o.value("type").toString(), o.value("name").toString(),
                             o.value("role").toString(), o.value("detail1").toInt(), o.value("value"),
                             o.value("description").toString(), o.value("dialog").toString(),
                             o.value("dialogDescription").toString(), o.value("index").toInt(-1),
                             o.value("parentRole").toString(), o.value("parentName").toString(),
                             o.value("parentCount").toInt(-1)});
        }
        return heard;
    }

  private:
    std::vector<QByteArray> lines() const {
        std::vector<QByteArray> out;
        QFile file(QString::fromStdString(file_.string()));
        if (!file.open(QIODevice::ReadOnly)) return out;
        for (const QByteArray& line : file.readAll().split('\n'))
            if (!line.trimmed().isEmpty()) out.push_back(line);
        return out;
    }
    std::filesystem::path file_;
    engine::testing::Child listener_;
    bool ready_ = false;
};

// A table or list as a screen reader reads it through its table interface: each cell's row and
// column among all the rows, the column headers, the selected rows.
struct AccessibleCell {
    QString name, role;
    int row = -1, column = -1;
    QStringList states;
    bool has(const char* state) const { return states.contains(QLatin1String(state)); }
};
struct AccessibleTable {
    QString name;
    int rows = 0, columns = 0;
    // The column headers' names, and the columns' descriptions (their titles).
    QStringList headers, titles;
    QList<int> selected;
    std::vector<AccessibleCell> cells;
    const AccessibleCell* cell(const QString& cell_name) const {
        for (const AccessibleCell& c : cells)
            if (c.name == cell_name) return &c;
        return nullptr;
    }
};

class AccessibleReader {
  public:
    explicit AccessibleReader(std::filesystem::path scratch) : scratch_(std::move(scratch)) {}

    // The whole tree of the app `pid`; empty when it could not be read (the reason in `error`).
    std::vector<AccessibleNode> tree(pid_t pid) {
        std::vector<AccessibleNode> nodes;
        const QJsonObject answer = run({std::to_string(pid), "tree"});
        for (const QJsonValue& one : answer.value("nodes").toArray()) {
            const QJsonObject o = one.toObject();
            AccessibleNode node;
            node.name = o.value("name").toString();
            node.role = o.value("role").toString();
            node.description = o.value("description").toString();
            for (const QJsonValue& s : o.value("states").toArray()) node.states << s.toString();
            for (const QJsonValue& a : o.value("actions").toArray()) node.actions << a.toString();
            node.depth = o.value("depth").toInt();
            if (o.value("value").isDouble()) node.value = o.value("value").toDouble();
            nodes.push_back(node);
        }
        return nodes;
    }
    // `action` done on the first element named `name`; nothing when no element of that name offers it.
    std::optional<bool> act(pid_t pid, const QString& name, const char* action) {
        const QJsonObject answer = run({std::to_string(pid), "act", name.toStdString(), action});
        if (!answer.contains("done")) return std::nullopt;
        return answer.value("done").toBool();
    }
    // The first showing element of `role` ("table", "list") with a table interface; nothing
    // when there is none.
    std::optional<AccessibleTable> table(pid_t pid, const char* role) {
        const QJsonObject answer = run({std::to_string(pid), "table", role});
        if (!answer.contains("rows")) return std::nullopt;
        AccessibleTable table;
        table.name = answer.value("name").toString();
        table.rows = answer.value("rows").toInt();
        table.columns = answer.value("columns").toInt();
        for (const QJsonValue& h : answer.value("headers").toArray()) table.headers << h.toString();
        for (const QJsonValue& t : answer.value("titles").toArray()) table.titles << t.toString();
        for (const QJsonValue& r : answer.value("selected").toArray()) table.selected << r.toInt();
        for (const QJsonValue& one : answer.value("cells").toArray()) {
            const QJsonObject o = one.toObject();
            AccessibleCell cell{o.value("name").toString(), o.value("role").toString(),
                                o.value("row").toInt(-1), o.value("column").toInt(-1), {}};
            for (const QJsonValue& s : o.value("states").toArray()) cell.states << s.toString();
            table.cells.push_back(cell);
        }
        return table;
    }
    // `row` of that element put in its selection (`on`) or out of it, as a screen reader asks.
    std::optional<bool> select_row(pid_t pid, const char* role, int row, bool on) {
        const QJsonObject answer = run({std::to_string(pid), "select", role, std::to_string(row), on ? "on" : "off"});
        if (!answer.contains("done")) return std::nullopt;
        return answer.value("done").toBool();
    }
    const std::string& error() const { return error_; }

  private:
    QJsonObject run(std::vector<std::string> arguments) {
        const std::filesystem::path out = scratch_ / "atspi-answer.json";
        std::filesystem::remove(out);
        arguments.insert(arguments.begin(), {std::string(KV_ATSPI_SCRIPT), out.string()});
        auto finished = engine::testing::run_to_end("/usr/bin/python3", arguments);
        QFile file(QString::fromStdString(out.string()));
        if (!file.open(QIODevice::ReadOnly)) {
            error_ = finished.output;
            return {};
        }
        QJsonObject answer = QJsonDocument::fromJson(file.readAll()).object();
        error_ = answer.value("error").toString().toStdString();
        return answer;
    }
    std::filesystem::path scratch_;
    std::string error_;
};

// The rules every view keeps: each element a user can press has a name; a text is not pressed;
// no hidden control is in the tree; enabled states are states, not descriptions. With a dialog or
// popup named `dialog` open (by the name of its dialog element), nothing outside it takes a press.
inline std::vector<std::string> tree_faults(const std::vector<AccessibleNode>& nodes, const QString& dialog = {}) {
    std::vector<std::string> faults;
    auto say = [&](const AccessibleNode& n, const std::string& what) {
        faults.push_back(n.role.toStdString() + " \"" + n.name.toStdString() + "\": " + what);
    };
    int dialog_depth = -1;
    bool dialog_seen = false;
    for (const AccessibleNode& n : nodes) {
        if (n.role == QLatin1String("application") || n.role == QLatin1String("frame")) continue;
        if (dialog_depth >= 0 && n.depth <= dialog_depth) dialog_depth = -1;
        if (!dialog.isEmpty() && n.role == QLatin1String("dialog") && n.name == dialog) {
            dialog_depth = n.depth;
            dialog_seen = true;
            continue;
        }
        // The toolkit calls a text scrolled partly out of its view not visible; a control that
        // is not visible is hidden.
        if (n.pressable() && !n.has("visible")) say(n, "in the tree while hidden");
        if (n.pressable() && n.name.trimmed().isEmpty()) say(n, "pressable without a name");
        if ((n.role == QLatin1String("label") || n.role == QLatin1String("static")) && n.pressable())
            say(n, "a text that offers a press");
        if (n.description == QLatin1String("true") || n.description == QLatin1String("false"))
            say(n, "its state as the description \"" + n.description.toStdString() + "\"");
        if (!dialog.isEmpty() && dialog_depth < 0 && n.pressable() && n.live())
            say(n, "takes a press under the dialog");
    }
    if (!dialog.isEmpty() && !dialog_seen) faults.push_back("no dialog named \"" + dialog.toStdString() + "\"");
    return faults;
}

inline std::string tree_text(const std::vector<AccessibleNode>& nodes) {
    std::string text;
    for (const AccessibleNode& n : nodes)
        text += std::string(static_cast<std::size_t>(n.depth) * 2, ' ') + n.role.toStdString() + " \"" +
                n.name.toStdString() + "\" [" + n.states.join(' ').toStdString() + "] {" +
                n.actions.join(' ').toStdString() + "}" +
                (n.value ? " = " + std::to_string(*n.value) : std::string()) + "\n";
    return text;
}

inline const AccessibleNode* find_node(const std::vector<AccessibleNode>& nodes, const QString& name,
                                       const char* role = nullptr) {
    for (const AccessibleNode& n : nodes)
        if (n.name == name && (role == nullptr || n.role == QLatin1String(role))) return &n;
    return nullptr;
}

}  // namespace apps::testing
