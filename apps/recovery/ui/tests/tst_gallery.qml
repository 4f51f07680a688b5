// Every widget in its main states on one page, saved as recovery-ui-gallery.png in the build
// folder for review; the test only checks that it renders.
import QtQuick
import QtTest
import Kestrelvane.Globals
import Kestrelvane.Ui

Rectangle {
    id: page
    width: 1200
    height: 1000
    color: "#F3F3F3"

    readonly property string infoIcon: '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24" fill="none" stroke="#000" stroke-width="1.7" stroke-linecap="round" stroke-linejoin="round"><circle cx="12" cy="12" r="9"/><path d="M12 11v5M12 8h.01"/></svg>'

    Column {
        x: 0
        y: 0
        width: 300
        Rectangle {
            width: 300
            height: 420
            color: "#31344C"
            Column {
                width: 300
                SidebarSection { width: 300; title: "其他磁盘" }
                DiskListItem { width: 300; selected: true
                               disk: ({ displayName: "KINGSTON", driveLetters: "K:", detailText: "USB · 29.8 GB · NTFS", canEject: true }) }
                DiskListItem { width: 300
                               disk: ({ displayName: "相机 SD 卡", detailText: "SD · 64 GB · exFAT", stateText: "使用中", warningText: "有坏道" }) }
                DiskListItem { width: 300
                               disk: ({ displayName: "一个非常非常长的磁盘名称会被截断", driveLetters: "E: F:", detailText: "<b>x</b>", dimmed: true, multiDisk: true }) }
                SidebarSection { width: 300; title: "找回的文件" }
                DiskListItem { width: 300; disk: ({ displayName: "<b>x</b>", detailText: "镜像文件" }) }
            }
        }
        Item { width: 1; height: 12 }
        Row {
            spacing: 12
            x: 8
            UsageGauge { usageKnown: true; usedFraction: 0.37 }
            UsageGauge { usageKnown: false }
        }
        Column {
            x: 8
            width: 280
            spacing: 4
            CapacityBar { width: 280; height: 20; dotColor: "#D64545"; label: "已用"; valueText: "11.2 GB" }
            CapacityBar { width: 280; height: 20; dotColor: "#4F9FD8"; label: "可用"; valueText: "18.6 GB" }
            CapacityBar { width: 280; height: 20; label: "总容量"; valueText: "29.8 GB" }
        }
    }

    Column {
        x: 320
        y: 10
        width: 860
        spacing: 10
        Row {
            spacing: 0
            height: 44
            StepIndicator { height: 44; steps: ["选择磁盘", "扫描", "浏览并恢复"]; currentStep: 1 }
            Item { width: 13; height: 44; VerticalDivider { height: 44 } }
            ReadOnlyBadge { y: 9 }
        }
        StepIndicator { height: 44; steps: ["一", "二", "三", "四", "五"]; currentStep: 2 }
        NoticeBanner { width: 860; kind: "info"; message: "有新版本 27.2。"; actionText: "下载并安装"; secondActionText: "以后再说" }
        NoticeBanner { width: 860; kind: "ok"; title: "完成"; message: "已找回 1,204 个文件，全部通过校验。"; actionText: "打开文件夹" }
        NoticeBanner { width: 860; kind: "warn"; message: "<b>x</b> 这块磁盘有读不出的区域，扫描会跳过它们。" }
        Row {
            spacing: 8
            AccessBadge { accessState: "ro"; badgeText: "只读" }
            AccessBadge { accessState: "rw"; badgeText: "可读写" }
            AccessBadge { accessState: "warn"; badgeText: "<b>x</b>" }
            AccessBadge { badgeText: "BitLocker" }
        }
        Column {
            width: 420
            InfoRow { width: 420; height: 22; label: "卷"; valueText: "K: · NTFS" }
            InfoRow { width: 420; height: 22; label: "结果放在"; linkText: "D:\\恢复的文件\\一个很长很长的文件夹路径\\更深"; actionText: "选择…" }
        }
        Row {
            spacing: 12
            OptionCard { width: 270; height: 190; title: "找回误删的文件"; badgeText: "先试这个"; icon: page.infoIcon; iconColor: "#3567FF"
                         summary: "读取文件系统的记录，找回最近删除的文件。"; footnote: "几秒到几分钟 · 保留文件名 · FAT、exFAT、NTFS"; selected: true }
            OptionCard { width: 270; height: 190; title: "深度扫描"; icon: page.infoIcon; iconColor: "#5F5F5F"
                         summary: "按文件内容逐块查找。"; footnote: "较慢"
                         CheckRow { width: 230; text: "照片"; checked: true }
                         CheckRow { width: 230; text: "视频" } }
            Column {
                spacing: 8
                width: 280
                CheckRow { width: 280; text: "附上诊断日志（不含文件内容和密码）"; checked: true }
                CheckRow { width: 280; text: "<b>x</b>" }
                ProgressBar { width: 280; progress: 0.4 }
                ProgressBar { width: 280; indeterminate: true; clock: 800 }
            }
        }
        Row {
            id: chips
            Repeater {
                model: [{ label: "全部", count: 1204 }, { label: "照片", count: 800 }, { label: "视频", count: 0 },
                        { label: "文档", count: 404 }]
                CategoryChipSlot {
                    required property var modelData
                    entry: modelData
                    currentCategory: 1
                }
            }
        }
        Row {
            spacing: 12
            Repeater {
                model: ["folder", "image", "video", "music", "word", "sheet", "pdf", "zip", "partition", "other"]
                FileTypeIcon { required property string modelData; width: 32; height: 32; kind: modelData; fileName: "" }
            }
        }
        FileListView {
            id: table
            width: 860
            height: 150
            sortColumn: 2
            sortDescending: true
        }
        Rectangle {
            width: 420
            height: 190
            color: "#FFFFFF"
            Column {
                width: 420
                SettingsSwitchRow { width: 420; title: "自动检查更新"; description: "有新版本时提醒我。"; checked: true }
                SettingsRow { width: 420; title: "日志"; description: "<b>x</b>"; buttonText: "打开文件夹" }
                LanguageRow { width: 420 }
            }
        }
    }

    TestCase {
        name: "Gallery"
        when: windowShown

        function test_renders() {
            Translator.languageChoices = ["跟随系统", "简体中文", "English"]
            Translator.languageChoice = 1
            table.rows = testHooks.fileRows(6)
            testHooks.setRowSelected(table.rows, 1, true)
            testHooks.renameRow(table.rows, 2, "<b>x</b>")
            wait(200)
            let image = grabImage(page)
            compare(image.width, 1200)
            image.save(testHooks.buildDir() + "/recovery-ui-gallery.png")
            // The texts the widgets translate themselves, in a longer language.
            testHooks.setLanguage(2)
            wait(100)
            grabImage(page).save(testHooks.buildDir() + "/recovery-ui-gallery-en.png")
            testHooks.setLanguage(0)
        }
    }
}
