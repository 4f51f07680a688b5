// The settings window: the settings page in the popup frame, its switches linked both ways to the
// main window, a row's action closing the window before the application hears of it.
import QtQuick
import Kestrelvane.Globals as Globals
import Kestrelvane.Ui

PopupFrame {
    id: root
    readonly property var contract: Globals.MainWindow
    readonly property alias page: page

    function close() { root.contract.settingsOpen = false }

    title: Globals.Translator.translateText("设置", Globals.Translator.revision)
    cardWidth: 560
    // Capped 16 inside the window, so the title and the close button stay in view.
    maxCardHeight: height - 32
    onEscapePressed: close()
    onReturnPressed: close()

    SettingsPage {
        id: page
        objectName: "settingsPage"
        height: root.card.height
        appTitle: Globals.Translator.translateText("Kestrelvane 数据恢复", Globals.Translator.revision)
        forgetResult: root.contract.forgetResult
        forgetRunning: root.contract.forgetRunning
        errorText: root.contract.errorText
        onCheckUpdatesEnabledChanged: root.contract.checkUpdates = checkUpdatesEnabled
        onBetaEnabledChanged: root.contract.beta = betaEnabled
        onTelemetryEnabledChanged: root.contract.telemetry = telemetryEnabled
        onCloseRequested: root.close()
        onSettingToggled: (id, on) => root.contract.settingToggled(id, on)
        onSettingAction: id => {
            root.close()
            root.contract.settingAction(id)
        }
    }
    // Both ways: the main window's value wins when the window is made and whenever the
    // application puts a switch back; a flip writes straight through.
    Binding { target: page; property: "checkUpdatesEnabled"; value: root.contract.checkUpdates }
    Binding { target: page; property: "betaEnabled"; value: root.contract.beta }
    Binding { target: page; property: "telemetryEnabled"; value: root.contract.telemetry }
}
