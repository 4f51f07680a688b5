// The picture of the selected entry, fitted into the preview box and centred.
import QtQuick
import Kestrelvane.Globals as Globals
import Kestrelvane.Ui

Image {
    // The picture's own key: a new picture is a new address; no picture, nothing to load.
    source: Globals.MainWindow.previewImageKey === "" ? ""
            : "image://preview/" + Globals.MainWindow.previewImageKey
    fillMode: Image.PreserveAspectFit
    smooth: true
    cache: false
    Accessible.role: Accessible.Graphic
    Accessible.name: Globals.MainWindow.previewName
}
