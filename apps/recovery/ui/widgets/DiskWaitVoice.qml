// Tells a screen reader once when the work its owner shows starts waiting on the disk (the wait
// as it stood then) and once when the disk answers again; a sighted user sees the line come and
// go. The words follow a change of language, as every text of the window does.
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
    // What was told last: nothing, the wait (since `waitedSeconds`), or the answer.
    property string told: ""
    property string waitedSeconds: ""

    text: told === "waiting"
          ? Globals.Translator.translateTextArg("正在等待磁盘响应…（{0} 秒）", waitedSeconds, Globals.Translator.revision)
          : told === "answered" ? Globals.Translator.translateText("磁盘已恢复响应。", Globals.Translator.revision)
          : ""
    // Each turn is news: the words given so far are taken back, so the new ones are said anew.
    onWaitingChanged: {
        if (waiting && watching && told !== "waiting") {
            // The count as the line showed it: digits in every language.
            waitedSeconds = (line.match(/\d+/) ?? ["5"])[0]
            spoken = ""
            told = "waiting"
        } else if (!waiting && told === "waiting") {
            spoken = ""
            told = "answered"
        }
    }
}
