// The header band: where the recovery stands in its three steps, and the read-only badge.
import QtQuick
import QtQuick.Layouts
import Kestrelvane.Globals as Globals
import Kestrelvane.Ui

Item {
    id: root
    readonly property var contract: Globals.MainWindow

    // The room for the steps and the badge: the margins and the gap between them off.
    readonly property real room: width - 36 - 12
    readonly property bool badgeWhole: steps.preferredWidth + badge.naturalWidth <= room
    readonly property real badgeWidth: Math.max(0, Math.min(badgeWhole ? badge.naturalWidth : badge.shortWidth, room))
    readonly property real stepsWidth: Math.max(0, Math.min(steps.preferredWidth, room - badgeWidth))

    implicitHeight: 44

    // Rounded at the top-left corner only: the other corners are covered square.
    Rectangle {
        anchors.fill: parent
        radius: 8
        color: "#F3F5F7"
    }
    Rectangle {
        x: 8
        width: Math.max(0, parent.width - 8)
        height: parent.height
        color: "#F3F5F7"
    }
    Rectangle {
        y: 8
        width: 8
        height: Math.max(0, parent.height - 8)
        color: "#F3F5F7"
    }

    RowLayout {
        anchors.fill: parent
        anchors.leftMargin: 18
        anchors.rightMargin: 18
        spacing: 0

        // The steps keep their one-line names while they can: the badge says the whole
        // promise when it fits beside them, else its short form; the steps take the rest.
        StepIndicator {
            id: steps
            objectName: "steps"
            Layout.fillHeight: true
            Layout.minimumWidth: root.stepsWidth
            Layout.preferredWidth: root.stepsWidth
            Layout.maximumWidth: root.stepsWidth
            steps: [Globals.Translator.translateText("选择磁盘", Globals.Translator.revision),
                    Globals.Translator.translateText("扫描", Globals.Translator.revision),
                    Globals.Translator.translateText("浏览并恢复", Globals.Translator.revision)]
            currentStep: root.contract.page
        }
        Item {
            Layout.fillWidth: true
            Layout.minimumWidth: 12
        }
        ReadOnlyBadge {
            id: badge
            objectName: "readOnlyBadge"
            shortForm: !root.badgeWhole
            Layout.alignment: Qt.AlignVCenter
            Layout.minimumWidth: root.badgeWidth
            Layout.preferredWidth: root.badgeWidth
            Layout.maximumWidth: root.badgeWidth
        }
    }
    Rectangle {
        y: 43
        width: parent.width
        height: 1
        color: "#14000000"
    }
}
