// The keyboard focus ring of a control: a 2 px outline inside its owner while the owner holds
// the keys (or while `shown`, for a row that stands for its list's focus).
import QtQuick

Rectangle {
    objectName: "focusMark"
    property bool shown: parent ? parent.activeFocus : false

    anchors.fill: parent
    z: 100
    visible: shown
    // The host is any item; one with a radius of its own gets the same corners.
    readonly property var host: parent
    radius: host && host.radius !== undefined ? host.radius : 4
    color: "transparent"
    border.width: 2
    border.color: "#3567FF"
}
