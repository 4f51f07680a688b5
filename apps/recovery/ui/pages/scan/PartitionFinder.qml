// The partitions a partition search has found so far, one row each with its "打开", and a note
// under them. Its host gives it its whole height when there is room; short of room the rows
// scroll and the note stays under them.
import QtQuick
import QtQuick.Controls
import Kestrelvane.Globals as Globals
import Kestrelvane.Ui

Rectangle {
    id: root

    readonly property var contract: Globals.MainWindow
    readonly property real rowsHeight: rows.contentHeight
    // All rows, the note and the padding.
    readonly property real contentHeight: 16 + rowsHeight + note.implicitHeight
    // One row stays visible whatever the room.
    readonly property real minimumHeight: 16 + Math.min(rowsHeight, 40) + note.implicitHeight

    implicitHeight: contentHeight
    radius: Globals.Sizes.radiusLarge
    color: Globals.Palette.white
    border.width: Globals.Sizes.hairline
    border.color: Globals.Palette.cardBorder

    ListView {
        id: rows
        objectName: "rows"
        x: 18
        y: 8
        width: Math.max(0, root.width - 36)
        height: Math.max(0, root.height - 16 - note.implicitHeight)
        clip: true
        interactive: contentHeight > height
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: ScrollBar {
            objectName: "vbar"
            policy: rows.contentHeight > rows.height ? ScrollBar.AlwaysOn : ScrollBar.AlwaysOff
        }
        model: root.contract.foundPartitions
        delegate: FoundPartitionRow {
            width: ListView.view.width
        }
    }
    Text {
        id: note
        objectName: "note"
        x: 18
        y: rows.y + rows.height
        width: Math.max(0, root.width - 36)
        text: Globals.Translator.translateText(
                  "点“打开”会先停止查找，再只读打开这个分区；已找到的分区都会留在列表里。",
                  Globals.Translator.revision)
        textFormat: Text.PlainText
        font.pixelSize: Globals.Sizes.fontSmall
        color: Globals.Palette.textSecondary
        wrapMode: Text.WordWrap
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
}
