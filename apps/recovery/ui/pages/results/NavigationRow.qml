// The row at the top of the file pane: back and up (both go up one level), the breadcrumb of
// the folder shown, and the list / grid switch at the right.
import QtQuick
import Kestrelvane.Globals as Globals
import Kestrelvane.Ui

Item {
    id: root

    readonly property var contract: Globals.MainWindow
    readonly property string svgHead: '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24" fill="none" stroke="#000" stroke-width="1.7" stroke-linecap="round" stroke-linejoin="round">'
    // Built once: the view switch's two entries, the grid second.
    readonly property var viewSwitch: [
        { icon: svgHead + '<path d="M8 6h12M8 12h12M8 18h12M4 6h.01M4 12h.01M4 18h.01"/></svg>',
          labelText: Globals.Translator.translateText("列表", Globals.Translator.revision) },
        { icon: svgHead + '<rect x="4" y="4" width="7" height="7" rx="1"/><rect x="13" y="4" width="7" height="7" rx="1"/><rect x="4" y="13" width="7" height="7" rx="1"/><rect x="13" y="13" width="7" height="7" rx="1"/></svg>',
          labelText: Globals.Translator.translateText("网格", Globals.Translator.revision) }
    ]

    implicitHeight: 36

    UpButton {
        objectName: "backButton"
        x: 22
        icon: root.svgHead + '<path d="M15 6l-6 6 6 6"/></svg>'
    }
    UpButton {
        objectName: "upButton"
        x: 48
        icon: root.svgHead + '<path d="M12 19V5M6 11l6-6 6 6"/></svg>'
    }
    // The breadcrumb items' slot: one item per row of `crumbs`. A path longer than the slot
    // keeps its end in view: the folder shown is always there.
    ListView {
        id: crumbs
        objectName: "crumbs"
        x: 74
        width: Math.max(0, switches.x - 10 - x)
        height: 36
        orientation: ListView.Horizontal
        spacing: 10
        clip: true
        interactive: false
        model: root.contract.crumbs
        delegate: CrumbItem {
            last: index === ListView.view.count - 1
            maxWidth: ListView.view.width
        }
        function showEnd() { if (count > 0) positionViewAtEnd() }
        onCountChanged: showEnd()
        onWidthChanged: showEnd()
        onContentWidthChanged: showEnd()
    }
    Row {
        id: switches
        objectName: "viewSwitch"
        x: root.width - 22 - width
        y: 5
        spacing: 10

        Repeater {
            model: root.viewSwitch
            ViewSwitchButton {}
        }
    }

    // Back and up: a 16 px icon over a 16 x 36 click area; both go up one level.
    component UpButton: Item {
        property alias icon: glyph.source

        width: 16
        height: 36

        Icon {
            id: glyph
            y: 10
            size: 16
            color: "#5F5F5F"
            Accessible.role: Accessible.Graphic
        }
        MouseArea {
            anchors.fill: parent
            onClicked: Globals.MainWindow.goUp()
        }
    }
}
