// The results page: a column of session panels (header, copy progress, copy report, categories)
// over the file pane and the preview pane. It shows what the application writes and raises
// the contract's callbacks; it keeps nothing of its own.
import QtQuick
import QtQuick.Layouts
import Kestrelvane.Globals as Globals
import Kestrelvane.Ui

Item {
    id: root

    readonly property var contract: Globals.MainWindow
    readonly property var paneWidths: RowShares.paneWidths(width, 320)

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        // The session panels, each only while its condition holds; the column keeps its padding.
        ColumnLayout {
            objectName: "topColumn"
            Layout.fillWidth: true
            Layout.fillHeight: false
            Layout.leftMargin: 18
            Layout.rightMargin: 18
            Layout.topMargin: 16
            Layout.bottomMargin: 12
            spacing: 12

            PanelSlot {
                objectName: "resultHeader"
                active: root.contract.resultTitle !== ""
                sourceComponent: ResultHeader {}
            }
            PanelSlot {
                objectName: "copyProgressPanel"
                active: root.contract.copying
                sourceComponent: CopyProgressPanel {}
            }
            PanelSlot {
                objectName: "copyReportPanel"
                active: root.contract.copyResult !== "" && !root.contract.copying
                sourceComponent: CopyReportPanel {}
            }
            // The category bar's slot: the file kinds of the opened results.
            PanelSlot {
                objectName: "categoryBar"
                active: root.contract.foundItems.count > 1
                sourceComponent: ListView {
                    implicitHeight: 28
                    orientation: ListView.Horizontal
                    interactive: false
                    model: root.contract.foundItems
                    delegate: CategoryChipSlot {
                        required property string label
                        required property int count
                        entry: ({ label: label, count: count })
                        currentCategory: root.contract.category
                        onCategoryClicked: i => root.contract.selectCategory(i)
                    }
                }
            }
        }
        Item {
            objectName: "panes"
            Layout.fillWidth: true
            Layout.fillHeight: true

            Rectangle {
                objectName: "filePane"
                width: root.paneWidths[0]
                height: parent.height
                color: "#FFFFFF"

                ColumnLayout {
                    anchors.fill: parent
                    spacing: 0

                    Hairline {}
                    NavigationRow {
                        objectName: "navigationRow"
                        Layout.fillWidth: true
                        Layout.preferredHeight: 36
                    }
                    Hairline {}
                    // The listing's slot: the grid while `gridView`, else the file tree; until
                    // those land, the file table shows the rows in both.
                    FileListView {
                        objectName: "listing"
                        Layout.fillWidth: true
                        Layout.fillHeight: true
                        rows: root.contract.files
                        sortColumn: root.contract.sortColumn
                        sortDescending: root.contract.sortDescending
                        onSortBy: column => root.contract.sortBy(column)
                        onClickRow: (index, control, shift) => root.contract.entryClicked(index, control, shift)
                        onOpenRow: index => root.contract.openEntry(index)
                    }
                    Hairline {}
                    Text {
                        objectName: "statusLine"
                        Layout.fillWidth: true
                        Layout.preferredHeight: 30
                        Layout.leftMargin: 22
                        Layout.rightMargin: 22
                        text: root.contract.listingStatus
                        textFormat: Text.PlainText
                        font.pixelSize: 12
                        color: "#5F5F5F"
                        verticalAlignment: Text.AlignVCenter
                        elide: Text.ElideRight
                        Accessible.role: Accessible.StaticText
                        Accessible.name: text
                    }
                }
            }
            Rectangle {
                objectName: "previewPane"
                x: root.paneWidths[0]
                width: root.paneWidths[1]
                height: parent.height
                color: "#FFFFFF"

                Rectangle { width: parent.width; height: 1; color: "#14000000" }
                Rectangle { width: 1; height: parent.height; color: "#14000000" }
                ColumnLayout {
                    x: 16
                    y: 16
                    width: Math.max(0, parent.width - 32)
                    height: Math.max(0, parent.height - 32)
                    spacing: 10

                    // The selected entry's caption and its divider come with the lists.
                    Loader {
                        id: selectedCaption
                        objectName: "selectedCaption"
                        active: root.contract.previewName !== ""
                        visible: active && item !== null
                        Layout.fillWidth: true
                        Layout.preferredHeight: item ? item.implicitHeight : 0
                    }
                    Rectangle {
                        objectName: "captionDivider"
                        // Under the caption, while there is one.
                        visible: selectedCaption.item !== null
                        Layout.fillWidth: true
                        Layout.preferredHeight: 1
                        color: "#14000000"
                    }
                    // The preview box: the image, text and empty previews fill it once they land.
                    Item {
                        objectName: "previewBox"
                        Layout.fillWidth: true
                        Layout.fillHeight: true
                        clip: true
                    }
                    // The selected entry's location row comes with the preview.
                    Loader {
                        objectName: "locationRow"
                        active: root.contract.previewLocation !== ""
                        visible: active && item !== null
                        Layout.fillWidth: true
                        Layout.preferredHeight: item ? item.implicitHeight : 0
                    }
                    ActionRow {
                        objectName: "actionRow"
                        Layout.fillWidth: true
                        Layout.preferredHeight: 32
                    }
                }
            }
        }
    }

    // A panel of the top column: as wide as the page less 36, as high as it asks.
    component PanelSlot: Loader {
        visible: active
        Layout.fillWidth: true
        Layout.preferredHeight: item ? item.implicitHeight : 0
    }
    component Hairline: Rectangle {
        Layout.fillWidth: true
        Layout.preferredHeight: 1
        color: "#14000000"
    }
}
