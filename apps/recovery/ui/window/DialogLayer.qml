// The dialogs of the main window, above its content: each exists while its flag is true, and a
// later one covers the earlier ones. The keys go to the topmost dialog shown; when the last one
// goes, the focus goes back to the item that had it before the first one came.
import QtQuick
import QtQuick.Controls
import Kestrelvane.Globals as Globals
import Kestrelvane.Ui

Item {
    id: root
    readonly property var contract: Globals.MainWindow
    readonly property var feedback: Globals.Feedback

    function tr(source) {
        return Globals.Translator.translateText(source, Globals.Translator.revision)
    }
    function trArg(source, argument) {
        return Globals.Translator.translateTextArg(source, argument, Globals.Translator.revision)
    }
    // The dialog drawn on top, or null.
    function topmost() {
        for (let i = children.length - 1; i >= 0; --i) {
            if (children[i].item) return children[i].item
        }
        return null
    }
    // The item that had the keys before the first dialog came.
    property Item focusBefore: null
    function focusTopmost() {
        let dialog = topmost()
        if (dialog) {
            dialog.focusHolder.forceActiveFocus()
        } else if (root.focusBefore) {
            root.focusBefore.forceActiveFocus()
            root.focusBefore = null
        }
    }
    function rememberFocus() {
        let holder = root.Window.activeFocusItem
        if (topmost() === null && holder && !root.holds(holder)) root.focusBefore = holder
    }
    function holds(item) {
        for (let at = item; at; at = at.parent) if (at === root) return true
        return false
    }

    DialogSlot {
        objectName: "imagingDialog"
        active: root.contract.imagingOpen
        sourceComponent: DiskImagingDialog {}
    }
    DialogSlot {
        objectName: "healthDialog"
        active: root.contract.diskToolsOpen
        sourceComponent: DiskHealthDialog {}
    }
    DialogSlot {
        objectName: "endSessionDialog"
        active: root.contract.endSessionOpen
        sourceComponent: EndSessionDialog {}
    }
    DialogSlot {
        objectName: "releaseDiskDialog"
        active: root.contract.releaseDiskOpen
        sourceComponent: ReleaseDiskDialog {}
    }
    DialogSlot {
        objectName: "leaveResultsDialog"
        active: root.contract.leaveResultsOpen
        sourceComponent: LeaveResultsDialog {}
    }
    DialogSlot {
        objectName: "settingsDialog"
        active: root.contract.settingsOpen
        sourceComponent: PlaceholderDialog {
            title: root.tr("设置")
            message: root.contract.forgetResult
            extra: Column {
                spacing: 8
                SettingSwitch {
                    settingId: "check-updates"
                    propertyName: "checkUpdates"
                    title: root.tr("自动检查更新")
                }
                SettingSwitch {
                    settingId: "beta"
                    propertyName: "beta"
                    title: root.tr("参加公测")
                }
                SettingSwitch {
                    settingId: "telemetry"
                    propertyName: "telemetry"
                    title: root.tr("共享匿名使用统计")
                }
                Flow {
                    width: parent.width
                    spacing: 8
                    Repeater {
                        model: [{ id: "bug", text: "报告问题…" }, { id: "suggestion", text: "提出建议…" },
                                { id: "help", text: "帮助中心" }, { id: "logs", text: "日志" },
                                { id: "forget", text: "删除我的数据" }, { id: "privacy", text: "隐私政策" }]
                        PlaceholderButton {
                            required property var modelData
                            objectName: modelData.id
                            text: root.tr(modelData.text)
                            onClicked: {
                                if (modelData.id === "bug" || modelData.id === "suggestion") {
                                    root.feedback.openFeedback(modelData.id)
                                } else {
                                    // The window is gone before the application acts.
                                    root.contract.settingsOpen = false
                                    root.contract.settingAction(modelData.id)
                                }
                            }
                        }
                    }
                }
            }
            PlaceholderButton {
                objectName: "close"
                primary: true
                text: root.tr("关闭")
                onClicked: root.contract.settingsOpen = false
            }
        }
    }
    DialogSlot {
        objectName: "feedbackDialog"
        active: root.feedback.feedbackOpen
        sourceComponent: PlaceholderDialog {
            title: root.tr("反馈与建议")
            message: root.feedback.sendError !== "" ? root.feedback.sendError : root.feedback.sendResult
            extra: TextArea {
                objectName: "feedbackText"
                height: 100
                enabled: !root.feedback.sending
                wrapMode: TextEdit.Wrap
                textFormat: TextEdit.PlainText
                placeholderText: root.tr("请描述遇到的问题或建议…")
                text: root.feedback.feedbackText
                onTextChanged: if (text !== root.feedback.feedbackText) root.feedback.feedbackText = text
            }
            PlaceholderButton {
                objectName: "copyAddress"
                text: root.tr("复制反馈邮箱")
                onClicked: root.feedback.copyFeedbackAddress()
            }
            PlaceholderButton {
                objectName: "send"
                primary: true
                text: root.tr("发送反馈")
                enabled: !root.feedback.sending && root.feedback.feedbackText !== ""
                onClicked: root.feedback.sendFeedback()
            }
            PlaceholderButton {
                objectName: "cancel"
                text: root.tr("取消")
                enabled: !root.feedback.sending
                onClicked: root.feedback.closeFeedback()
            }
        }
    }
    DialogSlot {
        objectName: "welcomeDialog"
        active: root.contract.welcomeOpen
        sourceComponent: PlaceholderDialog {
            cardWidth: 600
            maxCardHeight: root.height - 32
            title: root.trArg("欢迎使用 {0}", root.tr("Kestrelvane 数据恢复"))
            extra: CheckRow {
                objectName: "welcomeTelemetry"
                text: root.tr("共享匿名使用统计（不含文件名、路径和卷标），帮助我们改进")
                onToggled: root.contract.welcomeTelemetry = checked
                Binding on checked { value: root.contract.welcomeTelemetry }
            }
            PlaceholderButton {
                objectName: "start"
                primary: true
                text: root.tr("开始使用")
                onClicked: root.contract.welcomeDone()
            }
        }
    }
    DialogSlot {
        objectName: "closeWindowDialog"
        active: root.contract.closeConfirmOpen
        sourceComponent: CloseWindowDialog {}
    }

    // A settings switch: the property changes first, then the application hears of it.
    component SettingSwitch: SettingsSwitchRow {
        property string settingId
        property string propertyName
        objectName: settingId
        width: parent.width
        checked: root.contract[propertyName]
        onToggled: on => {
            root.contract[propertyName] = on
            root.contract.settingToggled(settingId, on)
        }
    }

    // One dialog: made when its flag turns true, dropped with its state when it turns false.
    component DialogSlot: Loader {
        width: root.width
        height: root.height
        onActiveChanged: if (active) root.rememberFocus()
        onItemChanged: root.focusTopmost()
    }
}
