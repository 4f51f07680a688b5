// The drop-down list of the settings and feedback windows. When the box goes, its list is closed
// and its entries let go first: destroyed together with a box whose list was once open, the
// entries bring this toolkit down while a screen reader listens.
import QtQuick
import QtQuick.Controls

ComboBox {
    id: root
    Component.onDestruction: {
        root.popup.close()
        root.model = null
    }
}
