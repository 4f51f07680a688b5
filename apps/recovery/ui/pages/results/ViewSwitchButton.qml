// One button of the list / grid switch, 30 x 26: green while its view is shown. A click shows
// its view at once and then tells the application.
import QtQuick
import Kestrelvane.Globals as Globals
import Kestrelvane.Ui

Rectangle {
    id: root

    required property int index
    required property var modelData
    readonly property bool wantsGrid: index === 1
    readonly property bool chosen: wantsGrid === Globals.MainWindow.gridView

    // The application is told first: it answers while the view is being made.
    function choose() {
        Globals.MainWindow.setGridView(wantsGrid)
        Globals.MainWindow.gridView = wantsGrid
    }

    width: 30
    height: 26
    radius: Globals.Sizes.radiusSmall
    color: chosen ? Globals.Palette.lightGreen : pointer.containsMouse ? Globals.Palette.hoverShade : "transparent"
    // List or grid: a screen reader tells which is shown.
    Accessible.role: Accessible.RadioButton
    Accessible.name: modelData.labelText
    Accessible.checkable: true
    Accessible.checked: chosen
    Accessible.onPressAction: if (root.enabled && root.visible) root.choose()
    Accessible.onToggleAction: if (root.enabled && root.visible) root.choose()
    activeFocusOnTab: true
    Keys.onPressed: event => KeyPress.press(event, () => root.choose())

    Icon {
        x: (30 - width) / 2
        y: (26 - height) / 2
        size: 18
        color: root.chosen ? Globals.Palette.textOnAccent : Globals.Palette.textSecondary
        source: root.modelData.icon
        Accessible.role: Accessible.Graphic
    }
    MouseArea {
        id: pointer
        anchors.fill: parent
        hoverEnabled: true
        onClicked: root.choose()
    }
    FocusMark {}
}
