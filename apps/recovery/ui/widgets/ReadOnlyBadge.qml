// The green pill of the header promising that the rescued disk is never written.
import QtQuick
import Kestrelvane.Globals as Globals
import QtQuick.Layouts
import Kestrelvane.Globals
import Kestrelvane.Ui

Rectangle {
    id: root
    readonly property real naturalWidth: 44 + label.implicitWidth

    implicitWidth: naturalWidth
    implicitHeight: 26
    height: 26
    Layout.preferredWidth: naturalWidth
    Layout.maximumWidth: naturalWidth
    Layout.minimumWidth: Math.min(naturalWidth, 140)
    radius: 13
    color: Globals.Palette.successPanel
    border.width: Globals.Sizes.hairline
    border.color: Globals.Palette.successBorder

    Icon {
        objectName: "lock"
        x: 12
        y: 6
        size: 14
        color: Globals.Palette.success
        source: '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24" fill="none" stroke="#000" stroke-width="1.7" stroke-linecap="round" stroke-linejoin="round"><rect x="5" y="11" width="14" height="10" rx="2"/><path d="M8 11V8a4 4 0 018 0v3"/></svg>'
    }
    Text {
        id: label
        objectName: "badgeLabel"
        x: 32
        width: Math.max(0, root.width - 44)
        height: 26
        text: Translator.translateText("只读 — 绝不修改您的磁盘", Translator.revision)
        textFormat: Text.PlainText
        color: Globals.Palette.success
        font.pixelSize: Globals.Sizes.fontSmall
        verticalAlignment: Text.AlignVCenter
        elide: Text.ElideRight
        Accessible.name: text
    }
    // A promise cut short shows whole when the pointer rests on it.
    TooltipArea {
        objectName: "badgeTooltip"
        anchors.fill: parent
        tooltip: label.text
        tooltipEnabled: label.truncated
    }
}
