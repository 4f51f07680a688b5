// One tile of the results grid, 148 x 140: the thumbnail (or the type icon) over the name.
// A press selects through the application, a double click opens. To a screen reader it is an
// item of the results list that says file or folder and knows its place.
import QtQuick
import Kestrelvane.Globals as Globals
import Kestrelvane.Globals
import Kestrelvane.Ui

Rectangle {
    id: root
    objectName: "tile"

    required property int index
    required property string name
    required property string kind
    required property string typeText
    required property bool isFolder
    required property bool selected
    required property bool hasThumbnail
    required property string thumbnailKey

    signal clickEntry(int index, bool control, bool shift)
    signal openEntry(int index)

    width: 148
    height: 140
    radius: Globals.Sizes.radiusPanel
    color: selected ? Globals.Palette.accentSoft : pointer.containsMouse ? Globals.Palette.tileHover : "transparent"
    border.width: selected ? 2 : 0
    border.color: Globals.Palette.accent
    readonly property int cellRow: index
    readonly property int cellColumn: 0
    readonly property bool current: root.GridView.isCurrentItem && root.GridView.view.activeFocus
    Accessible.role: Accessible.ListItem
    Accessible.name: Translator.translateArgs("{0}，{1}", name,
                                              isFolder ? typeText : Translator.translateText("文件", Translator.revision),
                                              Translator.revision)
    Accessible.selectable: true
    Accessible.selected: selected
    Accessible.onPressAction: {
        if (!root.enabled || !root.visible) return
        if (root.isFolder) root.openEntry(root.index)
        else root.clickEntry(root.index, false, false)
    }

    EntryPointerArea {
        id: pointer
        objectName: "pointer"
        anchors.fill: parent
        onPressedWith: (control, shift) => root.clickEntry(root.index, control, shift)
        onOpened: root.openEntry(root.index)
    }
    Rectangle {
        objectName: "thumbnailFrame"
        x: 8
        y: 8
        width: 132
        height: 96
        radius: Globals.Sizes.radiusSmall
        clip: true
        color: root.hasThumbnail ? Globals.Palette.thumbnailBackdrop : "transparent"

        Image {
            id: picture
            objectName: "thumbnail"
            anchors.fill: parent
            visible: root.hasThumbnail && status === Image.Ready
            // The key names the row and its picture together: a tile being reused takes its new
            // row's index before its key, and the two read apart would join them wrongly.
            source: root.thumbnailKey !== "" ? "image://rowthumb/" + root.thumbnailKey : ""
            sourceSize.width: 132
            sourceSize.height: 96
            fillMode: Image.PreserveAspectCrop
            smooth: true
            cache: false
        }
        // Without a picture, or when it could not be had: the type icon.
        Loader {
            id: typeIcon
            objectName: "typeIcon"
            x: 42
            y: 24
            active: !picture.visible
            sourceComponent: FileTypeIcon {
                width: 48
                height: 48
            }
            Binding { target: typeIcon.item; property: "kind"; value: root.kind }
            Binding { target: typeIcon.item; property: "fileName"; value: root.name }
            Binding { target: typeIcon.item; property: "typeText"; value: root.typeText }
        }
    }
    Text {
        objectName: "caption"
        x: 6
        y: 110
        width: 136
        text: root.name
        textFormat: Text.PlainText
        font.pixelSize: Globals.Sizes.fontSmall
        color: Globals.Palette.text
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.NoWrap
        elide: Text.ElideRight
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
    // The tile the grid's keys act on, while the grid holds them.
    FocusMark { shown: root.current; anchors.margins: 3 }
}
