#include "apps/recovery/shell/accessible_items.hpp"

#include <QAbstractItemModel>
#include <QAccessible>
#include <QAccessibleActionInterface>
#include <QAccessibleInterface>
#include <QAccessibleValueInterface>
#include <QJSValue>
#include <QList>
#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QQuickItem>
#include <QQuickWindow>
#include <QVariant>

#include <optional>

namespace apps {

namespace {

// Tells a screen reader that its item's value moved.
class ValueTeller : public QObject {
    Q_OBJECT
  public:
    explicit ValueTeller(QObject* item) : QObject(item) {}
  public slots:
    void tell() {
        // An item on its way out (its QML part already gone) has no value to tell.
        const auto* item = qobject_cast<const QQuickItem*>(parent());
        if (item == nullptr || item->window() == nullptr || !item->isVisible()) return;
        QAccessibleValueChangeEvent event(parent(), parent()->property("value"));
        QAccessible::updateAccessibility(&event);
    }
};

bool has_property(const QObject* object, const char* name) {
    return object->metaObject()->indexOfProperty(name) >= 0;
}

// A cell of a table or an item of a list read over all its rows (see CellAccess).
bool is_cell_or_list_item(const QObject* object) {
    return has_property(object, "cellRow") && has_property(object, "cellColumn") && has_property(object, "selected");
}

// An item in the window and shown: a hidden one (the results view not shown) is not told of.
bool showing(const QObject* object) {
    const auto* item = qobject_cast<const QQuickItem*>(object);
    return item != nullptr && item->window() != nullptr && item->isVisible();
}

// Tells a screen reader that a row of a list or a cell of a table was put in or out of the
// selection (the toolkit's own change of state does not reach the bridge; this event does, as
// the row's "selected" state), and that the keys came to a row (its first cell stands for it).
class CellTeller : public QObject {
    Q_OBJECT
  public:
    explicit CellTeller(QObject* item) : QObject(item) {}
  public slots:
    void tell_selected() {
        if (!showing(parent())) return;
        // Of a list's row or a table's cell only (a card or a chip says it otherwise).
        const QAccessibleInterface* own = QAccessible::queryAccessibleInterface(parent());
        if (!is_cell_or_list_item(parent()) && (own == nullptr || own->role() != QAccessible::ListItem)) return;
        QAccessibleEvent event(parent(), QAccessible::Selection);
        QAccessible::updateAccessibility(&event);
    }
    void tell_current() {
        if (!showing(parent()) || !is_cell_or_list_item(parent()) || !parent()->property("current").toBool()) return;
        QAccessibleEvent event(parent(), QAccessible::Focus);
        QAccessible::updateAccessibility(&event);
    }
};

QObject* object_of(const QVariant& value) {
    if (value.canConvert<QObject*>()) return value.value<QObject*>();
    if (value.metaType() == QMetaType::fromType<QJSValue>()) return value.value<QJSValue>().toQObject();
    return nullptr;
}

bool shown(const QAccessibleInterface* node) {
    const auto* item = node != nullptr ? qobject_cast<const QQuickItem*>(node->object()) : nullptr;
    return item == nullptr || item->isVisible();
}

// The toolkit's interface of an item or window, with hidden children left out, the item's
// enabled state told, and its actions refused while it is hidden or not enabled. The toolkit's
// interface stays in the toolkit's cache under its own id and is looked up there on each call:
// when the cache is emptied at exit it may go first.
class ItemAccess : public QAccessibleInterface,
                   public QAccessibleActionInterface,
                   public QAccessibleValueInterface {
  public:
    explicit ItemAccess(QAccessibleInterface* toolkit)
        : object_(toolkit->object()), toolkit_id_(QAccessible::uniqueId(toolkit)) {
        // The toolkit tells no one when an item's enabled state changes; a screen reader hears it
        // of a control (a text's state says nothing, and an alert's would be said again).
        const QAccessible::Role role = toolkit->role();
        const bool text = role == QAccessible::StaticText || role == QAccessible::AlertMessage;
        if (auto* item = qobject_cast<QQuickItem*>(toolkit->object())) {
            if (!text) QObject::connect(item, &QQuickItem::enabledChanged, item, [item] {
                if (!showing(item)) return;
                QAccessible::State changed;
                changed.disabled = true;
                QAccessibleStateChangeEvent event(item, changed);
                QAccessible::updateAccessibility(&event);
            });
            // Nor when a list's row is chosen (a disk picked by Space), nor when the keys come to
            // a row.
            if (has_property(item, "selected") && item->metaObject()->indexOfSignal("selectedChanged()") >= 0 &&
                item->findChild<CellTeller*>(QString(), Qt::FindDirectChildrenOnly) == nullptr) {
                auto* teller = new CellTeller(item);
                QObject::connect(item, SIGNAL(selectedChanged()), teller, SLOT(tell_selected()));
                // After the toolkit told that the list took the keys, so that the row is heard last.
                if (has_property(item, "current"))
                    QObject::connect(item, SIGNAL(currentChanged()), teller, SLOT(tell_current()),
                                     Qt::QueuedConnection);
            }
            // Nor when a progress bar's value moves.
            if (toolkit->role() == QAccessible::ProgressBar &&
                item->metaObject()->indexOfSignal("valueChanged()") >= 0 &&
                item->findChild<ValueTeller*>(QString(), Qt::FindDirectChildrenOnly) == nullptr) {
                // Told once the change has settled: a bar that goes with it (the copy's, as the copy
                // ends) could not be read any more, and a reader would take nonsense for its value.
                QObject::connect(item, SIGNAL(valueChanged()), new ValueTeller(item), SLOT(tell()),
                                 Qt::QueuedConnection);
            }
        }
    }
    // The toolkit's interface was cached for the same object; it goes with this one.
    ~ItemAccess() override {
        if (toolkit() != nullptr) QAccessible::deleteAccessibleInterface(toolkit_id_);
    }
    ItemAccess(const ItemAccess&) = delete;
    ItemAccess& operator=(const ItemAccess&) = delete;

    bool isValid() const override { return toolkit() != nullptr && toolkit()->isValid(); }
    QObject* object() const override { return object_; }
    QWindow* window() const override { return toolkit() != nullptr ? toolkit()->window() : nullptr; }
    QList<QPair<QAccessibleInterface*, QAccessible::Relation>> relations(
        QAccessible::Relation match) const override {
        return toolkit() != nullptr ? toolkit()->relations(match)
                                    : QList<QPair<QAccessibleInterface*, QAccessible::Relation>>();
    }
    QAccessibleInterface* focusChild() const override {
        return toolkit() != nullptr ? toolkit()->focusChild() : nullptr;
    }
    QAccessibleInterface* childAt(int x, int y) const override {
        QAccessibleInterface* found = toolkit() != nullptr ? toolkit()->childAt(x, y) : nullptr;
        return shown(found) ? found : nullptr;
    }
    QAccessibleInterface* parent() const override { return toolkit() != nullptr ? toolkit()->parent() : nullptr; }
    QAccessibleInterface* child(int index) const override {
        const QList<QAccessibleInterface*> children = shown_children();
        return index >= 0 && index < children.size() ? children[index] : nullptr;
    }
    int childCount() const override { return static_cast<int>(shown_children().size()); }
    int indexOfChild(const QAccessibleInterface* child) const override {
        return static_cast<int>(shown_children().indexOf(const_cast<QAccessibleInterface*>(child)));
    }
    QString text(QAccessible::Text kind) const override {
        return toolkit() != nullptr ? toolkit()->text(kind) : QString();
    }
    void setText(QAccessible::Text kind, const QString& text) override {
        if (toolkit() != nullptr) toolkit()->setText(kind, text);
    }
    QRect rect() const override { return toolkit() != nullptr ? toolkit()->rect() : QRect(); }
    QAccessible::Role role() const override {
        return toolkit() != nullptr ? toolkit()->role() : QAccessible::NoRole;
    }
    QAccessible::State state() const override {
        QAccessible::State state;
        if (toolkit() != nullptr) state = toolkit()->state();
        if (const auto* item = qobject_cast<const QQuickItem*>(object()); item != nullptr && !item->isEnabled())
            state.disabled = true;
        return state;
    }
    void* interface_cast(QAccessible::InterfaceType kind) override {
        if (toolkit() == nullptr) return nullptr;
        if (kind == QAccessible::ActionInterface)
            return actions() != nullptr ? static_cast<QAccessibleActionInterface*>(this) : nullptr;
        // The toolkit reads no value of a progress bar; its item's `value` is read here.
        if (kind == QAccessible::ValueInterface && role() == QAccessible::ProgressBar)
            return static_cast<QAccessibleValueInterface*>(this);
        return toolkit()->interface_cast(kind);
    }

    QStringList actionNames() const override { return actions() != nullptr ? actions()->actionNames() : QStringList(); }
    QStringList keyBindingsForAction(const QString& name) const override {
        return actions() != nullptr ? actions()->keyBindingsForAction(name) : QStringList();
    }
    void doAction(const QString& name) override {
        const auto* item = qobject_cast<const QQuickItem*>(object());
        if (item != nullptr && (!item->isVisible() || !item->isEnabled())) return;
        if (actions() != nullptr) actions()->doAction(name);
    }

    QVariant currentValue() const override { return item_value("value"); }
    void setCurrentValue(const QVariant&) override {}
    QVariant maximumValue() const override { return item_value("maximumValue"); }
    QVariant minimumValue() const override { return item_value("minimumValue"); }
    QVariant minimumStepSize() const override { return QVariant(); }

  protected:
    QAccessibleInterface* toolkit() const { return QAccessible::accessibleInterface(toolkit_id_); }

  private:
    QVariant item_value(const char* name) const {
        return object_ != nullptr ? object_->property(name) : QVariant();
    }
    QAccessibleActionInterface* actions() const {
        return toolkit() != nullptr ? toolkit()->actionInterface() : nullptr;
    }
    QList<QAccessibleInterface*> shown_children() const {
        QList<QAccessibleInterface*> children;
        QAccessibleInterface* own = toolkit();
        const int count = own != nullptr ? own->childCount() : 0;
        for (int i = 0; i < count; ++i)
            if (QAccessibleInterface* child = own->child(i); child != nullptr && shown(child))
                children.append(child);
        return children;
    }

    QPointer<QObject> object_;
    QAccessible::Id toolkit_id_;
};

// A table (the list view of the results) or a list (their grid) over all the rows of its model,
// not only the rows whose items exist: the item gives `columnCount`, `rows` (a model with a
// "selected" role) and the functions cellAt(row, column), headerAt(column) and
// selectRow(row, selected). A screen reader reads the place of each cell among all rows, the
// column headers and the selection, and selects many rows by the table's row selection.
class TableAccess : public ItemAccess, public QAccessibleTableInterface {
  public:
    using ItemAccess::ItemAccess;

