// The frame of every dialog of the main window: a scrim over the whole window that keeps the
// pointer from everything below, a key area that takes the focus, and a card centred in
// the window holding the title row, the message texts and the 72 px footer of buttons.
// The delegates are bound to this file: they use its ids, checked at build time.
pragma ComponentBehavior: Bound
import QtQuick
import Kestrelvane.Globals as Globals
import Kestrelvane.Ui
import "DialogGeometry.js" as DialogGeometry

Item {
    id: root
    property string title
    property string iconSource: root.warningIcon
    property color iconColor: Globals.Palette.warning
    // The title row comes first; the dialog's message texts follow it, 10 px apart.
    default property alias messages: content.data
    // Buttons and one DialogSpace, left to right; a hidden cell takes no room.
    property alias footer: footerRow.data
    readonly property alias card: card
    readonly property alias focusHolder: focusHolder
    readonly property alias contentWidth: content.width
    // The control the dialog opens on when its primary action ends, releases, overwrites or
    // starts long work on a disk; else it opens on its primary action.
    property Item safeChoice: null
    // What the dialog says, its message texts in order: a screen reader hears it as the dialog
    // opens, with the title.
    readonly property string spokenMessage: {
        let texts = []
        for (let i = 0; i < content.children.length; ++i) {
            const message = content.children[i] as DialogMessage
            if (message && message.visible && message.text !== "") texts.push(message.text)
        }
        return texts.join("\n")
    }
    readonly property string warningIcon: '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24" fill="none" stroke="#000" stroke-width="1.7" stroke-linecap="round" stroke-linejoin="round"><path d="M12 3l9.5 17h-19z"/><path d="M12 10v4M12 17h.01"/></svg>'
    // The shown footer cells, left to right, and their widths from the cells' limits.
    readonly property var footerCells: {
        let shown = []
        for (let i = 0; i < footerRow.children.length; ++i) {
            if (footerRow.children[i].visible) shown.push(footerRow.children[i])
        }
        return shown
    }
    // 560 wide, wider when the footer's labels need it (a long translation), within the window.
    readonly property real footerNatural: footerCells.reduce((sum, cell) => sum + (cell.cellPreferred ?? 0), 0)
                                          + footerRow.spacing * Math.max(0, footerCells.length - 1) + 48
    readonly property real cardWidth: Math.max(Math.min(560, width - 32), Math.min(footerNatural, width - 32))
    readonly property var footerWidths: DialogGeometry.footerWidths(
        footerCells.map(cell => ({ minimum: cell.cellMinimum ?? 0, preferred: cell.cellPreferred ?? 0,
                                   fixed: cell.cellFixed ?? false })),
        card.width - 48, footerRow.spacing)

    signal escapePressed()
    signal returnPressed()

    // Each footer cell takes the width its place among the shown cells gives it.
    Component.onCompleted: {
        for (let i = 0; i < footerRow.children.length; ++i) {
            let cell = footerRow.children[i]
            cell.width = Qt.binding(() => root.cellWidth(cell))
        }
    }

    function cellWidth(cell) {
        let at = footerCells.indexOf(cell)
        return at >= 0 ? footerWidths[at] : 0
    }

    Rectangle {
        objectName: "scrim"
        anchors.fill: parent
        color: Globals.Palette.scrim
    }
    // Swallows every press, hover and wheel turn beside the card.
    MouseArea {
        objectName: "inputCatcher"
        anchors.fill: parent
        hoverEnabled: true
        acceptedButtons: Qt.AllButtons
        onWheel: wheel => wheel.accepted = true
    }
    Item {
        id: focusHolder
        objectName: "focusHolder"
        anchors.fill: parent
        // A screen reader hears the dialog by its title, its contents inside it.
        Accessible.role: Accessible.Dialog
        Accessible.name: root.title
        Accessible.description: root.spokenMessage
        Keys.onPressed: event => {
            if (event.key === Qt.Key_Escape) {
                event.accepted = true
                root.escapePressed()
            } else if (event.key === Qt.Key_Return || event.key === Qt.Key_Enter) {
                event.accepted = true
                root.returnPressed()
            }
        }

        // A soft shadow 20 below the card: rings that widen and fade.
        Repeater {
            model: 10
            Rectangle {
                required property int index
                readonly property real spread: 2 + index * 2
                x: card.x - spread
                y: card.y + 20 - spread
                width: card.width + 2 * spread
                height: card.height + 2 * spread
                radius: 8 + spread
                color: Globals.Palette.popupShadow
            }
        }
        Rectangle {
            id: card
            objectName: "card"
            x: Math.round((root.width - width) / 2)
            y: Math.round((root.height - height) / 2)
            width: root.cardWidth
            height: content.height + footerBar.height
            radius: Globals.Sizes.radiusMedium
            color: Globals.Palette.white
            border.width: Globals.Sizes.hairline
            border.color: Globals.Palette.popupBorder
            clip: true

            Column {
                id: content
                objectName: "content"
                x: 24
                width: card.width - 48
                topPadding: 24
                bottomPadding: 20
                spacing: Globals.Sizes.spacingRegular

                Item {
                    objectName: "titleRow"
                    width: parent.width
                    height: Math.max(26, titleText.height)

                    Icon {
                        objectName: "titleIcon"
                        y: (parent.height - 26) / 2
                        size: 26
                        color: root.iconColor
                        source: root.iconSource
                        Accessible.role: Accessible.Graphic
                    }
                    Text {
                        id: titleText
                        objectName: "dialogTitle"
                        x: 38
                        y: (parent.height - height) / 2
                        width: Math.min(implicitWidth, parent.width - 38)
                        text: root.title
                        textFormat: Text.PlainText
                        font.pixelSize: Globals.Sizes.fontTitle
                        font.weight: 600
                        color: Globals.Palette.text
                        wrapMode: Text.Wrap
                        Accessible.role: Accessible.StaticText
                        Accessible.name: text
                    }
                }
            }
            // The footer band, inside the card's border and rounded with its lower corners.
            Item {
                id: footerBar
                objectName: "footer"
                y: content.height
                width: card.width
                height: 72
                Rectangle {
                    x: 1
                    width: parent.width - 2
                    height: parent.height - 1
                    radius: Globals.Sizes.radiusFooter
                    color: Globals.Palette.dialogFooter
                }
                Rectangle {
                    x: 1
                    width: parent.width - 2
                    height: 8
                    color: Globals.Palette.dialogFooter
                }
                Rectangle {
                    width: parent.width
                    height: Globals.Sizes.hairline
                    color: Globals.Palette.divider
                }
                Row {
                    id: footerRow
                    objectName: "footerRow"
                    x: 24
                    y: 20
                    spacing: Globals.Sizes.spacingMedium
                }
            }
        }
    }
}
