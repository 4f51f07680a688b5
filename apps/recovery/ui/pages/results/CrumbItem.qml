// One level of the breadcrumb: a gap and a chevron before every level but the first, then the
// level's name, bold for the folder shown. A click goes back to that level. A level the
// breadcrumb has no room for is hidden whole (the breadcrumb's "…" lists it); the folder shown is
// cut from the left when even alone it is wider than the breadcrumb.
import QtQuick
import Kestrelvane.Globals as Globals
import Kestrelvane.Ui

Item {
    id: root

    required property string caption
    required property int index
    property bool last: false
    // Left out for want of room: takes no width and draws nothing.
    property bool hidden: false
    // The breadcrumb's width: the folder shown never takes more.
    property real maxWidth: Infinity
    readonly property real chevronWidth: index > 0 ? 10 + 12 + 6 : 0

    function go() {
        if (index >= 0)
            Globals.MainWindow.goCrumb(index)
    }

    // Never narrower than the whole name, but for the folder shown in a narrow breadcrumb.
    implicitWidth: hidden ? 0
                          : last ? Math.min(chevronWidth + label.implicitWidth, maxWidth)
                                 : chevronWidth + label.implicitWidth
    implicitHeight: 36
    width: implicitWidth
    visible: !hidden
    height: 36

    Loader {
        objectName: "chevron"
        active: root.index > 0
        x: 10
        y: 12
        sourceComponent: Icon {
            size: 12
            color: Globals.Palette.textSecondary
            source: '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24" fill="none" stroke="#000" stroke-width="1.7" stroke-linecap="round" stroke-linejoin="round"><path d="M9 6l6 6-6 6"/></svg>'
        }
    }
    Text {
        id: label
        objectName: "crumbText"
        x: root.chevronWidth
        width: root.width - root.chevronWidth
        height: 36
        text: root.caption
        elide: Text.ElideLeft
        textFormat: Text.PlainText
        font.pixelSize: Globals.Sizes.fontBody
        font.weight: root.last ? Font.DemiBold : Font.Normal
        color: Globals.Palette.text
        verticalAlignment: Text.AlignVCenter
        wrapMode: Text.NoWrap
        // Reachable without a pointer too: a button that goes to its level.
        Accessible.role: Accessible.Button
        Accessible.name: text
        Accessible.onPressAction: if (root.enabled && root.visible) root.go()
        activeFocusOnTab: true
        Keys.onPressed: event => KeyPress.press(event, () => root.go())
        FocusMark { radius: Globals.Sizes.radiusTiny; outset: 4; aroundWords: true }

        MouseArea {
            objectName: "crumbArea"
            anchors.fill: parent
            onClicked: root.go()
        }
    }
}
