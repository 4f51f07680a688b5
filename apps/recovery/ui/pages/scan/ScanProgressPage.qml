// The page shown while a scan runs: the progress card, the partitions found so far during a
// partition search, and the note that the disk stays read-only. It shows what the application
// writes; its only action is stopping the scan.
import QtQuick
import QtQuick.Layouts
import Kestrelvane.Globals as Globals
import Kestrelvane.Ui

Item {
    id: root

    readonly property var contract: Globals.MainWindow

    ColumnLayout {
        objectName: "pageColumn"
        x: 18
        y: 16
        width: Math.max(0, root.width - 36)
        height: Math.max(0, root.height - 32)
        spacing: 14

        ScanProgressCard {
            objectName: "progressCard"
            Layout.fillWidth: true
            Layout.preferredHeight: implicitHeight
            Layout.minimumHeight: implicitHeight
            Layout.maximumHeight: implicitHeight
        }
        Loader {
            id: finder
            objectName: "partitionFinder"
            active: root.contract.foundPartitions.count > 0
            visible: active
            Layout.fillWidth: true
            // Its whole height when there is room; short of room its list scrolls.
            Layout.fillHeight: true
            Layout.preferredHeight: item ? (item as PartitionFinder).contentHeight : 0
            Layout.maximumHeight: item ? (item as PartitionFinder).contentHeight : 0
            Layout.minimumHeight: item ? (item as PartitionFinder).minimumHeight : 0
            sourceComponent: PartitionFinder {}
        }
        RowLayout {
            objectName: "hintRow"
            Layout.fillWidth: true
            Layout.fillHeight: false
            spacing: 10

            Icon {
                objectName: "lockIcon"
                Layout.alignment: Qt.AlignVCenter
                Layout.preferredWidth: 15
                Layout.preferredHeight: 15
                size: 15
                color: "#5F5F5F"
                source: '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24" fill="none" stroke="#000" stroke-width="1.7" stroke-linecap="round" stroke-linejoin="round"><rect x="5" y="11" width="14" height="10" rx="2"/><path d="M8 11V8a4 4 0 018 0v3"/></svg>'
            }
            Text {
                objectName: "hint"
                Layout.fillWidth: true
                text: Globals.Translator.translateText(
                          "扫描期间这块盘由数据恢复只读独占，结果写在“结果放在”的文件夹里。随时可以停止，已找到的文件会保留。",
                          Globals.Translator.revision)
                textFormat: Text.PlainText
                font.pixelSize: 13
                color: "#5F5F5F"
                wrapMode: Text.WordWrap
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
        }
        Item {
            objectName: "filler"
            Layout.fillHeight: true
            Layout.preferredHeight: 0
        }
    }
}
