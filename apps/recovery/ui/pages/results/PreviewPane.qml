// The preview box when there is nothing to show: a magnifying glass, a title and a hint.
import QtQuick
import Kestrelvane.Globals as Globals
import Kestrelvane.Ui

Item {
    id: root

    readonly property bool named: Globals.MainWindow.previewName !== ""
    // The entry's picture or text is still being read: no verdict on it yet.
    readonly property bool loading: Globals.MainWindow.previewLoading

    Column {
        objectName: "emptyPreview"
        width: root.width
        y: Math.max(0, (root.height - height) / 2)
        spacing: Globals.Sizes.spacingMedium

        Icon {
            x: Math.max(0, root.width - 44) / 2
            size: 44
            color: Globals.Palette.placeholderIcon
            source: '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24" fill="none" stroke="#000" stroke-width="1.7" stroke-linecap="round" stroke-linejoin="round"><circle cx="11" cy="11" r="6"/><path d="M20 20l-4.5-4.5"/></svg>'
        }
        Text {
            objectName: "emptyTitle"
            width: root.width
            text: Globals.MainWindow.previewWait !== "" ? Globals.MainWindow.previewWait
                  : root.loading ? ""
                  : root.named
                  ? Globals.Translator.translateText("这种文件不能在这里预览", Globals.Translator.revision)
                  : Globals.Translator.translateText("选择文件以预览", Globals.Translator.revision)
            textFormat: Text.PlainText
            font.pixelSize: Globals.Sizes.fontSubtitle
            font.weight: Font.DemiBold
            color: Globals.Palette.text
            horizontalAlignment: Text.AlignHCenter
            // A long translation wraps inside the narrow pane rather than running past it.
            wrapMode: Text.Wrap
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
        Text {
            objectName: "emptyHint"
            width: root.width
            text: root.named && !root.loading
                  ? Globals.Translator.translateText("点“打开”用其他程序查看。", Globals.Translator.revision)
                  : ""
            textFormat: Text.PlainText
            font.pixelSize: Globals.Sizes.fontSmall
            color: Globals.Palette.textSecondary
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
    }
}
