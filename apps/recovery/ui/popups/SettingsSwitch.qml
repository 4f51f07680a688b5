// One switch row of the settings page: writes its page's bool first, then tells the page.
import QtQuick
import Kestrelvane.Ui

SettingsSwitchRow {
    property string settingId
    property var page
    property string stateName

    objectName: settingId
    checked: page[stateName]
    onToggled: on => {
        page[stateName] = on
        page.settingToggled(settingId, on)
    }
}
