// One cell of the file table's column header: the title, an arrow on the sorted column, and a
// click that asks the table to sort by it. A screen reader meets the table's column header,
// named by its title, whose action sorts.
import QtQuick
import Kestrelvane.Globals as Globals
import Kestrelvane.Globals
import Kestrelvane.Ui

Item {
    id: root
    property string title
    property int column: 0
    property int sortColumn: -1
    property bool sortDescending: false
    signal sortBy(int column)

    readonly property bool sorted: column === sortColumn
    height: 33
    implicitWidth: label.implicitWidth
    implicitHeight: 33
    Accessible.role: Accessible.ColumnHeader
    Accessible.name: title
    // The sorted column is the selected one; the direction is said in words, as the arrow shows
    // it; another column says what its press does.
    Accessible.selected: sorted
    Accessible.description: sorted ? Translator.translateText(sortDescending ? "降序" : "升序", Translator.revision)
                                   : Translator.translateTextArg("按{0}排序", title, Translator.revision)
    Accessible.onPressAction: if (root.enabled && root.visible) root.sortBy(root.column)
    activeFocusOnTab: true
    Keys.onPressed: event => KeyPress.press(event, () => root.sortBy(root.column))

    Text {
        id: label
        objectName: "label"
        width: root.width
        height: 33
        text: root.title + (root.sorted ? (root.sortDescending ? " ↓" : " ↑") : "")
        textFormat: Text.PlainText
        color: root.sorted ? Globals.Palette.text : Globals.Palette.textSecondary
        font.pixelSize: Globals.Sizes.fontBody
        verticalAlignment: Text.AlignVCenter
        wrapMode: Text.NoWrap
        elide: Text.ElideRight

        // Round the title's words, in the gap beside the cell: inside the cell it would cover them.
        FocusMark { shown: root.activeFocus; radius: Globals.Sizes.radiusTiny; outset: 4; aroundWords: true }
    }
    MouseArea {
        anchors.fill: parent
        cursorShape: Qt.PointingHandCursor
        onClicked: root.sortBy(root.column)
    }
}
