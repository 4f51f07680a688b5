// The keyboard focus ring of a control: a 2 px outline inside its owner while the owner holds
// the keys (or while `shown`, for a row that stands for its list's focus); `outset` pixels
// outside it instead for an owner that is all text (a link), so the ring never covers it. Two tones, near black
// outside and white inside (or the other way round when the owner sets a light outline): on any
// control and any surround one of them stands out by 3:1 or more.
import QtQuick
import Kestrelvane.Globals as Globals

Rectangle {
    objectName: "focusMark"
    property bool shown: parent ? parent.activeFocus : false
    property real outset: 0

    anchors.fill: parent
    anchors.margins: -outset
    z: 100
    visible: shown
    // The host is any item; one with a radius of its own gets the same corners.
    readonly property var host: parent
    radius: host && host.radius !== undefined ? host.radius : 4
    color: "transparent"
    border.width: 2
    border.color: Globals.Palette.focusRing

    Rectangle {
        objectName: "innerRing"
        anchors.fill: parent
        anchors.margins: 2
        radius: Math.max(0, parent.radius - 2)
        color: "transparent"
        border.width: 2
        border.color: parent.border.color.hslLightness > 0.5 ? Globals.Palette.focusRing : Globals.Palette.focusRingOnDark
    }
}
