// The content of the welcome card: logo, greeting, tagline, tips, hint, the usage-statistics
// opt-in and the start button. It decides and stores nothing.
import QtQuick
import Kestrelvane.Globals as Globals
import Kestrelvane.Ui

Column {
    id: root
    property string appTitle
    property string tagline
    // [{ icon, text, title }]
    property var tips: []
    property string hint
    property url logo
    property bool welcomeTelemetry: false

    signal getStarted()

    width: 600
    leftPadding: 36
    rightPadding: 36
    topPadding: 28
    bottomPadding: 28
    spacing: Globals.Sizes.spacingLarge

    Item {
        objectName: "logoCell"
        width: 528
        height: 72
        Image {
            x: 228
            width: 72
            height: 72
            sourceSize.width: 144
            sourceSize.height: 144
            source: root.logo
            Accessible.role: Accessible.Graphic
        }
    }
    Text {
        objectName: "greeting"
        width: 528
        text: Globals.Translator.translateTextArg("欢迎使用 {0}", root.appTitle, Globals.Translator.revision)
        textFormat: Text.PlainText
        font.pixelSize: Globals.Sizes.fontDisplay
        font.weight: 700
        color: Globals.Palette.text
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.Wrap
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
    Text {
        objectName: "tagline"
        width: 528
        text: root.tagline
        textFormat: Text.PlainText
        font.pixelSize: Globals.Sizes.fontSubtitle
        color: Globals.Palette.textSecondary
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.Wrap
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
    Repeater {
        model: root.tips
        WelcomeTipRow {
            required property var modelData
            width: 528
            height: implicitHeight
            icon: modelData.icon
            title: modelData.title
            text: modelData.text
        }
    }
    Loader {
        id: hintSlot
        objectName: "hint"
        active: root.hint !== ""
        visible: active
        width: 528
        sourceComponent: WelcomeHint { width: 528 }
        Binding { target: hintSlot.item; property: "text"; value: root.hint }
    }
    CheckRow {
        id: optIn
        objectName: "welcomeTelemetry"
        width: 528
        text: Globals.Translator.translateText("共享匿名使用统计（不含文件名、路径和卷标），帮助我们改进", Globals.Translator.revision)
        checked: root.welcomeTelemetry
        onToggled: root.welcomeTelemetry = checked
        Binding on checked { value: root.welcomeTelemetry }
    }
    Item {
        objectName: "buttonRow"
        width: 528
        height: 32
        PushButton {
            objectName: "start"
            x: Math.max(0, (528 - width) / 2)
            width: Math.min(528, Math.max(200, labelWidth + 32))
            primary: true
            text: Globals.Translator.translateText("开始使用", Globals.Translator.revision)
            onClicked: root.getStarted()
        }
    }
}
