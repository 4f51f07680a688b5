// The disk page's fourth choice: open the disk's volumes read-only instead of scanning. A click
// chooses that method; the card is selected while it is the chosen one.
import QtQuick
import QtQuick.Layouts
import Kestrelvane.Globals as Globals
import Kestrelvane.Ui

Rectangle {
    id: root

    readonly property var contract: Globals.MainWindow
    readonly property bool selected: contract.scanMethod === 3
    readonly property string titleText: Globals.Translator.translateText("只读打开磁盘", Globals.Translator.revision)

    implicitHeight: Math.max(52, row.implicitHeight + 16)
    Layout.minimumHeight: implicitHeight
    Layout.maximumHeight: implicitHeight
    Layout.preferredHeight: implicitHeight
    radius: Globals.Sizes.radiusMedium
    color: Globals.Palette.white
    border.width: selected ? 2 : 1
    border.color: selected ? Globals.Palette.selectionBorder : Globals.Palette.divider
    // One of the method choices: a screen reader tells when it is the chosen one.
    Accessible.role: Accessible.RadioButton
    Accessible.name: titleText
    Accessible.description: hint.text
    Accessible.checkable: true
    Accessible.checked: selected
    Accessible.onPressAction: if (root.enabled && root.visible) root.choose()
    Accessible.onToggleAction: if (root.enabled && root.visible) root.choose()
    // The last of the four method choices: a Tab stop while chosen; the arrows move the choice.
    readonly property int choice: 3
    activeFocusOnTab: selected
    // The toolkit marks a control the keys leave as a Tab stop for good: the mark is put back
    // to the choice's.
    onActiveFocusChanged: activeFocusOnTab = Qt.binding(() => selected)
    Keys.onPressed: event => {
        KeyPress.press(event, () => root.choose())
        if (!event.accepted)
            KeyPress.moveChoice(event, root, 4, to => { if (!root.contract.copying) root.contract.scanMethod = to })
    }

    function choose() { root.contract.scanMethod = 3 }

    MouseArea {
        anchors.fill: parent
        onClicked: root.choose()
    }
    RowLayout {
        id: row

        x: 16
        y: 8
        width: root.width - 32
        height: root.height - 16
        spacing: Globals.Sizes.spacingLarge

        Icon {
            objectName: "folderIcon"
            Layout.alignment: Qt.AlignTop
            Layout.preferredWidth: 22
            Layout.preferredHeight: 22
            size: 22
            color: Globals.Palette.accent
            source: '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24" fill="none" stroke="#000" stroke-width="1.7" stroke-linecap="round" stroke-linejoin="round"><path d="M3 7a2 2 0 012-2h4.5l2 2H19a2 2 0 012 2v9a2 2 0 01-2 2H5a2 2 0 01-2-2z"/><path d="M3 10h18"/></svg>'
        }
        Text {
            objectName: "title"
            Layout.alignment: Qt.AlignVCenter
            text: root.titleText
            textFormat: Text.PlainText
            font.pixelSize: Globals.Sizes.fontLarge
            font.weight: Font.DemiBold
            color: Globals.Palette.text
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
        Text {
            id: hint
            objectName: "hint"
            Layout.fillWidth: true
            Layout.alignment: Qt.AlignVCenter
            text: Globals.Translator.translateText(
                      "提示需要格式化、打不开？只读打开上面的卷，逐级放宽挂载方式，把还在的文件复制出来。",
                      Globals.Translator.revision)
            textFormat: Text.PlainText
            font.pixelSize: Globals.Sizes.fontBody
            color: Globals.Palette.textSecondary
            wrapMode: Text.WordWrap
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
    }
    FocusMark {}
}
