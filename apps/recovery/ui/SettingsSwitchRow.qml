// The on/off row of the settings window: a name, an optional explanation and a 40 x 20 switch.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

Item {
    id: root
    property string title
    property string description
    property bool checked: false
    signal toggled(bool on)

    implicitWidth: row.implicitWidth + 32
    implicitHeight: Math.max(texts.implicitHeight, 20) + 20

    RowLayout {
        id: row
        x: 16
        y: 10
        width: root.width - 32
        height: root.height - 20
        spacing: 16

        ColumnLayout {
            id: texts
            Layout.fillWidth: true
            Layout.alignment: Qt.AlignVCenter
            spacing: 2
            Text {
                objectName: "title"
                Layout.fillWidth: true
                text: root.title
                textFormat: Text.PlainText
                color: "#1B1B1B"
                font.pixelSize: 14
                wrapMode: Text.WordWrap
                Accessible.name: root.title
            }
            Text {
                objectName: "description"
                Layout.fillWidth: true
                visible: root.description !== ""
                text: root.description
                textFormat: Text.PlainText
                color: "#5F5F5F"
                font.pixelSize: 12
                wrapMode: Text.WordWrap
            }
        }
        Switch {
            id: toggle
            objectName: "switch"
            Layout.alignment: Qt.AlignVCenter
            Layout.preferredWidth: 40
            Layout.minimumWidth: 40
            Layout.maximumWidth: 40
            Layout.preferredHeight: 20
            padding: 0
            checked: root.checked
            onToggled: root.toggled(checked)
            // The owner's later values win over the user's flip.
            Binding on checked { value: root.checked }
        }
    }
}
