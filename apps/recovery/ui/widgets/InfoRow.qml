// One key/value line: a grey caption and, at the right edge, a link, a value and an action
// word; the two value texts are cut short with a tooltip showing them whole.
import QtQuick
import Kestrelvane.Globals as Globals
import Kestrelvane.Ui

Item {
    id: root
    property string label
    property string linkText
    property string valueText
    property string actionText
    // What a screen reader hears for the action: what it acts on beside its verb.
    property string actionName: actionText
    signal linkClicked()
    signal actionClicked()

    // Natural widths of the parts that exist (0 for an absent part).
    readonly property real linkNatural: linkText !== "" ? linkMetrics.advanceWidth : 0
    readonly property real valueNatural: valueText !== "" ? valueMetrics.advanceWidth : 0
    readonly property real actionNatural: actionText !== "" ? actionMetrics.advanceWidth : 0
    readonly property int partCount: (linkText !== "") + (valueText !== "") + (actionText !== "")
    readonly property real areaNatural: linkNatural + valueNatural + actionNatural + 4 * Math.max(0, partCount - 1)
    // Caption, filler and value area with 18 between them; the filler takes the surplus.
    readonly property real areaWidth: Math.max(Math.min(areaNatural, width - caption.implicitWidth - 36), areaMinimum)
    readonly property real areaMinimum: (linkText !== "" ? Math.min(linkNatural, ellipsis.advanceWidth) : 0)
                                        + (valueText !== "" ? Math.min(valueNatural, ellipsis.advanceWidth) : 0)
                                        + actionNatural + 4 * Math.max(0, partCount - 1)
    // What the elidable parts give up, shared by how much each can give.
    readonly property real deficit: areaNatural - areaWidth
    readonly property real linkSlack: Math.max(0, linkNatural - ellipsis.advanceWidth)
    readonly property real valueSlack: Math.max(0, valueNatural - ellipsis.advanceWidth)
    readonly property real linkWidth: linkNatural - (deficit > 0 && linkSlack + valueSlack > 0
                                                     ? deficit * linkSlack / (linkSlack + valueSlack) : 0)
    readonly property real valueWidth: valueNatural - (deficit > 0 && linkSlack + valueSlack > 0
                                                       ? deficit * valueSlack / (linkSlack + valueSlack) : 0)

    implicitWidth: caption.implicitWidth + 36 + areaNatural
    implicitHeight: Math.max(caption.implicitHeight, 18)

    TextMetrics { id: linkMetrics; font.pixelSize: Globals.Sizes.fontBody; text: root.linkText }
    TextMetrics { id: valueMetrics; font.pixelSize: Globals.Sizes.fontBody; text: root.valueText }
    TextMetrics { id: actionMetrics; font.pixelSize: Globals.Sizes.fontBody; text: root.actionText }
    TextMetrics { id: ellipsis; font.pixelSize: Globals.Sizes.fontBody; text: "…" }

    // Short of room the caption gives way to the value area (its shortest form), cut with a
    // tooltip, rather than lie under it.
    ElidedPart {
        id: caption
        objectName: "caption"
        width: Math.min(implicitWidth, Math.max(0, root.width - root.areaWidth - 18))
        height: root.height
        text: root.label
        color: Globals.Palette.textSecondary
    }
    Item {
        objectName: "valueArea"
        x: root.width - width
        width: root.areaWidth
        height: root.height

        // The parts take their texts and give their clicks through their slots.
        Loader {
            id: linkSlot
            active: root.linkText !== ""
            width: root.linkWidth
            height: parent.height
            sourceComponent: ElidedLink { objectName: "link"; color: Globals.Palette.link }
            Binding { target: linkSlot.item; property: "text"; value: root.linkText }
            Connections {
                target: linkSlot.item
                function onClicked() { root.linkClicked() }
            }
        }
        Loader {
            id: valueSlot
            active: root.valueText !== ""
            x: root.linkText !== "" ? root.linkWidth + 4 : 0
            width: root.valueWidth
            height: parent.height
            sourceComponent: ElidedPart { objectName: "value"; color: Globals.Palette.text }
            Binding { target: valueSlot.item; property: "text"; value: root.valueText }
        }
        Loader {
            id: actionSlot
            active: root.actionText !== ""
            x: parent.width - root.actionNatural
            width: root.actionNatural
            height: parent.height
            sourceComponent: Text {
                id: action
                objectName: "action"
                // What a screen reader hears: the row's `actionName`.
                property string spokenName
                signal clicked()
                textFormat: Text.PlainText
                color: Globals.Palette.link
                font.pixelSize: Globals.Sizes.fontBody
                Accessible.role: Accessible.Link
                Accessible.name: spokenName !== "" ? spokenName : text
                Accessible.onPressAction: if (enabled && visible) action.clicked()
                activeFocusOnTab: true
                Keys.onPressed: event => KeyPress.press(event, () => action.clicked())
                FocusMark { radius: Globals.Sizes.radiusTiny; outset: 4; aroundWords: true }
                MouseArea {
                    anchors.fill: parent
                    cursorShape: Qt.PointingHandCursor
                    onClicked: action.clicked()
                }
            }
            Binding { target: actionSlot.item; property: "text"; value: root.actionText }
            Binding { target: actionSlot.item; property: "spokenName"; value: root.actionName }
            Connections {
                target: actionSlot.item
                function onClicked() { root.actionClicked() }
            }
        }
    }

    component ElidedPart: Text {
        id: part
        property bool clickable: false
        signal clicked()
        textFormat: Text.PlainText
        font.pixelSize: Globals.Sizes.fontBody
        elide: Text.ElideRight
        Accessible.role: Accessible.StaticText
        Accessible.name: text
        TooltipArea {
            objectName: part.objectName + "Tooltip"
            anchors.fill: parent
            tooltip: part.text
            tooltipEnabled: part.implicitWidth > part.width + 1
            cursorShape: part.clickable ? Qt.PointingHandCursor : Qt.ArrowCursor
            onClicked: if (part.clickable) part.clicked()
        }
    }
    // A part a click acts on: a link the keys and a screen reader press too.
    component ElidedLink: ElidedPart {
        id: link
        clickable: true
        Accessible.role: Accessible.Link
        Accessible.onPressAction: if (link.enabled && link.visible) link.clicked()
        activeFocusOnTab: true
        Keys.onPressed: event => KeyPress.press(event, () => link.clicked())
        FocusMark { radius: Globals.Sizes.radiusTiny; outset: 4; aroundWords: true }
    }
}
