// The read test of the disk in hand and its verdict. "关闭" and Escape work during a test too, so
// a test that does not answer never holds the window; the rest waits for the test to end.
import QtQuick
import Kestrelvane.Globals as Globals
import Kestrelvane.Ui

DialogFrame {
    id: root
    readonly property var contract: Globals.MainWindow
    readonly property bool testing: root.contract.healthTesting
    // Dot and status-line colours by the verdict's kind, compared exactly.
    readonly property var kindColours: ({
        ok: { dot: Globals.Palette.success, line: Globals.Palette.success },
        warn: { dot: Globals.Palette.warningDot, line: Globals.Palette.warning },
        bad: { dot: Globals.Palette.danger, line: Globals.Palette.danger }
    })
    readonly property var colours: kindColours.hasOwnProperty(root.contract.healthState)
                                   ? kindColours[root.contract.healthState]
                                   : { dot: Globals.Palette.idleDot, line: Globals.Palette.textSecondary }

    function close() { root.contract.diskToolsOpen = false }

    title: Globals.Translator.translateText("磁盘健康", Globals.Translator.revision)
    iconColor: Globals.Palette.iconDiagnose
    iconSource: '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24" fill="none" stroke="#000" stroke-width="1.7" stroke-linecap="round" stroke-linejoin="round"><path d="M3 12h4l2-6 4 12 2-6h6"/></svg>'
    onEscapePressed: close()
    onReturnPressed: if (!root.testing) close()

    DialogMessage {
        objectName: "description"
        text: Globals.Translator.translateText("对这块盘做只读的读取测试（随机抽样 + 顺序读取）。有隐患或正在损坏的盘应先做镜像，再扫描镜像。", Globals.Translator.revision)
    }
    Item {
        objectName: "statusPanel"
        width: parent.width
        height: 4 + textColumn.height

        Rectangle {
            objectName: "statusDot"
            y: 4
            width: 10
            height: 10
            radius: Globals.Sizes.radiusControl
            color: root.colours.dot
        }
        Column {
            id: textColumn
            x: 22
            y: 4
            width: parent.width - 22
            spacing: Globals.Sizes.spacingTiny

            Item {
                width: parent.width
                height: Math.max(headline.implicitHeight, statusLine.height)

                Text {
                    id: headline
                    objectName: "headline"
                    text: root.contract.healthDisk
                    textFormat: Text.PlainText
                    font.pixelSize: Globals.Sizes.fontLarge
                    font.weight: 600
                    color: Globals.Palette.text
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }
                Text {
                    id: statusLine
                    objectName: "statusLine"
                    x: headline.width + 10
                    width: Math.max(0, parent.width - x)
                    text: root.contract.healthVerdict
                    textFormat: Text.PlainText
                    font.pixelSize: Globals.Sizes.fontBody
                    color: root.colours.line
                    wrapMode: Text.Wrap
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                    // The verdict arrives by itself: spoken as an alert, once.
                    AlertVoice {
                        objectName: "alert"
                        text: statusLine.text
                        live: statusLine.enabled
                    }
                }
            }
            Loader {
                objectName: "details"
                active: root.contract.healthReport !== ""
                visible: active
                width: parent.width
                sourceComponent: Text {
                    text: Globals.MainWindow.healthReport
                    textFormat: Text.PlainText
                    font.pixelSize: Globals.Sizes.fontSmall
                    color: Globals.Palette.textSecondary
                    wrapMode: Text.Wrap
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }
            }
        }
    }

    footer: [
        ProgressBar {
            objectName: "testProgress"
            label: root.title
            readonly property real cellMinimum: 140
            readonly property real cellPreferred: 140
            readonly property bool cellFixed: true
            visible: root.testing
            width: 140
            indeterminate: true
        },
        DialogSpace {},
        DialogButton {
            objectName: "diagnose"
            text: Globals.Translator.translateText("重新检测", Globals.Translator.revision)
            enabled: !root.testing
            onClicked: root.contract.diagnose()
        },
        DialogButton {
            objectName: "close"
            look: "primary"
            text: Globals.Translator.translateText("关闭", Globals.Translator.revision)
            onClicked: root.close()
        }
    ]
}
