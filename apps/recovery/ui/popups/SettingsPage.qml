// The content of the settings card: the header, the four groups, the version line and the footer
// with the close button. It keeps no state: the switches and the result text come in through its
// properties, the language choice lives in the Translator global. Given less height than the
// content needs, the column scrolls above the footer, which stays in view.
import QtQuick
import QtQuick.Controls
import Kestrelvane.Globals as Globals
import Kestrelvane.Ui
import "../dialogs/DialogGeometry.js" as DialogGeometry

Item {
    id: root
    property bool checkUpdatesEnabled: false
    property bool betaEnabled: false
    property bool telemetryEnabled: false
    property string forgetResult
    property bool forgetRunning: false
    property string appTitle
    // A setting that could not be stored, said here: the window's own notice lies under this one.
    property string errorText

    signal settingToggled(string id, bool on)
    signal settingAction(string id)
    signal closeRequested()

    width: Globals.Sizes.popupWidth
    implicitHeight: content.implicitHeight + 72

    Flickable {
        id: scroller
        objectName: "scroller"
        width: Globals.Sizes.popupWidth
        height: Math.max(0, root.height - 72)
        contentWidth: 560
        contentHeight: content.implicitHeight
        boundsBehavior: Flickable.StopAtBounds
        clip: true
        ScrollBar.vertical: ScrollBar {
            policy: scroller.contentHeight > scroller.height ? ScrollBar.AlwaysOn : ScrollBar.AlwaysOff
        }

    Column {
        id: content
        objectName: "content"
        x: 24
        width: Globals.Sizes.popupContentWidth
        topPadding: 24
        bottomPadding: 20
        spacing: Globals.Sizes.spacingRegular

        Item {
            objectName: "header"
            width: Globals.Sizes.popupContentWidth
            height: Math.max(26, title.height)
            Icon {
                y: (parent.height - 26) / 2
                size: 26
                color: Globals.Palette.accent
                source: '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24" fill="none" stroke="#000" stroke-width="1.7" stroke-linecap="round" stroke-linejoin="round"><circle cx="12" cy="12" r="3"/><path d="M19.4 15a1.7 1.7 0 00.3 1.8l.1.1a2 2 0 11-2.8 2.8l-.1-.1a1.7 1.7 0 00-1.8-.3 1.7 1.7 0 00-1 1.5V21a2 2 0 11-4 0v-.1a1.7 1.7 0 00-1.1-1.5 1.7 1.7 0 00-1.8.3l-.1.1a2 2 0 11-2.8-2.8l.1-.1a1.7 1.7 0 00.3-1.8 1.7 1.7 0 00-1.5-1H3a2 2 0 110-4h.1a1.7 1.7 0 001.5-1.1 1.7 1.7 0 00-.3-1.8l-.1-.1a2 2 0 112.8-2.8l.1.1a1.7 1.7 0 001.8.3H9a1.7 1.7 0 001-1.5V3a2 2 0 114 0v.1a1.7 1.7 0 001 1.5 1.7 1.7 0 001.8-.3l.1-.1a2 2 0 112.8 2.8l-.1.1a1.7 1.7 0 00-.3 1.8V9a1.7 1.7 0 001.5 1H21a2 2 0 110 4h-.1a1.7 1.7 0 00-1.5 1z"/></svg>'
                Accessible.role: Accessible.Graphic
            }
            Text {
                id: title
                objectName: "title"
                x: 38
                y: (parent.height - height) / 2
                width: 512 - 38
                text: Globals.Translator.translateText("设置", Globals.Translator.revision)
                textFormat: Text.PlainText
                font.pixelSize: Globals.Sizes.fontTitle
                font.weight: 600
                color: Globals.Palette.text
                wrapMode: Text.Wrap
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
        }
        SettingsGroup {
            objectName: "generalGroup"
            title: Globals.Translator.translateText("通用", Globals.Translator.revision)
            LanguageRow {
                objectName: "language"
            }
        }
        UpdatesGroup {
            objectName: "updatesGroup"
            page: root
        }
        PrivacyGroup {
            objectName: "privacyGroup"
            page: root
        }
        HelpGroup {
            objectName: "helpGroup"
            page: root
        }
        Text {
            objectName: "version"
            width: Globals.Sizes.popupContentWidth
            text: Globals.Translator.translateArgs("{0} · 版本 {1}", root.appTitle,
                                                   Globals.AppInfo.appVersion,
                                                   Globals.Translator.revision)
            textFormat: Text.PlainText
            font.pixelSize: Globals.Sizes.fontSmall
            color: Globals.Palette.textMuted
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
    }
    }
    Item {
        objectName: "footer"
        y: root.height - 72
        width: Globals.Sizes.popupWidth
        height: 72
        // The band, inside the card's border and rounded with its lower corners.
        Rectangle {
            x: 1
            width: parent.width - 2
            height: parent.height - 1
            radius: Globals.Sizes.radiusFooter
            color: Globals.Palette.dialogFooter
        }
        Rectangle {
            x: 1
            width: parent.width - 2
            height: 8
            color: Globals.Palette.dialogFooter
        }
        Rectangle {
            width: parent.width
            height: Globals.Sizes.hairline
            color: Globals.Palette.divider
        }
        // The spacer and the button share the free width equally.
        readonly property var widths: DialogGeometry.footerWidths(
            [{ minimum: 0, preferred: 0 }, { minimum: close.cellMinimum, preferred: close.cellPreferred }],
            512, 8)
        Text {
            objectName: "errorText"
            x: 24
            width: parent.widths[0]
            height: parent.height
            text: root.errorText
            textFormat: Text.PlainText
            font.pixelSize: Globals.Sizes.fontBody
            color: Globals.Palette.danger
            verticalAlignment: Text.AlignVCenter
            wrapMode: Text.Wrap
            maximumLineCount: 2
            elide: Text.ElideRight
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
        PushButton {
            id: close
            objectName: "close"
            x: 24 + parent.widths[0] + 8
            y: 20
            width: parent.widths[1]
            primary: true
            text: Globals.Translator.translateText("关闭", Globals.Translator.revision)
            onClicked: root.closeRequested()
        }
    }
}
