// One button of the toolbar: a line icon over a wrapped label. Its width is its label's.
import QtQuick
import QtQuick.Layouts

Rectangle {
    id: root
    property string text
    property string icon
    property color tint: "#1B1B1B"
    signal clicked()

    readonly property bool hovered: press.containsMouse && enabled
    // The label's natural width plus its margins, so a short label never wraps.
    readonly property real naturalWidth: Math.max(56, Math.ceil(measure.implicitWidth) + 16)

    Layout.minimumWidth: naturalWidth
    Layout.preferredWidth: naturalWidth
    Layout.preferredHeight: 68
    Layout.alignment: Qt.AlignTop
    Layout.topMargin: 5
    implicitHeight: 68
    radius: 6
    color: press.pressed && enabled ? "#E3E6EB" : hovered ? "#EBEDF0" : "transparent"
    Behavior on color { ColorAnimation { duration: 120; easing.type: Easing.OutQuad } }
    Accessible.role: Accessible.Button
    Accessible.name: text
    Accessible.description: enabled ? "true" : "false"
    Accessible.onPressAction: if (enabled) clicked()

    Text {
        id: measure
        visible: false
        text: root.text
        // Pixel sizes are whole numbers; 11.5 px is given in points at 96 dpi.
        font.pointSize: 11.5 * 72 / 96
    }
    Item {
        y: 2
        width: root.width
        height: 29
        opacity: root.enabled ? 1.0 : 0.38
        Icon {
            property real s: root.hovered ? 29 : 25
            size: s
            x: (root.width - s) / 2
            y: 29 - s
            source: root.icon
            color: root.enabled ? root.tint : "#8A8A8A"
            Behavior on s { NumberAnimation { duration: 120; easing.type: Easing.OutQuad } }
        }
    }
    Text {
        x: 4
        y: 33
        width: Math.max(0, root.width - 8)
        height: 34
        text: root.text
        textFormat: Text.PlainText
        // Pixel sizes are whole numbers; 11.5 px is given in points at 96 dpi.
        font.pointSize: 11.5 * 72 / 96
        color: root.enabled ? "#1B1B1B" : "#8A8A8A"
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignTop
        wrapMode: Text.WordWrap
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
