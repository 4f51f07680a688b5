// Tells a screen reader once when the work its owner shows starts waiting on the disk (the line
// as it reads then) and once when the disk answers again; a sighted user sees the line come and go.
import QtQuick
import Kestrelvane.Globals as Globals
import Kestrelvane.Ui

AlertVoice {
    id: root

    // The owner's line that counts the wait while it waits.
    property string line
    // Whether a wait that begins now is the owner's work's (a page shows more than one kind).
    property bool watching: true
    readonly property bool waiting: Globals.MainWindow.diskWaiting
    property bool toldWaiting: false

    onWaitingChanged: {
        if (waiting && watching && !toldWaiting) {
            toldWaiting = true
            say(line)
        } else if (!waiting && toldWaiting) {
            toldWaiting = false
            say(Globals.Translator.translateText("磁盘已恢复响应。", Globals.Translator.revision))
        }
    }
}
