// What the disk page shows before a disk is chosen: the disk artwork and two centred lines,
// stacked 10 px apart and centred in the cell the page gives it; a line longer than the page
// wraps rather than running past its edges.
import QtQuick
import Kestrelvane.Globals as Globals
import Kestrelvane.Ui

Item {
    id: root

    // The stack's own height: picture, title and body with 10 px between them.
    readonly property real stackHeight: 72 + title.implicitHeight + body.implicitHeight + 20

    implicitHeight: stackHeight
    implicitWidth: Math.max(72, title.implicitWidth, body.implicitWidth)

    Item {
        objectName: "stack"
        y: Math.max(0, (root.height - root.stackHeight) / 2)
        width: root.width
        height: root.stackHeight

        Image {
            objectName: "picture"
            x: Math.max(root.width - 72, 0) / 2
            y: 0
            width: 72
            height: 72
            source: "../../assets/disk_artwork.svg"
            sourceSize.width: 144
            sourceSize.height: 144
            smooth: true
            Accessible.ignored: true
        }
        Text {
            id: title
            objectName: "title"
            y: 82
            width: root.width
            text: Globals.Translator.translateText("插入要找回文件的 U 盘、SD 卡或移动硬盘",
                                                   Globals.Translator.revision)
            textFormat: Text.PlainText
            font.pixelSize: Globals.Sizes.fontTitle
            font.weight: 600
            color: Globals.Palette.text
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            Accessible.name: text
        }
        Text {
            id: body
            objectName: "body"
            y: 82 + title.implicitHeight + 10
            width: root.width
            text: Globals.Translator.translateText(
                      "它会出现在左边。也可以用“添加磁盘镜像”打开一个镜像文件。全程只读，不会写入磁盘。",
                      Globals.Translator.revision)
            textFormat: Text.PlainText
            font.pixelSize: Globals.Sizes.fontLarge
            color: Globals.Palette.textSecondary
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            Accessible.name: text
        }
    }
}
