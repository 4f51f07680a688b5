// A plain push button for the stand-in dialogs.
import QtQuick
import Kestrelvane.Ui

Rectangle {
    id: root
    property string text
    property bool primary: false
    signal clicked()

    implicitWidth: Math.max(label.implicitWidth + 32, 100)
    implicitHeight: 32
    radius: 5
    opacity: enabled ? 1.0 : 0.55
    color: primary ? (press.pressed ? "#2A55D6" : press.containsMouse ? "#4573FF" : "#3567FF")
                   : (press.pressed ? "#F2F2F2" : press.containsMouse ? "#FAFAFA" : "#FFFFFF")
    border.width: primary ? 0 : 1
    border.color: "#1F000000"
    Accessible.role: Accessible.Button
    Accessible.name: text
    Accessible.onPressAction: if (enabled) clicked()

    Text {
        id: label
        anchors.centerIn: parent
        width: Math.min(implicitWidth, root.width - 20)
        text: root.text
        textFormat: Text.PlainText
        font.pixelSize: 14
        font.weight: root.primary ? 600 : 400
        color: root.primary ? "#FFFFFF" : "#1B1B1B"
        elide: Text.ElideRight
    }
    MouseArea {
        id: press
        anchors.fill: parent
        enabled: root.enabled
        hoverEnabled: true
        onClicked: root.clicked()
    }
}
