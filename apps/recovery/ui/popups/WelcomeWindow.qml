// The first-run welcome window: the welcome page in a 600 px card capped 16 px inside the window.
// Return and the start button finish it with the user's choice; Escape finishes it without
// turning usage statistics on.
import QtQuick
import QtQuick.Controls
import Kestrelvane.Globals as Globals
import Kestrelvane.Ui

PopupFrame {
    id: root
    readonly property var contract: Globals.MainWindow
    readonly property alias page: page

    title: Globals.Translator.translateTextArg("欢迎使用 {0}", Globals.Translator.translateText("Kestrelvane 数据恢复", Globals.Translator.revision), Globals.Translator.revision)
    cardWidth: 600
    maxCardHeight: height - 32
    onReturnPressed: root.contract.welcomeDone()
    onEscapePressed: {
        root.contract.welcomeTelemetry = false
        root.contract.welcomeDone()
    }

    // A card taller than the window scrolls, its scroll bar in sight: the start button stays
    // within reach on a small screen.
    Flickable {
        id: scroller
        objectName: "welcomeScroller"
        implicitHeight: page.implicitHeight
        width: root.cardWidth
        height: root.card.height
        contentWidth: width
        contentHeight: page.implicitHeight
        boundsBehavior: Flickable.StopAtBounds
        clip: true
        ScrollBar.vertical: ScrollBar {
            objectName: "vbar"
            policy: scroller.contentHeight > scroller.height ? ScrollBar.AlwaysOn : ScrollBar.AlwaysOff
        }
        WelcomePage {
            id: page
            objectName: "welcomePage"
            logo: "../assets/logo.svg"
            appTitle: Globals.Translator.translateText("Kestrelvane 数据恢复", Globals.Translator.revision)
            tagline: Globals.Translator.translateText("误删的文件、格式化过的 U 盘和存储卡、丢失的分区，只读找回。", Globals.Translator.revision)
            hint: Globals.Translator.translateText("接上要找回文件的 U 盘、存储卡或硬盘，在左边选中它，再选一种找回方式。", Globals.Translator.revision)
            tips: [
                { title: Globals.Translator.translateText("只读，不改动要恢复的盘", Globals.Translator.revision),
                  text: Globals.Translator.translateText("盘交给一个隔离的 Linux 引擎只读读取；结果写在另一块盘上的结果文件夹里。", Globals.Translator.revision),
                  icon: '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24" fill="none" stroke="#000" stroke-width="1.7" stroke-linecap="round" stroke-linejoin="round"><rect x="5" y="11" width="14" height="10" rx="2"/><path d="M8 11V8a4 4 0 018 0v3"/></svg>' },
                { title: Globals.Translator.translateText("三种找回方式", Globals.Translator.revision),
                  text: Globals.Translator.translateText("找回误删的文件（保留文件名）、格式化后深度扫描（按类型逐块找）、找回丢失的分区。", Globals.Translator.revision),
                  icon: '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24" fill="none" stroke="#000" stroke-width="1.7" stroke-linecap="round" stroke-linejoin="round"><path d="M4 12a8 8 0 108-8 8 8 0 00-6 2.7"/><path d="M4 4v4h4"/></svg>' },
                { title: Globals.Translator.translateText("坏盘先做镜像", Globals.Translator.revision),
                  text: Globals.Translator.translateText("读起来很慢或有坏道的盘，先复制成镜像文件，再从镜像找回。", Globals.Translator.revision),
                  icon: '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24" fill="none" stroke="#000" stroke-width="1.7" stroke-linecap="round" stroke-linejoin="round"><rect x="3" y="8" width="18" height="9" rx="2"/><path d="M7 12.5h.01M11 12.5h6"/></svg>' }
            ]
            onGetStarted: root.contract.welcomeDone()
        }
    }
    Binding { target: page; property: "welcomeTelemetry"; value: root.contract.welcomeTelemetry }
    Connections {
        target: page
        function onWelcomeTelemetryChanged() { root.contract.welcomeTelemetry = page.welcomeTelemetry }
    }
}
