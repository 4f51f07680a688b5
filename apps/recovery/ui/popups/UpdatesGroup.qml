// The "更新" group: the automatic update check and the beta programme.
import QtQuick
import Kestrelvane.Globals as Globals
import Kestrelvane.Ui

SettingsGroup {
    id: root
    required property var page

    title: Texts.tr("更新")

    SettingsSwitch {
        page: root.page
        settingId: "check-updates"
        stateName: "checkUpdatesEnabled"
        title: Texts.tr("自动检查更新")
        description: Texts.tr("每天打开 App 时检查一次。")
    }
    SettingsSwitch {
        page: root.page
        settingId: "beta"
        stateName: "betaEnabled"
        title: Texts.tr("参加公测")
        description: Texts.tr("提前用上新功能，可能不够稳定。")
    }
}
