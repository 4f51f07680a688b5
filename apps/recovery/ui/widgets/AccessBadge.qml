// A pill telling how a disk, a volume or a result can be accessed.
import QtQuick
import Kestrelvane.Ui

Rectangle {
    id: root
    property string accessState
    property string badgeText

    readonly property var look: accessState === "ro" ? ["#ECECEC", "#4A4A4A"]
                              : accessState === "warn" ? ["#FFF4CE", "#C45A00"]
                              : accessState === "rw" ? ["#DFF6DD", "#0F7B0F"]
                              : ["#E8EEFF", "#3567FF"]

    width: label.implicitWidth + 16
    height: label.implicitHeight + 2
    implicitWidth: width
    implicitHeight: height
    radius: height / 2
    color: look[0]

    Text {
        id: label
        x: (root.width - width) / 2
        y: (root.height - height) / 2
        text: root.badgeText
        textFormat: Text.PlainText
        color: root.look[1]
        font.pixelSize: 12
        font.weight: 600
        Accessible.name: root.badgeText
    }
}
