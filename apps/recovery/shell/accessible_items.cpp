#include "apps/recovery/shell/accessible_items.hpp"

#include <QAccessible>
#include <QAccessibleActionInterface>
#include <QAccessibleInterface>
#include <QAccessibleValueInterface>
#include <QObject>
#include <QPointer>
#include <QQuickItem>
#include <QQuickWindow>

namespace apps {

namespace {

// Tells a screen reader that its item's value moved.
class ValueTeller : public QObject {
    Q_OBJECT
  public:
    explicit ValueTeller(QObject* item) : QObject(item) {}
  public slots:
    void tell() {
        QAccessibleValueChangeEvent event(parent(), parent()->property("value"));
        QAccessible::updateAccessibility(&event);
    }
};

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
        // The toolkit tells no one when an item's enabled state changes; a screen reader hears it.
        if (auto* item = qobject_cast<QQuickItem*>(toolkit->object())) {
            QObject::connect(item, &QQuickItem::enabledChanged, item, [item] {
                QAccessible::State changed;
                changed.disabled = true;
                QAccessibleStateChangeEvent event(item, changed);
                QAccessible::updateAccessibility(&event);
            });
            // Nor when a progress bar's value moves.
            if (toolkit->role() == QAccessible::ProgressBar &&
                item->metaObject()->indexOfSignal("valueChanged()") >= 0 &&
                item->findChild<ValueTeller*>(QString(), Qt::FindDirectChildrenOnly) == nullptr) {
                QObject::connect(item, SIGNAL(valueChanged()), new ValueTeller(item), SLOT(tell()));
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

  private:
    QVariant item_value(const char* name) const {
        return object_ != nullptr ? object_->property(name) : QVariant();
    }
    QAccessibleInterface* toolkit() const { return QAccessible::accessibleInterface(toolkit_id_); }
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

// Set while the toolkit's own interface is made, so that call reaches the toolkit's factory.
bool g_asking_toolkit = false;

QAccessibleInterface* item_access(const QString&, QObject* object) {
    if (g_asking_toolkit || object == nullptr ||
        (!object->isQuickItemType() && qobject_cast<QQuickWindow*>(object) == nullptr))
        return nullptr;
    g_asking_toolkit = true;
    QAccessibleInterface* toolkit = QAccessible::queryAccessibleInterface(object);
    g_asking_toolkit = false;
    return toolkit != nullptr ? new ItemAccess(toolkit) : nullptr;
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
