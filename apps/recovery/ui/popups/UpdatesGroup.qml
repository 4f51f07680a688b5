// The "更新" group: the automatic update check and the beta programme.
import QtQuick
import Kestrelvane.Globals as Globals
import Kestrelvane.Ui

SettingsGroup {
    id: root
    required property var page

    title: Globals.Translator.translateText("更新", Globals.Translator.revision)

    SettingsSwitch {
        page: root.page
        settingId: "check-updates"
        stateName: "checkUpdatesEnabled"
        title: Globals.Translator.translateText("自动检查更新", Globals.Translator.revision)
        description: Globals.Translator.translateText("每天打开 App 时检查一次。", Globals.Translator.revision)
    }
    SettingsSwitch {
        page: root.page
        settingId: "beta"
        stateName: "betaEnabled"
        title: Globals.Translator.translateText("参加公测", Globals.Translator.revision)
        description: Globals.Translator.translateText("提前用上新功能，可能不够稳定。", Globals.Translator.revision)
    }
}
