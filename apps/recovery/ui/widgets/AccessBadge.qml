// A pill telling how a disk, a volume or a result can be accessed.
import QtQuick
import Kestrelvane.Globals as Globals
import Kestrelvane.Ui

Rectangle {
    id: root
    property string accessState
    property string badgeText
    // Narrower than its text when the room is short: the text is cut with an ellipsis.
    property real maximumWidth: Infinity

    readonly property var look: accessState === "ro" ? [Globals.Palette.neutralSoft, Globals.Palette.neutralText]
                              : accessState === "warn" ? [Globals.Palette.warningSoft, Globals.Palette.warning]
                              : accessState === "rw" ? [Globals.Palette.successSoft, Globals.Palette.success]
                              : [Globals.Palette.accentSoft, Globals.Palette.accentText]

    implicitWidth: label.implicitWidth + 16
    implicitHeight: label.implicitHeight + 2
    width: Math.min(implicitWidth, maximumWidth)
    height: implicitHeight
    radius: height / 2
    color: look[0]

    Text {
        id: label
        x: (root.width - width) / 2
        width: Math.min(implicitWidth, Math.max(0, root.width - 16))
        elide: Text.ElideRight
        y: (root.height - height) / 2
        text: root.badgeText
        textFormat: Text.PlainText
        color: root.look[1]
        font.pixelSize: Globals.Sizes.fontSmall
        font.weight: 600
        Accessible.name: root.badgeText
    }
}
