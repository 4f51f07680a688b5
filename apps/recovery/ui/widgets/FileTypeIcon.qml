// The icon of one found entry: the system icon for its name, else the built-in one for its
// kind; partitions always get the built-in partition icon. A screen reader hears the type.
import QtQuick
import Kestrelvane.Globals
import Kestrelvane.Ui

Image {
    property string kind
    property string fileName
    property string typeText

    sourceSize.width: Math.ceil(width)
    sourceSize.height: Math.ceil(height)
    smooth: true
    source: width > 0 ? "image://filetype/" + encodeURIComponent(kind) + "/" + (kind === "folder" ? 1 : 0)
                        + "/" + AppInfo.fileIconRevision + "/" + encodeURIComponent(fileName) : ""
    Accessible.role: Accessible.Graphic
    Accessible.name: typeText
}
