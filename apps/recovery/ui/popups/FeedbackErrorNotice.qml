// The failed-send notice: the error text in red beside a button that copies the feedback address,
// so the user can write instead. Text and button share the room by their preferred widths.
import QtQuick
import Kestrelvane.Globals as Globals
import Kestrelvane.Ui
import "../dialogs/DialogGeometry.js" as DialogGeometry

Item {
    id: root
    property string text
    property string buttonText

    signal copyClicked()

    readonly property var widths: DialogGeometry.footerWidths(
        [{ minimum: Math.min(message.implicitWidth, 40), preferred: message.implicitWidth },
         { minimum: copy.cellMinimum, preferred: copy.cellPreferred }], width, 10)

    implicitHeight: Math.max(32, message.height)

    Text {
        id: message
        objectName: "errorText"
        width: root.widths[0]
        height: Math.max(32, implicitHeight)
        text: root.text
        textFormat: Text.PlainText
        font.pixelSize: Globals.Sizes.fontBody
        color: Globals.Palette.danger
        wrapMode: Text.Wrap
        verticalAlignment: Text.AlignVCenter
        Accessible.role: Accessible.StaticText
        Accessible.name: text
        // The send's failure arrives by itself: spoken as an alert, once.
        AlertVoice {
            objectName: "alert"
            text: message.text
            live: message.enabled
        }
    }
    PushButton {
        id: copy
        objectName: "copyAddress"
        x: root.widths[0] + 10
        width: root.widths[1]
        text: root.buttonText
        onClicked: root.copyClicked()
    }
}