    static bool fits(const QObject* object) {
        const QMetaObject* meta = object->metaObject();
        return has_property(object, "columnCount") && has_property(object, "rows") &&
               meta->indexOfMethod("cellAt(QVariant,QVariant)") >= 0 &&
               meta->indexOfMethod("headerAt(QVariant)") >= 0 &&
               meta->indexOfMethod("selectRow(QVariant,QVariant)") >= 0;
    }

    QAccessible::State state() const override {
        QAccessible::State state = ItemAccess::state();
        state.multiSelectable = true;
        return state;
    }
    void* interface_cast(QAccessible::InterfaceType kind) override {
        if (kind == QAccessible::TableInterface && toolkit() != nullptr)
            return static_cast<QAccessibleTableInterface*>(this);
        return ItemAccess::interface_cast(kind);
    }

    QAccessibleInterface* caption() const override { return nullptr; }
    QAccessibleInterface* summary() const override { return nullptr; }
    QAccessibleInterface* cellAt(int row, int column) const override {
        return item_access_of(call("cellAt", row, column));
    }
    QString columnDescription(int column) const override {
        QAccessibleInterface* header = item_access_of(call("headerAt", column));
        return header != nullptr ? header->text(QAccessible::Name) : QString();
    }
    QString rowDescription(int) const override { return QString(); }
    int columnCount() const override { return object() != nullptr ? object()->property("columnCount").toInt() : 0; }
    int rowCount() const override {
        const QAbstractItemModel* model = rows();
        return model != nullptr ? model->rowCount() : 0;
    }
    QList<int> selectedRows() const override {
        QList<int> selected;
        const QAbstractItemModel* model = rows();
        const int role = model != nullptr ? model->roleNames().key("selected", -1) : -1;
        if (role < 0) return selected;
        for (int row = 0, count = model->rowCount(); row < count; ++row)
            if (model->data(model->index(row, 0), role).toBool()) selected.append(row);
        return selected;
    }
    int selectedRowCount() const override { return static_cast<int>(selectedRows().size()); }
    QList<QAccessibleInterface*> selectedCells() const override {
        QList<QAccessibleInterface*> cells;
        const int columns = columnCount();
        for (int row : selectedRows())
            for (int column = 0; column < columns; ++column)
                if (QAccessibleInterface* cell = cellAt(row, column)) cells.append(cell);
        return cells;
    }
    int selectedCellCount() const override { return static_cast<int>(selectedCells().size()); }
    QList<int> selectedColumns() const override { return {}; }
    int selectedColumnCount() const override { return 0; }
    bool isColumnSelected(int) const override { return false; }
    bool isRowSelected(int row) const override { return selectedRows().contains(row); }
    bool selectRow(int row) override { return ask_selected(row, true); }
    bool unselectRow(int row) override { return ask_selected(row, false); }
    bool selectColumn(int) override { return false; }
    bool unselectColumn(int) override { return false; }
    void modelChange(QAccessibleTableModelChangeEvent*) override {}

