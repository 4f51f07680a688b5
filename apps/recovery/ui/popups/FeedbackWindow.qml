// The feedback window: the feedback form in the popup frame. Escape closes it except while a send
// runs; Return that no field took does nothing.
import QtQuick
import Kestrelvane.Globals as Globals
import Kestrelvane.Ui

PopupFrame {
    id: root
    readonly property var feedback: Globals.Feedback

    title: Globals.Translator.translateText("反馈与建议", Globals.Translator.revision)
    cardWidth: 560
    onEscapePressed: if (!root.feedback.sending) root.feedback.closeFeedback()

    FeedbackForm {
        objectName: "feedbackForm"
    }
}
