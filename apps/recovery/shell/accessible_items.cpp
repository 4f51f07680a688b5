#include "apps/recovery/shell/accessible_items.hpp"

#include <QAccessible>
#include <QAccessibleActionInterface>
#include <QAccessibleInterface>
#include <QQuickItem>
#include <QQuickWindow>

namespace apps {

namespace {

bool shown(const QAccessibleInterface* node) {
    const auto* item = node != nullptr ? qobject_cast<const QQuickItem*>(node->object()) : nullptr;
    return item == nullptr || item->isVisible();
}

// The toolkit's interface of an item or window, with hidden children left out, the item's
// enabled state told, and its actions refused while it is hidden or not enabled.
class ItemAccess : public QAccessibleInterface, public QAccessibleActionInterface {
  public:
    explicit ItemAccess(QAccessibleInterface* toolkit)
        : toolkit_(toolkit), toolkit_id_(QAccessible::uniqueId(toolkit)) {
        // The toolkit tells no one when an item's enabled state changes; a screen reader hears it.
        if (auto* item = qobject_cast<QQuickItem*>(toolkit->object())) {
            QObject::connect(item, &QQuickItem::enabledChanged, item, [item] {
                QAccessible::State changed;
                changed.disabled = true;
                QAccessibleStateChangeEvent event(item, changed);
                QAccessible::updateAccessibility(&event);
            });
        }
    }
    // The toolkit's interface was cached for the same object; it goes with this one.
    ~ItemAccess() override { QAccessible::deleteAccessibleInterface(toolkit_id_); }
    ItemAccess(const ItemAccess&) = delete;
    ItemAccess& operator=(const ItemAccess&) = delete;

    bool isValid() const override { return toolkit_->isValid(); }
    QObject* object() const override { return toolkit_->object(); }
    QWindow* window() const override { return toolkit_->window(); }
    QList<QPair<QAccessibleInterface*, QAccessible::Relation>> relations(
        QAccessible::Relation match) const override {
        return toolkit_->relations(match);
    }
    QAccessibleInterface* focusChild() const override { return toolkit_->focusChild(); }
    QAccessibleInterface* childAt(int x, int y) const override {
        QAccessibleInterface* found = toolkit_->childAt(x, y);
        return shown(found) ? found : nullptr;
    }
    QAccessibleInterface* parent() const override { return toolkit_->parent(); }
    QAccessibleInterface* child(int index) const override {
        const QList<QAccessibleInterface*> children = shown_children();
        return index >= 0 && index < children.size() ? children[index] : nullptr;
    }
    int childCount() const override { return static_cast<int>(shown_children().size()); }
    int indexOfChild(const QAccessibleInterface* child) const override {
        return static_cast<int>(shown_children().indexOf(const_cast<QAccessibleInterface*>(child)));
    }
    QString text(QAccessible::Text kind) const override { return toolkit_->text(kind); }
    void setText(QAccessible::Text kind, const QString& text) override { toolkit_->setText(kind, text); }
    QRect rect() const override { return toolkit_->rect(); }
    QAccessible::Role role() const override { return toolkit_->role(); }
    QAccessible::State state() const override {
        QAccessible::State state = toolkit_->state();
        if (const auto* item = qobject_cast<const QQuickItem*>(object()); item != nullptr && !item->isEnabled())
            state.disabled = true;
        return state;
    }
    void* interface_cast(QAccessible::InterfaceType kind) override {
        if (kind == QAccessible::ActionInterface)
            return toolkit_->actionInterface() != nullptr ? static_cast<QAccessibleActionInterface*>(this) : nullptr;
        return toolkit_->interface_cast(kind);
    }

    QStringList actionNames() const override { return toolkit_->actionInterface()->actionNames(); }
    QStringList keyBindingsForAction(const QString& name) const override {
        return toolkit_->actionInterface()->keyBindingsForAction(name);
    }
    void doAction(const QString& name) override {
        const auto* item = qobject_cast<const QQuickItem*>(object());
        if (item != nullptr && (!item->isVisible() || !item->isEnabled())) return;
        toolkit_->actionInterface()->doAction(name);
    }

  private:
    QList<QAccessibleInterface*> shown_children() const {
        QList<QAccessibleInterface*> children;
        const int count = toolkit_->childCount();
        for (int i = 0; i < count; ++i)
            if (QAccessibleInterface* child = toolkit_->child(i); child != nullptr && shown(child))
                children.append(child);
        return children;
    }

    QAccessibleInterface* toolkit_;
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