  private:
    QAbstractItemModel* rows() const {
        return object() != nullptr ? qobject_cast<QAbstractItemModel*>(object_of(object()->property("rows")))
                                   : nullptr;
    }
    QVariant call(const char* function, int first, std::optional<int> second = std::nullopt) const {
        QVariant result;
        if (object() == nullptr) return result;
        if (second)
            QMetaObject::invokeMethod(object(), function, Q_RETURN_ARG(QVariant, result),
                                      Q_ARG(QVariant, first), Q_ARG(QVariant, *second));
        else
            QMetaObject::invokeMethod(object(), function, Q_RETURN_ARG(QVariant, result),
                                      Q_ARG(QVariant, first));
        return result;
    }
    static QAccessibleInterface* item_access_of(const QVariant& value) {
        QObject* item = object_of(value);
        return item != nullptr ? QAccessible::queryAccessibleInterface(item) : nullptr;
    }
    // The row's selection is the application's: it is asked, and the cells tell when it changed.
    // Refused while the view is hidden or not enabled (under a dialog), as a click would be.
    bool ask_selected(int row, bool selected) {
        const auto* item = qobject_cast<const QQuickItem*>(object());
        if (item == nullptr || !item->isVisible() || !item->isEnabled() || row < 0 || row >= rowCount())
            return false;
        QVariant ignored;
        return QMetaObject::invokeMethod(object(), "selectRow", Q_RETURN_ARG(QVariant, ignored),
                                         Q_ARG(QVariant, row), Q_ARG(QVariant, selected));
    }
};

// A cell of such a table, or an item of a list (the results' grid, a drop-down's list): the item
// gives `cellRow`, `cellColumn`, `selected` and, when the keys can stand on its row, `current`.
class CellAccess : public ItemAccess, public QAccessibleTableCellInterface {
  public:
    using ItemAccess::ItemAccess;

