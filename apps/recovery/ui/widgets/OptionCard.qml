// A selectable card: icon, bold title and badge, a summary, the owner's own controls and a
// grey footnote; the selected card has a thicker amber border.
import QtQuick
import Kestrelvane.Globals as Globals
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
    // One of a group of `choices` cards (its place `choice`): the group is one Tab stop, the
    // chosen card, and the arrows move the choice to the card `choiceMoved` names.
    property int choice: -1
    property int choices: 0
    signal clicked()
    signal choiceMoved(int to)
    default property alias content: extra.data

    readonly property real inset: selected ? 15 : 16
    readonly property real padding: selected ? 13 : 14
    // The badge stays on the title's line while the whole title fits beside it.
    readonly property bool badgeBesideTitle: titleText.implicitWidth + 10 + badgeWidth <= column.width - 32
    readonly property real badgeWidth: badgeMetrics.advanceWidth + 14

    // The title's widest word at its full size; Chinese, Japanese and Korean text breaks
    // between characters, so only other words count.
    // (Measured again when the metrics' font is set: the measuring calls alone are no binding.)
    readonly property real longestTitleWord: {
        if (titleMetrics.font.pixelSize <= 0) return 0
        return Math.max(0, ...title.split(/\s+/)
            .filter(word => !/[\u3040-\u30ff\u3400-\u9fff\uac00-\ud7af]/.test(word))
            .map(word => titleMetrics.advanceWidth(word)))
    }
    FontMetrics {
        id: titleMetrics
        font.pixelSize: Globals.Sizes.fontSubtitle
        font.weight: 600
    }
    TextMetrics {
        id: badgeMetrics
        text: root.badgeText
        font.pixelSize: Globals.Sizes.fontCaption
        font.weight: 600
    }

    component CardBadge: Rectangle {
        id: badge
        property string text
        implicitWidth: badgeLabel.implicitWidth + 14
        implicitHeight: badgeLabel.implicitHeight + 2
        radius: Globals.Sizes.radiusSmall
        color: Globals.Palette.recommendedFill
        Text {
            id: badgeLabel
            x: 7
            y: 1
            text: badge.text
            textFormat: Text.PlainText
            color: Globals.Palette.recommendedText
            font.pixelSize: Globals.Sizes.fontCaption
            font.weight: 600
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
    }

    implicitHeight: column.implicitHeight + 2 * padding
    radius: Globals.Sizes.radiusMedium
    color: Globals.Palette.white
    border.width: selected ? 2 : 1
    border.color: selected ? Globals.Palette.selectionBorder : Globals.Palette.divider
    // One of a set of choices: a screen reader tells the chosen one.
    Accessible.role: Accessible.RadioButton
    Accessible.name: title
    Accessible.description: summary
    Accessible.checkable: true
    Accessible.checked: selected
    Accessible.onPressAction: if (root.enabled && root.visible) root.clicked()
    Accessible.onToggleAction: if (root.enabled && root.visible) root.clicked()
    activeFocusOnTab: choices === 0 || selected
    // The toolkit marks a control the keys leave as a Tab stop for good: the mark is put back
    // to the choice's.
    onActiveFocusChanged: activeFocusOnTab = Qt.binding(() => choices === 0 || selected)
    Keys.onPressed: event => {
        KeyPress.press(event, () => root.clicked())
        if (!event.accepted && root.choices > 0)
            KeyPress.moveChoice(event, root, root.choices, to => root.choiceMoved(to))
    }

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
        spacing: Globals.Sizes.spacingMedium

        // Icon, title and badge placed by hand: the row is as tall as the title's lines at the
        // title's own width, so a title that just fits its width never stands taller than the
        // room the column gave it (a row layout of a wrapping text can settle on either).
        Item {
            id: header
            objectName: "header"
            Layout.fillWidth: true
            implicitHeight: Math.max(22, titleText.implicitHeight, badge.visible ? badge.height : 0)

            Icon {
                objectName: "icon"
                y: (header.height - 22) / 2
                size: 22
                source: root.icon
                color: root.iconColor
            }
            Text {
                id: titleText
                objectName: "title"
                x: 32
                y: (header.height - height) / 2
                width: Math.max(0, header.width - 32 - (badge.visible ? root.badgeWidth + 10 : 0))
                text: root.title
                textFormat: Text.PlainText
                color: Globals.Palette.text
                // A word wider than a narrow card makes the title smaller rather than run out.
                font.pixelSize: root.longestTitleWord > width && width > 0
                                ? Math.max(11, Math.floor(15 * width / root.longestTitleWord)) : 15
                font.weight: 600
                verticalAlignment: Text.AlignVCenter
                // Between words only: a long word is never broken in two.
                wrapMode: Text.WordWrap
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
            // Beside the title while the whole title fits there; else the badge below shows.
            CardBadge {
                id: badge
                objectName: "badge"
                x: header.width - width
                y: (header.height - height) / 2
                width: implicitWidth
                height: implicitHeight
                text: root.badgeText
                visible: root.badgeText !== "" && root.badgeBesideTitle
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
            color: Globals.Palette.textSecondary
            font.pixelSize: Globals.Sizes.fontBody
            wrapMode: Text.Wrap
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
        ColumnLayout {
            id: extra
            Layout.fillWidth: true
            spacing: Globals.Sizes.spacingMedium
            visible: children.length > 0
        }
        Item { Layout.fillHeight: true }
        Text {
            objectName: "footnote"
            Layout.fillWidth: true
            text: root.footnote
            textFormat: Text.PlainText
            color: Globals.Palette.textMuted
            // Pixel sizes are whole numbers; 11.5 px is given in points at 96 dpi.
            font.pointSize: 11.5 * 72 / 96
            wrapMode: Text.WordWrap
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
    }
    FocusMark {}
}
