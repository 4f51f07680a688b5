// Copies a failing disk into an image file pass by pass: the disk and how far the copy got, and
// the actions use the image, pause, start or continue the next pass, and close. Closing only hides
// the dialog; a running pass goes on.
import QtQuick
import Kestrelvane.Globals as Globals
import Kestrelvane.Ui

DialogFrame {
    id: root
    readonly property var contract: Globals.MainWindow

    function close() { root.contract.imagingOpen = false }

    title: Globals.Translator.translateText("镜像", Globals.Translator.revision)
    iconColor: Globals.Palette.iconImaging
    iconSource: '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24" fill="none" stroke="#000" stroke-width="1.7" stroke-linecap="round" stroke-linejoin="round"><rect x="3" y="8" width="18" height="9" rx="2"/><path d="M7 12.5h.01M11 12.5h6"/></svg>'
    // Starting copies the whole disk for a long time: the dialog opens on closing it.
    safeChoice: closeButton
    onEscapePressed: close()
    // Return is taken and does nothing.

    DialogMessage {
        objectName: "description"
        text: Globals.Translator.translateText("把有隐患的盘完整复制成镜像文件，之后只读镜像，原盘不再受磨损。先快速复制好读的区域，再精细复制读不出的部分；随时可以暂停，下次接着做。", Globals.Translator.revision)
    }
    Column {
        objectName: "diskArea"
        width: parent.width
        spacing: Globals.Sizes.spacingSmall

        Item {
            objectName: "diskRow"
            width: parent.width
            height: Math.max(22, diskName.implicitHeight, status.implicitHeight)

            Image {
                objectName: "diskPicture"
                y: (parent.height - 22) / 2
                width: 22
                height: 22
                sourceSize.width: 44
                sourceSize.height: 44
                source: "../assets/imaging-disk.svg"
                Accessible.ignored: true
            }
            Text {
                id: diskName
                objectName: "diskName"
                x: 32
                y: (parent.height - height) / 2
                text: root.contract.imagingDisk
                textFormat: Text.PlainText
                font.pixelSize: Globals.Sizes.fontLarge
                font.weight: 600
                color: Globals.Palette.text
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
            Text {
                id: status
                objectName: "status"
                x: diskName.x + diskName.width + 10
                y: (parent.height - height) / 2
                width: Math.max(0, parent.width - x)
                text: root.contract.imagingStatus
                textFormat: Text.PlainText
                font.pixelSize: Globals.Sizes.fontBody
                color: Globals.Palette.textSecondary
                // The unreadable amount is what the dialog is for: the line wraps, never cut.
                wrapMode: Text.Wrap
                // Read where it stands; the pass's progress is heard from its bar.
                Accessible.role: Accessible.StaticText
                Accessible.name: text

                DiskWaitVoice {
                    objectName: "diskWaitVoice"
                    line: root.contract.imagingRunningText
                }
            }
        }
        Loader {
            objectName: "progressBar"
            active: root.contract.imagingHasImage
            visible: active
            width: parent.width
            sourceComponent: ProgressBar {
                width: parent ? parent.width : 0
                label: Globals.Translator.translateText("镜像", Globals.Translator.revision)
                progress: Globals.MainWindow.imagingProgress
                // A pass of hours: heard every few seconds, not at every step.
                pace: 5000
            }
        }
    }
    Loader {
        objectName: "runningLine"
        active: root.contract.imagingRunningText !== ""
        visible: active
        width: parent.width
        sourceComponent: Text {
            text: Globals.MainWindow.imagingRunningText
            textFormat: Text.PlainText
            font.pixelSize: Globals.Sizes.fontBody
            color: Globals.Palette.accent
            elide: Text.ElideRight
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
    }

    footer: [
        DialogButton {
            objectName: "useImage"
            text: Globals.Translator.translateText("改用镜像", Globals.Translator.revision)
            enabled: root.contract.imagingCanUse
            onClicked: root.contract.useImage()
        },
        DialogSpace {},
        DialogButton {
            objectName: "pause"
            visible: root.contract.imagingRunning
            text: Globals.Translator.translateText("暂停", Globals.Translator.revision)
            onClicked: root.contract.pauseImaging()
        },
        DialogButton {
            objectName: "start"
            visible: !root.contract.imagingRunning && root.contract.imagingAction !== ""
            look: "primary"
            text: root.contract.imagingAction
            enabled: root.contract.imagingCanStart
            onClicked: root.contract.startImaging()
        },
        DialogButton {
            id: closeButton
            objectName: "close"
            text: Globals.Translator.translateText("关闭", Globals.Translator.revision)
            onClicked: root.close()
        }
    ]
}