    static bool fits(const QObject* object) { return is_cell_or_list_item(object); }

    // A list's entry made of a control (a drop-down's entry is a menu's item to the toolkit) is
    // read as a list item.
    QAccessible::Role role() const override {
        const QAccessible::Role own = ItemAccess::role();
        return own == QAccessible::Cell ? own : QAccessible::ListItem;
    }
    QAccessible::State state() const override {
        QAccessible::State state = ItemAccess::state();
        state.selectable = true;
        state.selected = isSelected();
        if (object() != nullptr && has_property(object(), "current")) {
            state.focusable = true;
            state.focused = object()->property("current").toBool();
        }
        return state;
    }
    void* interface_cast(QAccessible::InterfaceType kind) override {
        if (kind == QAccessible::TableCellInterface && toolkit() != nullptr && table() != nullptr)
            return static_cast<QAccessibleTableCellInterface*>(this);
        return ItemAccess::interface_cast(kind);
    }

    bool isSelected() const override { return object() != nullptr && object()->property("selected").toBool(); }
    QList<QAccessibleInterface*> columnHeaderCells() const override {
        QAccessibleInterface* own = table();
        QAccessibleTableInterface* cells = own != nullptr ? own->tableInterface() : nullptr;
        if (cells == nullptr) return {};
        // The header's interface is the table's to find: the table tells its column's header.
        QVariant header;
        QMetaObject::invokeMethod(own->object(), "headerAt", Q_RETURN_ARG(QVariant, header),
                                  Q_ARG(QVariant, columnIndex()));
        QObject* item = object_of(header);
        QAccessibleInterface* found = item != nullptr ? QAccessible::queryAccessibleInterface(item) : nullptr;
        return found != nullptr ? QList<QAccessibleInterface*>{found} : QList<QAccessibleInterface*>{};
    }
    QList<QAccessibleInterface*> rowHeaderCells() const override { return {}; }
    int columnIndex() const override { return object() != nullptr ? object()->property("cellColumn").toInt() : -1; }
    int rowIndex() const override { return object() != nullptr ? object()->property("cellRow").toInt() : -1; }
    int columnExtent() const override { return 1; }
    int rowExtent() const override { return 1; }
    QAccessibleInterface* table() const override {
        QAccessibleInterface* up = parent();
        while (up != nullptr && up->tableInterface() == nullptr) up = up->parent();
        return up;
    }
};

// Set while the toolkit's own interface is made, so that call reaches the toolkit's factory.
bool g_asking_toolkit = false;

QAccessibleInterface* item_access(const QString&, QObject* object) {
    if (g_asking_toolkit || object == nullptr ||
        (!object->isQuickItemType() && qobject_cast<QQuickWindow*>(object) == nullptr))
        return nullptr;
    g_asking_toolkit = true;
    QAccessibleInterface* toolkit = QAccessible::queryAccessibleInterface(object);
    g_asking_toolkit = false;
    if (toolkit == nullptr) return nullptr;
    if (TableAccess::fits(object)) return new TableAccess(toolkit);
    if (CellAccess::fits(object)) return new CellAccess(toolkit);
    return new ItemAccess(toolkit);
}

}  // namespace

void install_accessible_items() {
    static bool installed = false;
    if (installed) return;
    installed = true;
    QAccessible::installFactory(&item_access);
}

}  // namespace apps

#include "accessible_items.moc"
