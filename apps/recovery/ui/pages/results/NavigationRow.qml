// The row at the top of the file pane: back and up (both go up one level), the breadcrumb of
// the folder shown, and the list / grid switch at the right.
import QtQuick
import QtQuick.Controls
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
        label: Globals.Translator.translateText("后退", Globals.Translator.revision)
        icon: root.svgHead + '<path d="M15 6l-6 6 6 6"/></svg>'
    }
    UpButton {
        objectName: "upButton"
        x: 48
        label: Globals.Translator.translateText("上一级", Globals.Translator.revision)
        icon: root.svgHead + '<path d="M12 19V5M6 11l6-6 6 6"/></svg>'
    }
    // The breadcrumb items' slot: one item per row of `crumbs`. A path longer than the slot
    // shows its end: the leading levels that do not fit give their place to a "…" crumb that
    // lists them; the folder shown is always there.
    FontMetrics { id: crumbFont; font.pixelSize: Globals.Sizes.fontBody }
    FontMetrics { id: lastCrumbFont; font.pixelSize: Globals.Sizes.fontBody; font.weight: Font.DemiBold }
    // (Each measure reads the metrics' font, so it is made again when that font is set: the
    // measuring calls alone are no binding.)
    readonly property real ellipsisWidth: crumbFont.font.pixelSize > 0 ? crumbFont.advanceWidth("…") + 12 : 12
    readonly property int hiddenCrumbs: {
        const captions = root.contract.crumbs.captions
        if (crumbFont.font.pixelSize <= 0 || lastCrumbFont.font.pixelSize <= 0) return 0
        const n = captions.length
        const widthOf = i => (i > 0 ? 28 : 0) + 1
                             + (i === n - 1 ? lastCrumbFont : crumbFont).advanceWidth(captions[i])
        let used = 0
        for (let i = 0; i < n; ++i) used += widthOf(i)
        let hidden = 0
        if (used <= crumbs.width) return 0
        while (hidden < n - 1) {
            used -= widthOf(hidden)
            ++hidden
            if (root.ellipsisWidth + used <= crumbs.width) break
        }
        return hidden
    }
    ListView {
        id: crumbs
        objectName: "crumbs"
        x: 74
        width: Math.max(0, switches.x - 10 - x)
        height: 36
        orientation: ListView.Horizontal
        clip: true
        interactive: false
        model: root.contract.crumbs
        // The "…" crumb and its list read this file's sizes; bound components would make the
        // crumbs' own context properties required too.
        // qmllint disable unqualified
        header: Item {
            objectName: "hiddenCrumbs"
            readonly property alias menu: hiddenMenu
            width: root.hiddenCrumbs > 0 ? root.ellipsisWidth : 0
            height: 36
            visible: root.hiddenCrumbs > 0
            Text {
                objectName: "hiddenCrumbsText"
                width: parent.width
                height: 36
                text: "…"
                textFormat: Text.PlainText
                font.pixelSize: Globals.Sizes.fontBody
                color: Globals.Palette.text
                verticalAlignment: Text.AlignVCenter
                Accessible.role: Accessible.ButtonMenu
                Accessible.name: root.contract.crumbs.captions.slice(0, root.hiddenCrumbs).join(" / ")
                Accessible.onPressAction: hiddenMenu.open()
                activeFocusOnTab: root.hiddenCrumbs > 0
                Keys.onPressed: event => KeyPress.press(event, () => hiddenMenu.open())
                FocusMark { radius: Globals.Sizes.radiusTiny; outset: 4; aroundWords: true }
                MouseArea {
                    anchors.fill: parent
                    onClicked: hiddenMenu.open()
                }
            }
            Popup {
                id: hiddenMenu
                objectName: "hiddenCrumbsMenu"
                y: 36
                padding: 6
                // Sized from the captions: the list's own size is not known before it is shown.
                readonly property real entryWidth: {
                    const captions = root.contract.crumbs.captions
                    if (crumbFont.font.pixelSize <= 0) return 16
                    let widest = 0
                    for (let i = 0; i < root.hiddenCrumbs; ++i)
                        widest = Math.max(widest, crumbFont.advanceWidth(captions[i]))
                    return Math.ceil(Math.min(widest + 2, root.width / 2)) + 16
                }
                width: entryWidth + 12
                height: 28 * root.hiddenCrumbs + 12
                background: Rectangle { color: Globals.Palette.white; border.color: Globals.Palette.controlBorder; radius: Globals.Sizes.radiusPanel }
                // qmllint disable deferred-property-id
                contentItem: Item {
                    Repeater {
                        model: root.hiddenCrumbs
                        Text {
                            id: hiddenEntry
                            required property int index
                            objectName: "hiddenCrumb"
                            y: index * 28
                            width: hiddenMenu.entryWidth
                            leftPadding: 8
                            rightPadding: 8
                            height: 28
                            text: root.contract.crumbs.captions[index] ?? ""
                            textFormat: Text.PlainText
                            font.pixelSize: Globals.Sizes.fontBody
                            color: Globals.Palette.text
                            verticalAlignment: Text.AlignVCenter
                            elide: Text.ElideMiddle
                            Accessible.role: Accessible.Button
                            Accessible.name: text
                            MouseArea {
                                anchors.fill: parent
                                onClicked: {
                                    const level = hiddenEntry.index
                                    hiddenMenu.close()
                                    Globals.MainWindow.goCrumb(level)
                                }
                            }
                        }
                    }
                }
            }
        }
        delegate: CrumbItem {
            last: index === ListView.view.count - 1
            hidden: index < root.hiddenCrumbs
            maxWidth: ListView.view.width - (root.hiddenCrumbs > 0 ? root.ellipsisWidth : 0)
        }
        // qmllint enable unqualified
        function showStart() { positionViewAtBeginning() }
        onCountChanged: showStart()
        onWidthChanged: showStart()
        onContentWidthChanged: showStart()
    }
    Row {
        id: switches
        objectName: "viewSwitch"
        x: root.width - 22 - width
        y: 5
        spacing: Globals.Sizes.spacingRegular

        Repeater {
            model: root.viewSwitch
            ViewSwitchButton {}
        }
    }

    // Back and up: a 16 px icon over a 16 x 36 click area; both go up one level. A screen
    // reader meets a named button, not a picture.
    component UpButton: Item {
        id: upButton
        property alias icon: glyph.source
        property string label

        width: 16
        height: 36
        Accessible.role: Accessible.Button
        Accessible.name: label
        Accessible.onPressAction: if (upButton.enabled && upButton.visible) Globals.MainWindow.goUp()
        activeFocusOnTab: true
        Keys.onPressed: event => KeyPress.press(event, () => Globals.MainWindow.goUp())

        Icon {
            id: glyph
            y: 10
            size: 16
            color: Globals.Palette.textSecondary
            Accessible.ignored: true
        }
        MouseArea {
            anchors.fill: parent
            onClicked: Globals.MainWindow.goUp()
        }
        FocusMark {}
    }
}
