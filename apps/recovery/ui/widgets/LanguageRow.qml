// The interface-language row of the settings window: the language list of the Translator
// global in a combo box; a pick is passed on to the application.
import QtQuick
import QtQuick.Layouts
import Kestrelvane.Globals
import Kestrelvane.Ui

Item {
    id: root
    implicitWidth: row.implicitWidth + 32
    implicitHeight: Math.max(texts.implicitHeight, combo.implicitHeight, 32) + 20

    RowLayout {
        id: row
        x: 16
        y: 10
        width: root.width - 32
        height: root.height - 20
        spacing: Sizes.spacingWide

        SettingsTextColumn {
            id: texts
            title: Translator.translateText("界面语言", Translator.revision)
            description: Translator.translateText("更改后立即生效。", Translator.revision)
        }
        Item {
            Layout.preferredWidth: 190
            Layout.minimumWidth: 190
            Layout.maximumWidth: 190
            Layout.fillHeight: true
            ChoiceBox {
                id: combo
                objectName: "combo"
                width: 190
                height: Math.max(Math.min(implicitHeight, parent.height), 32)
                y: Math.max(parent.height - height, 0) / 2
                model: Translator.languageChoices
                currentIndex: Translator.languageChoice
                onActivated: index => {
                    Translator.languageChoice = index
                    Translator.languageChosen(Translator.languageChoice)
                }
                Binding on currentIndex { value: Translator.languageChoice }
                // Named by its row, not by the language it shows.
                Accessible.name: texts.title
                // The names are translated too: a new list resets the combo box to its first
                // entry, so the choice is shown again once the list has settled.
                Connections {
                    target: Translator
                    function onLanguageChoicesChanged() {
                        // The tooling takes Qt.callLater for a plain value, not a method.
                        // qmllint disable
                        Qt.callLater(() => { combo.currentIndex = Translator.languageChoice })
                        // qmllint enable
                    }
                }
            }
        }
    }
}
