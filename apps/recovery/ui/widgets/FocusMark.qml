// The keyboard focus ring of a control: a 2 px outline inside its owner while the owner holds
// the keys (or while `shown`, for a row that stands for its list's focus); `outset` pixels
// outside it instead. An owner that is all text (a link, a crumb) sets `aroundWords`: the ring
// goes round the words it shows, `outset` pixels off them, so it never covers them. Two tones,
// near black outside and white inside (or the other way round when the owner sets a light
// outline): on any control and any surround one of them stands out by 3:1 or more.
import QtQuick
import Kestrelvane.Globals as Globals

Rectangle {
    id: mark
    objectName: "focusMark"
    property bool shown: parent ? parent.activeFocus : false
    property real outset: 0
    property bool aroundWords: false

    anchors.fill: aroundWords ? undefined : parent
    anchors.margins: -outset
    // The owner's words: where its alignment puts its painted text.
    Binding on x {
        when: mark.aroundWords
        value: Math.floor(mark.host.horizontalAlignment === Text.AlignRight
                          ? mark.host.width - mark.host.contentWidth
                          : mark.host.horizontalAlignment === Text.AlignHCenter
                            ? (mark.host.width - mark.host.contentWidth) / 2 : 0) - mark.outset
    }
    Binding on y {
        when: mark.aroundWords
        value: Math.floor(mark.host.verticalAlignment === Text.AlignBottom
                          ? mark.host.height - mark.host.contentHeight
                          : mark.host.verticalAlignment === Text.AlignVCenter
                            ? (mark.host.height - mark.host.contentHeight) / 2 : 0) - mark.outset
    }
    Binding on width {
        when: mark.aroundWords
        value: Math.ceil(mark.host.contentWidth) + 2 * mark.outset + 1
    }
    Binding on height {
        when: mark.aroundWords
        value: Math.ceil(mark.host.contentHeight) + 2 * mark.outset + 1
    }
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
