// The keys of the program's own controls: Space, Return and Enter press the focused control as
// a click does; in a list or grid the arrows move the current entry.
.pragma library

function press(event, action) {
    const key = event.key
    if ((key === Qt.Key_Space || key === Qt.Key_Return || key === Qt.Key_Enter)
            && (event.modifiers & (Qt.ControlModifier | Qt.AltModifier | Qt.MetaModifier)) === 0) {
        event.accepted = true
        if (!event.isAutoRepeat) action()
    }
}

// The arrows in a group of choices that is one Tab stop (the chosen one, its `choice` of
// `count`): Down and Right choose the next, Up and Left the one before, round the ends; the keys
// follow to the card now chosen, which the choice just put in the Tab chain.
function moveChoice(event, card, count, choose) {
    let step = 0
    if (event.key === Qt.Key_Down || event.key === Qt.Key_Right) step = 1
    else if (event.key === Qt.Key_Up || event.key === Qt.Key_Left) step = -1
    if (step === 0 || (event.modifiers & (Qt.ControlModifier | Qt.AltModifier | Qt.MetaModifier | Qt.ShiftModifier)) !== 0)
        return
    event.accepted = true
    const next = (card.choice + step + count) % count
    choose(next)
    for (const forward of [step > 0, step < 0]) {
        let at = card.nextItemInFocusChain(forward)
        for (let i = 0; at && at !== card && i < 200; ++i, at = at.nextItemInFocusChain(forward)) {
            if (at.choice === next) {
                at.forceActiveFocus(Qt.TabFocusReason)
                return
            }
        }
    }
}

// Letters typed within a second of each other make one name to look for.
let typed = ""
let typedAt = 0

// The entries of a file list or grid (`columns` per line, `lines` of them in view): the arrows,
// Page Up and Page Down move the current entry and select it as a plain click would, with Shift
// they stretch the selection to it, with Ctrl they move only; typing the first letters of a name
// goes to the next entry named so and selects it; Space clicks the current entry with the keys
// held (Ctrl flips it, Shift stretches to it); Return opens a folder as a double click does. A
// stretch starts at the entry last clicked without Shift (the view's `anchored` tells there is
// one in this listing); with none yet, the entry the keys stand on is clicked first, so the
// stretch starts where the keys stand.
function entryKey(event, view, columns, click, open, lines) {
    const count = view.count
    const control = (event.modifiers & Qt.ControlModifier) !== 0
    const shift = (event.modifiers & Qt.ShiftModifier) !== 0
    const page = columns * Math.max(1, (lines ?? 1) - 1)
    let step = 0
    if (event.key === Qt.Key_Up) step = -columns
    else if (event.key === Qt.Key_Down) step = columns
    else if (event.key === Qt.Key_Left && columns > 1) step = -1
    else if (event.key === Qt.Key_Right && columns > 1) step = 1
    else if (event.key === Qt.Key_PageUp) step = -page
    else if (event.key === Qt.Key_PageDown) step = page
    else if (event.key === Qt.Key_Home) step = -count
    else if (event.key === Qt.Key_End) step = count
    // With no current entry yet the keys stand on the first, as in a list.
    const current = Math.max(0, view.currentIndex)
    if (step === 0 && typeAhead(event, view, current, click)) return
    if (step !== 0) {
        event.accepted = true
        if (count === 0) return
        const next = Math.max(0, Math.min(count - 1, current + step))
        if (shift && !control && !view.anchored) click(current, false, false)
        view.currentIndex = next
        if (!control) click(next, false, shift)
    } else if (event.key === Qt.Key_Space) {
        event.accepted = true
        if (count > 0 && !event.isAutoRepeat) {
            view.currentIndex = current
            if (shift && !view.anchored) click(current, false, false)
            else click(current, control, shift)
        }
    } else if (event.key === Qt.Key_Return || event.key === Qt.Key_Enter) {
        event.accepted = true
        if (count === 0 || event.isAutoRepeat) return
        view.currentIndex = current
        if (view.currentItem && view.currentItem.isFolder) open(current)
    }
}

// A printable key without Ctrl or Alt looks for a name: the letters typed so far (a new word
// after a second's pause) from the current entry on, a single letter from the next one, so
// pressing it again goes on to the next name with that letter.
function typeAhead(event, view, current, click) {
    const text = event.text
    if (text === "" || text.trim() === "" || (event.modifiers & (Qt.ControlModifier | Qt.AltModifier | Qt.MetaModifier)) !== 0)
        return false
    if (view.model === null || view.model === undefined || view.model.rowStartingWith === undefined) return false
    event.accepted = true
    const now = Date.now()
    typed = now - typedAt > 1000 ? text : typed + text
    typedAt = now
    const from = typed.length === 1 ? current + 1 : current
    const found = view.model.rowStartingWith(typed, from)
    if (found < 0) return true
    view.currentIndex = found
    click(found, false, false)
    return true
}
