// The on/off row of the settings window: a name, an optional explanation and a 40 x 20 switch.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kestrelvane.Ui
import Kestrelvane.Globals as Globals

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
        spacing: Globals.Sizes.spacingWide

        SettingsTextColumn {
            id: texts
            title: root.title
            description: root.description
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
            Accessible.name: root.title
            Accessible.description: root.description
            // The toolkit's switch flips on Space only; Return flips it too.
            Keys.onReturnPressed: event => flipByKey(event)
            Keys.onEnterPressed: event => flipByKey(event)
            function flipByKey(event) {
                event.accepted = true
                flip()
            }
            function flip() {
                toggle.toggle()
                root.toggled(toggle.checked)
            }
            Accessible.onPressAction: if (toggle.enabled && toggle.visible) flip()
            Accessible.onToggleAction: if (toggle.enabled && toggle.visible) flip()
            // The owner's later values win over the user's flip.
            Binding on checked { value: root.checked }
            // The toolkit's own focus look changes too little (2.4:1): the ring, around it.
            FocusMark { radius: Globals.Sizes.radiusLarge; outset: 4 }
        }
    }
}
