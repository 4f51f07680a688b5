// A selectable card: icon, bold title and badge, a summary, the owner's own controls and a
// grey footnote; the selected card has a thicker amber border.
import QtQuick
import QtQuick.Layouts
import Kestrelvane.Ui

Rectangle {
    id: root
    property string title
    property string summary
    property string footnote
    property string badgeText
    property string icon
    property color iconColor: "transparent"
    property bool selected: false
    signal clicked()
    default property alias content: extra.data

    readonly property real inset: selected ? 15 : 16
    readonly property real padding: selected ? 13 : 14
    // The badge stays on the title's line while the whole title fits beside it.
    readonly property bool badgeBesideTitle: titleText.implicitWidth + 10 + badgeWidth <= column.width - 32
    readonly property real badgeWidth: badgeMetrics.advanceWidth + 14

    TextMetrics {
        id: badgeMetrics
        text: root.badgeText
        font.pixelSize: 11
        font.weight: 600
    }

    component CardBadge: Rectangle {
        id: badge
        // False while the badge is kept in the row but drawn below: screen readers skip it.
        property bool inSight: true
        property string text
        Layout.alignment: Qt.AlignVCenter
        Layout.preferredWidth: badgeLabel.implicitWidth + 14
        Layout.preferredHeight: badgeLabel.implicitHeight + 2
        radius: 4
        color: "#FFF1D6"
        Text {
            id: badgeLabel
            x: 7
            y: 1
            text: badge.text
            textFormat: Text.PlainText
            color: "#B26A00"
            font.pixelSize: 11
            font.weight: 600
            Accessible.role: Accessible.StaticText
            Accessible.name: text
            Accessible.ignored: !parent.inSight
        }
    }

    implicitHeight: column.implicitHeight + 2 * padding
    radius: 8
    color: "#FFFFFF"
    border.width: selected ? 2 : 1
    border.color: selected ? "#E8A33C" : "#14000000"
    // One of a set of choices: a screen reader tells the chosen one.
    Accessible.role: Accessible.RadioButton
    Accessible.name: title
    Accessible.checkable: true
    Accessible.checked: selected
    Accessible.onPressAction: if (root.enabled && root.visible) root.clicked()
    Accessible.onToggleAction: if (root.enabled && root.visible) root.clicked()
    activeFocusOnTab: true
    Keys.onPressed: event => KeyPress.press(event, () => root.clicked())

    MouseArea {
        anchors.fill: parent
        onClicked: root.clicked()
    }
    ColumnLayout {
        id: column
        x: root.inset
        y: root.padding
        width: root.width - 2 * root.inset
        height: root.height - 2 * root.padding
        spacing: 8

        RowLayout {
            id: header
            objectName: "header"
            Layout.fillWidth: true
            spacing: 10
            Icon {
                objectName: "icon"
                Layout.alignment: Qt.AlignVCenter
                Layout.preferredWidth: 22
                Layout.preferredHeight: 22
                size: 22
                source: root.icon
                color: root.iconColor
            }
            Text {
                id: titleText
                objectName: "title"
                Layout.fillWidth: true
                Layout.minimumWidth: 0
                text: root.title
                textFormat: Text.PlainText
                color: "#1B1B1B"
                font.pixelSize: 15
                font.weight: 600
                verticalAlignment: Text.AlignVCenter
                // Between words only: a long word is never broken in two.
                wrapMode: Text.WordWrap
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
            // Kept in the row and narrowed to nothing while below: the row does not always
            // take an item back in that turns visible again.
            CardBadge {
                objectName: "badge"
                text: root.badgeText
                visible: root.badgeText !== ""
                opacity: root.badgeBesideTitle ? 1 : 0
                Layout.maximumWidth: root.badgeBesideTitle ? Infinity : 0
                inSight: root.badgeBesideTitle
            }
        }
        // A title that needs the row leaves the badge a line of its own below it.
        CardBadge {
            objectName: "badgeBelow"
            text: root.badgeText
            visible: root.badgeText !== "" && !root.badgeBesideTitle
            Layout.alignment: Qt.AlignLeft
            Layout.leftMargin: 32
        }
        Text {
            objectName: "summary"
            Layout.fillWidth: true
            text: root.summary
            textFormat: Text.PlainText
            color: "#5F5F5F"
            font.pixelSize: 13
            wrapMode: Text.Wrap
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
        ColumnLayout {
            id: extra
            Layout.fillWidth: true
            spacing: 8
            visible: children.length > 0
        }
        Item { Layout.fillHeight: true }
        Text {
            objectName: "footnote"
            Layout.fillWidth: true
            text: root.footnote
            textFormat: Text.PlainText
            color: "#8A8A8A"
            // Pixel sizes are whole numbers; 11.5 px is given in points at 96 dpi.
            font.pointSize: 11.5 * 72 / 96
            wrapMode: Text.WordWrap
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
    }
    FocusMark {}
}
