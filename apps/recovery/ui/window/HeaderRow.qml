// The header band: where the recovery stands in its three steps, and the read-only badge.
import QtQuick
import QtQuick.Layouts
import Kestrelvane.Globals as Globals
import Kestrelvane.Ui

Item {
    id: root
    readonly property var contract: Globals.MainWindow

    implicitHeight: 44

    // Rounded at the top-left corner only: the other corners are covered square.
    Rectangle {
        anchors.fill: parent
        radius: Globals.Sizes.radiusMedium
        color: Globals.Palette.headerBg
    }
    Rectangle {
        x: 8
        width: Math.max(0, parent.width - 8)
        height: parent.height
        color: Globals.Palette.headerBg
    }
    Rectangle {
        y: 8
        width: 8
        height: Math.max(0, parent.height - 8)
        color: Globals.Palette.headerBg
    }

    RowLayout {
        anchors.fill: parent
        anchors.leftMargin: 18
        anchors.rightMargin: 18
        spacing: 0

        // Each cell may shrink (a layout holds a cell without fillWidth at its preferred
        // width); neither grows past its own. The badge gives way first, down to 140, so the
        // step names stay whole at the smallest window; past that the steps shrink too.
        StepIndicator {
            objectName: "steps"
            Layout.fillHeight: true
            Layout.fillWidth: true
            Layout.preferredWidth: preferredWidth
            Layout.maximumWidth: preferredWidth
            Layout.minimumWidth: Math.max(0, Math.min(preferredWidth, root.width - 36 - 12 - 140))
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
            objectName: "readOnlyBadge"
            Layout.fillWidth: true
            Layout.alignment: Qt.AlignVCenter
        }
    }
    Rectangle {
        y: 43
        width: parent.width
        height: Globals.Sizes.hairline
        color: Globals.Palette.divider
    }
}
