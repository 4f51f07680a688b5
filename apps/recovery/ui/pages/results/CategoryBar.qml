// The category chips of the opened results; the chosen one follows the application's category.
import QtQuick
import Kestrelvane.Globals as Globals
import Kestrelvane.Ui

ListView {
    id: root

    implicitHeight: 28
    orientation: ListView.Horizontal
    interactive: false
    model: Globals.MainWindow.foundItems
    delegate: CategoryChipSlot {
        required property string label
        required property int count
        entry: ({ label: label, count: count })
        currentCategory: Globals.MainWindow.category
        onCategoryClicked: i => {
            if (i >= 0)
                Globals.MainWindow.selectCategory(i)
        }
    }
}
