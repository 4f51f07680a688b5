// One disk of the dark sidebar: status dot, disk icon, name with badges, detail line, and a
// state pill or an eject button. It only raises its callbacks.
import QtQuick
import QtQuick.Layouts
import Kestrelvane.Globals as Globals
import Kestrelvane.Ui

Item {
    id: root
    // warningText, driveLetters, detailText, stateText, displayName, dimmed, canEject,
    // otherDisk, multiDisk
    property var disk: ({})
    property bool selected: false
    signal clicked()
    signal eject()

    readonly property string warningText: disk.warningText || ""
    readonly property string driveLetters: disk.driveLetters || ""
    readonly property string stateText: disk.stateText || ""
    readonly property bool dimmed: disk.dimmed === true
    readonly property bool showEject: stateText === "" && disk.canEject === true
    // A row of a list: Up and Down ask the list for the row above or below. A list that is one
    // Tab stop makes only one of its rows a stop.
    property bool tabStop: true
    signal moveKeys(bool down)

    height: 58
    implicitHeight: 58
    Accessible.role: Accessible.ListItem
    // Named with all a sighted user reads on the row: the name, its letters, size and kind,
    // its state and its warning.
    Accessible.name: [disk.displayName || "", driveLetters, disk.detailText || "", stateText, warningText]
                     .filter(part => part !== "").join(", ")
    Accessible.selected: selected
    Accessible.onPressAction: if (root.enabled && root.visible) root.clicked()
    activeFocusOnTab: tabStop
    Keys.onPressed: event => {
        KeyPress.press(event, () => root.clicked())
        if (!event.accepted && (event.key === Qt.Key_Up || event.key === Qt.Key_Down)
                && (event.modifiers & (Qt.ControlModifier | Qt.AltModifier | Qt.MetaModifier)) === 0) {
            event.accepted = true
            root.moveKeys(event.key === Qt.Key_Down)
        }
    }

    Rectangle {
        objectName: "background"
        anchors.fill: parent
        color: root.selected ? Globals.Palette.sidebarSelected : pointer.containsMouse ? Globals.Palette.sidebarHover : "transparent"
    }
    MouseArea {
        id: pointer
        anchors.fill: parent
        hoverEnabled: true
        onClicked: root.clicked()
    }
    RowLayout {
        x: 14
        width: root.width - 30
        height: 58
        spacing: Globals.Sizes.spacingLarge

        Rectangle {
            objectName: "dot"
            Layout.preferredWidth: 7
            Layout.preferredHeight: 7
            radius: 3.5
            color: root.driveLetters !== "" ? Globals.Palette.diskMountedDot : Globals.Palette.diskUnmountedDot
        }
        Image {
            objectName: "diskIcon"
            Layout.preferredWidth: 30
            Layout.preferredHeight: 30
            sourceSize.width: 30
            sourceSize.height: 30
            opacity: root.dimmed ? 0.6 : 1
            readonly property string outline: (root.selected ? Globals.Palette.accent : Globals.Palette.diskOutline).toString()
            readonly property string body: Globals.Palette.diskBody.toString()
            readonly property string good: Globals.Palette.success.toString()
            source: "data:image/svg+xml;base64," + Qt.btoa(root.disk.multiDisk === true
                ? '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 30 30">'
                  + [4, 12, 20].map(y => '<rect x="5" y="' + y + '" width="20" height="6" rx="2" fill="' + body + '" stroke="' + outline + '"/>').join("")
                  + '<circle cx="21" cy="7" r="1.3" fill="' + good + '"/><circle cx="21" cy="15" r="1.3" fill="' + good
                  + '"/><circle cx="21" cy="23" r="1.3" fill="' + Globals.Palette.diskMemberFailed.toString() + '"/></svg>'
                : '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 30 30"><rect x="4" y="5" width="22" height="20" rx="4" fill="' + body + '" stroke="' + outline
                  + '"/><rect x="4" y="18" width="22" height="7" rx="3" fill="' + Globals.Palette.diskBase.toString()
                  + '"/><circle cx="21.5" cy="21.5" r="1.4" fill="' + Globals.Palette.diskLight.toString() + '"/></svg>')
        }
        // The text column takes what the fixed cells leave, down to nothing.
        ColumnLayout {
            Layout.fillWidth: true
            Layout.minimumWidth: 0
            Layout.alignment: Qt.AlignVCenter
            spacing: 0
            RowLayout {
                Layout.fillWidth: true
                Layout.minimumWidth: 0
                spacing: Globals.Sizes.spacingCompact
                // The pills follow the name; the filler after them takes what is left.
                Text {
                    objectName: "name"
                    Layout.fillWidth: true
                    Layout.minimumWidth: 0
                    // Whole pixels: the layout snaps sizes, and a fraction short would elide.
                    Layout.preferredWidth: Math.ceil(implicitWidth)
                    Layout.maximumWidth: Math.ceil(implicitWidth)
                    text: root.disk.displayName || ""
                    textFormat: Text.PlainText
                    color: root.dimmed ? Globals.Palette.sidebarTextMuted : Globals.Palette.sidebarText
                    font.pixelSize: Globals.Sizes.fontLarge
                    font.weight: 600
                    elide: Text.ElideRight
                    Accessible.name: text
                }
                Badge {
                    objectName: "letters"
                    visible: root.driveLetters !== ""
                    text: root.driveLetters
                    fill: Globals.Palette.sidebarBadgeFill
                    ink: Globals.Palette.sidebarText
                    padding: 10
                }
                Badge {
                    objectName: "warning"
                    visible: root.warningText !== ""
                    text: root.warningText
                    fill: Globals.Palette.warningSoft
                    ink: Globals.Palette.warning
                    padding: 12
                }
                Item {
                    objectName: "nameFiller"
                    Layout.fillWidth: true
                    Layout.minimumWidth: 0
                }
            }
            Text {
                objectName: "detail"
                Layout.fillWidth: true
                Layout.minimumWidth: 0
                text: root.disk.detailText || ""
                textFormat: Text.PlainText
                // Light enough for 4.5:1 on the selected row's fill too.
                color: Globals.Palette.sidebarTextMuted
                font.pixelSize: Globals.Sizes.fontSmall
                elide: Text.ElideRight
                Accessible.name: text
            }
        }
        // DiskBadge: the record's badge in an orange pill, centred in the row.
        Loader {
            id: badgeSlot
            objectName: "badgeSlot"
            active: root.stateText !== ""
            visible: active
            Layout.preferredWidth: item ? (item as Item).implicitWidth : 0
            Layout.minimumWidth: Layout.preferredWidth
            Layout.maximumWidth: Layout.preferredWidth
            Layout.preferredHeight: item ? (item as Item).implicitHeight : 0
            Layout.alignment: Qt.AlignVCenter
            sourceComponent: Badge {
                objectName: "statePill"
                fill: Globals.Palette.diskBadgeFill
                ink: Globals.Palette.warning
                padding: 14
                extraHeight: 2
                corner: 10
            }
            Binding { target: badgeSlot.item; property: "text"; value: root.stateText }
        }
        // EjectButton: a 16 x 58 press box over the white eject icon; it takes the press, so
        // the row is not clicked.
        Loader {
            id: ejectSlot
            objectName: "ejectSlot"
            active: root.showEject
            visible: active
            Layout.preferredWidth: 16
            Layout.minimumWidth: 16
            Layout.maximumWidth: 16
            Layout.preferredHeight: 58
            sourceComponent: Item {
                id: ejectButton
                objectName: "eject"
                signal clicked()
                width: 16
                height: 58
                Accessible.role: Accessible.Button
                Accessible.name: Globals.Translator.translateText("弹出", Globals.Translator.revision)
                Accessible.onPressAction: if (enabled && visible) ejectButton.clicked()
                activeFocusOnTab: true
                Keys.onPressed: event => KeyPress.press(event, () => ejectButton.clicked())
                FocusMark { border.color: Globals.Palette.focusRingOnDark }
                Icon {
                    objectName: "ejectIcon"
                    x: 0
                    y: 21
                    size: 16
                    color: Globals.Palette.sidebarText
                    source: '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24" fill="none" stroke="#000" stroke-width="1.7" stroke-linecap="round" stroke-linejoin="round"><path d="M6 13l6-7 6 7z"/><path d="M6 17h12"/></svg>'
                }
                MouseArea {
                    anchors.fill: parent
                    onClicked: ejectButton.clicked()
                }
            }
            Connections {
                target: ejectSlot.item
                function onClicked() { root.eject() }
            }
        }
    }

    component Badge: Rectangle {
        id: badge
        property string text
        property color fill
        property color ink
        property real padding
        property real extraHeight: 0
        property real corner: 4
        // Badges keep their natural size: the name gives way first.
        Layout.preferredWidth: badgeText.implicitWidth + padding
        Layout.minimumWidth: Layout.preferredWidth
        Layout.maximumWidth: Layout.preferredWidth
        Layout.preferredHeight: badgeText.implicitHeight + extraHeight
        Layout.alignment: Qt.AlignVCenter
        implicitWidth: badgeText.implicitWidth + padding
        implicitHeight: badgeText.implicitHeight + extraHeight
        radius: corner
        color: fill
        Text {
            id: badgeText
            anchors.centerIn: parent
            text: badge.text
            textFormat: Text.PlainText
            color: badge.ink
            font.pixelSize: Globals.Sizes.fontCaption
            font.weight: 600
        }
    }
    FocusMark { border.color: Globals.Palette.focusRingOnDark }
}
