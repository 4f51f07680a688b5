// A text that arrives by itself, said to a screen reader as an alert of its own beside the text
// that shows it. Said only once the keys have rested after the change that brought it, the
// first words and every change of them alike: the window hands the keys on a moment after a
// page, panel or control changes, and a reader stops speaking when they move. And said once:
// its owner hidden (its page left, the session ended), it stays silent, also when the owner
// shows again.
import QtQuick
import Kestrelvane.Ui

Item {
    id: root

    // What the alert says, and whether it may be said now (no dialog over it).
    property string text
    property bool live: true
    property bool said: false
    property bool retired: false
    // The words a reader was given: the text as it stood when the keys last rested.
    property string spoken
    readonly property bool ownerShown: parent ? parent.visible : false

    // Says `words` as news, also when they are the words said last: hidden until the keys rest,
    // then shown with them.
    function say(words) {
        root.spoken = ""
        root.text = words
        root.waitForRest()
    }
    function waitForRest() {
        if (!root.ownerShown || root.retired) return
        rest.moves = -1
        rest.restart()
    }

    visible: said && !retired && spoken !== ""
    Accessible.role: live ? Accessible.AlertMessage : Accessible.StaticText
    // Named only while it may be said: a name that changes is read out too.
    Accessible.name: said && !retired ? spoken : ""
    onOwnerShownChanged: {
        if (ownerShown && !said) waitForRest()
        else if (!ownerShown && said) retired = true
    }
    // Words that change after the first are said once the keys rest again; words taken away go
    // at once.
    onTextChanged: {
        if (text === "") spoken = ""
        else if (said) waitForRest()
    }
    Component.onCompleted: waitForRest()
    // Its page or panel unloaded: the items it leaves behind count as shown again on their way
    // out, while no binding runs any more.
    Component.onDestruction: visible = false

    // Said after a quiet spell: no move of the keys and none about to come.
    Timer {
        id: rest
        property int moves: -1
        interval: 100
        repeat: true
        onTriggered: {
            if (!root.ownerShown) {
                stop()
                return
            }
            const window = root.Window.window as AppWindow
            const now = window ? window.keysMoves : 0
            if (window && (window.keysMoving || now !== moves)) {
                moves = now
                return
            }
            stop()
            root.said = true
            root.spoken = root.text
        }
    }
}
