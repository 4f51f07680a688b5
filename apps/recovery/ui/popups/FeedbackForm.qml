// The content of the feedback card: the kind, the contact address and the description, bound both
// ways to the Feedback global; under them the attach-log row, the error notice or the notice line;
// the footer with the sending text, the send button and cancel/done. The form keeps no state.
import QtQuick
import QtQuick.Controls
import Kestrelvane.Globals as Globals
import Kestrelvane.Ui
import "../dialogs/DialogGeometry.js" as DialogGeometry

Column {
    id: root
    readonly property var feedback: Globals.Feedback
    readonly property bool noticeShown: feedback.sendResult !== ""
    readonly property bool inputsEnabled: !feedback.sending && !noticeShown

    width: Globals.Sizes.popupWidth

    Column {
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
                source: '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24" fill="none" stroke="#000" stroke-width="1.7" stroke-linecap="round" stroke-linejoin="round"><circle cx="12" cy="9" r="3.5"/><path d="M5 20c1.5-3.5 4-5 7-5s5.5 1.5 7 5"/></svg>'
                Accessible.role: Accessible.Graphic
            }
            Text {
                id: title
                objectName: "title"
                x: 38
                y: (parent.height - height) / 2
                width: 512 - 38
                text: Globals.Translator.translateText("反馈与建议", Globals.Translator.revision)
                textFormat: Text.PlainText
                font.pixelSize: Globals.Sizes.fontTitle
                font.weight: 600
                color: Globals.Palette.text
                wrapMode: Text.Wrap
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
        }
        // Two rows of label and field; the label column as wide as the wider label.
        Item {
            id: fields
            objectName: "fields"
            readonly property real labelWidth: Math.max(kindLabel.implicitWidth, emailLabel.implicitWidth)
            width: Globals.Sizes.popupContentWidth
            height: kindRow.height + 10 + emailRow.height

            Item {
                id: kindRow
                width: Globals.Sizes.popupContentWidth
                height: Math.max(32, kindLabel.implicitHeight, kind.implicitHeight)
                Text {
                    id: kindLabel
                    height: parent.height
                    text: Globals.Translator.translateText("类型", Globals.Translator.revision)
                    textFormat: Text.PlainText
                    font.pixelSize: Globals.Sizes.fontBody
                    color: Globals.Palette.text
                    verticalAlignment: Text.AlignVCenter
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }
                ChoiceBox {
                    id: kind
                    objectName: "kind"
                    x: fields.labelWidth + 10
                    width: 512 - x
                    height: parent.height
                    enabled: root.inputsEnabled
                    model: root.feedback.feedbackTypes
                    currentIndex: root.feedback.feedbackKind
                    onActivated: index => root.feedback.feedbackKind = index
                    Binding on currentIndex { value: root.feedback.feedbackKind }
                    Accessible.name: kindLabel.text
                }
            }
            Item {
                id: emailRow
                y: kindRow.height + 10
                width: Globals.Sizes.popupContentWidth
                height: Math.max(32, emailLabel.implicitHeight, email.implicitHeight)
                Text {
                    id: emailLabel
                    height: parent.height
                    text: Globals.Translator.translateText("联系邮箱", Globals.Translator.revision)
                    textFormat: Text.PlainText
                    font.pixelSize: Globals.Sizes.fontBody
                    color: Globals.Palette.text
                    verticalAlignment: Text.AlignVCenter
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }
                TextField {
                    id: email
                    objectName: "email"
                    x: fields.labelWidth + 10
                    width: 512 - x
                    height: parent.height
                    enabled: root.inputsEnabled
                    placeholderText: Globals.Translator.translateText("选填，方便我们回复你", Globals.Translator.revision)
                    text: root.feedback.contactEmail
                    onTextEdited: root.feedback.contactEmail = text
                    Binding on text { value: root.feedback.contactEmail }
                    Accessible.name: emailLabel.text
                    Accessible.description: placeholderText
                    // The toolkit's frame barely changes with the keys: the program's ring shows them.
                    FocusMark {}
                }
            }
        }
        ScrollView {
            objectName: "descriptionBox"
            width: Globals.Sizes.popupContentWidth
            height: 130
            enabled: root.inputsEnabled
            background: Rectangle {
                color: Globals.Palette.white
                radius: Globals.Sizes.radiusSmall
                border.width: Globals.Sizes.hairline
                border.color: description.activeFocus ? Globals.Palette.accent : Globals.Palette.controlBorder
            }
            TextArea {
                id: description
                objectName: "description"
                wrapMode: TextEdit.Wrap
                textFormat: TextEdit.PlainText
                placeholderText: Globals.Translator.translateText("请描述遇到的问题或建议…", Globals.Translator.revision)
                text: root.feedback.feedbackText
                onTextChanged: if (text !== root.feedback.feedbackText) root.feedback.feedbackText = text
                Binding on text { value: root.feedback.feedbackText }
                Accessible.name: placeholderText
                // Tab and Shift+Tab move along the window's chain instead of typing a tab.
                Keys.onTabPressed: event => {
                    event.accepted = true
                    description.nextItemInFocusChain(true).forceActiveFocus(Qt.TabFocusReason)
                }
                Keys.onBacktabPressed: event => {
                    event.accepted = true
                    description.nextItemInFocusChain(false).forceActiveFocus(Qt.BacktabFocusReason)
                }
            }
        }
        Loader {
            objectName: "attachRow"
            active: !root.noticeShown
            visible: active
            width: Globals.Sizes.popupContentWidth
            sourceComponent: CheckRow {
                width: Globals.Sizes.popupContentWidth
                text: Globals.Translator.translateText("附上诊断日志（不含文件内容和密码）", Globals.Translator.revision)
                checked: Globals.Feedback.attachLog
                onToggled: Globals.Feedback.attachLog = checked
                Binding on checked { value: Globals.Feedback.attachLog }
            }
        }
        Loader {
            objectName: "errorNotice"
            active: root.feedback.sendError !== ""
            visible: active
            width: Globals.Sizes.popupContentWidth
            sourceComponent: FeedbackErrorNotice {
                width: Globals.Sizes.popupContentWidth
                text: Globals.Feedback.sendError
                buttonText: Globals.Translator.translateText("复制反馈邮箱", Globals.Translator.revision)
                onCopyClicked: Globals.Feedback.copyFeedbackAddress()
            }
        }
        Loader {
            objectName: "noticeLine"
            active: root.noticeShown
            visible: active
            width: Globals.Sizes.popupContentWidth
            sourceComponent: Text {
                width: Globals.Sizes.popupContentWidth
                text: Globals.Feedback.sendResult
                textFormat: Text.PlainText
                font.pixelSize: Globals.Sizes.fontBody
                color: Globals.Palette.success
                wrapMode: Text.Wrap
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
        }
    }
    Item {
        objectName: "footer"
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
        // Cells: the sending text (no stretch), the spacer, send, cancel/done.
        readonly property var widths: {
            let cells = []
            if (root.feedback.sending) cells.push({ minimum: sendingText.implicitWidth, preferred: sendingText.implicitWidth, fixed: true })
            cells.push({ minimum: 0, preferred: 0 })
            if (!root.noticeShown) cells.push({ minimum: send.cellMinimum, preferred: send.cellPreferred })
            cells.push({ minimum: close.cellMinimum, preferred: close.cellPreferred })
            return DialogGeometry.footerWidths(cells, 512, 8)
        }
        readonly property var starts: {
            let out = [], at = 24
            for (let w of widths) {
                out.push(at)
                at += w + 8
            }
            return out
        }
        Text {
            id: sendingText
            objectName: "sending"
            visible: root.feedback.sending
            x: 24
            y: 20
            height: 32
            text: Globals.Translator.translateText("正在发送…", Globals.Translator.revision)
            textFormat: Text.PlainText
            font.pixelSize: Globals.Sizes.fontBody
            color: Globals.Palette.textSecondary
            verticalAlignment: Text.AlignVCenter
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
        PushButton {
            id: send
            objectName: "send"
            readonly property int cell: root.feedback.sending ? 2 : 1
            visible: !root.noticeShown
            x: parent.starts[cell] ?? 0
            y: 20
            width: parent.widths[cell] ?? 0
            primary: true
            enabled: !root.feedback.sending && root.feedback.feedbackText !== ""
            text: Globals.Translator.translateText("发送反馈", Globals.Translator.revision)
            onClicked: root.feedback.sendFeedback()
        }
        PushButton {
            id: close
            objectName: "close"
            readonly property int cell: parent.widths.length - 1
            x: parent.starts[cell]
            y: 20
            width: parent.widths[cell]
            primary: root.noticeShown
            enabled: !root.feedback.sending
            text: root.noticeShown ? Globals.Translator.translateText("完成", Globals.Translator.revision) : Globals.Translator.translateText("取消", Globals.Translator.revision)
            onClicked: root.feedback.closeFeedback()
        }
    }
}
