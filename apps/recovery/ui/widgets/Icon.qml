// One monochrome line icon: an inline SVG repainted in `color` by the icon image provider.
import QtQuick
import Kestrelvane.Globals as Globals
import Kestrelvane.Ui

Item {
    id: root
    property string source
    property real size: 18
    property color color: Globals.Palette.text

    width: size
    height: size
    implicitWidth: size
    implicitHeight: size

    Image {
        anchors.fill: parent
        visible: root.source !== ""
        sourceSize.width: Math.ceil(root.size)
        sourceSize.height: Math.ceil(root.size)
        source: root.source === "" ? ""
              : "image://icon/" + root.color.toString().replace("#", "") + "/"
                + Qt.btoa(root.source).replace(/\+/g, "-").replace(/\//g, "_")
        smooth: true
        cache: true
    }
}
