// A control that takes the keys is scrolled into view: every flickable area it lies in moves,
// the innermost first, just far enough to show it whole (its top when it is taller than the area).
.pragma library

function reveal(item) {
    if (!item) return
    for (let area = item.parent; area; area = area.parent) {
        if (area.contentItem === undefined || area.contentY === undefined || area.flickableDirection === undefined)
            continue
        // An item of a view's delegate takes the keys of its view; a view shows its current item itself.
        if (!holds(area.contentItem, item)) continue
        const box = item.mapToItem(area.contentItem, 0, 0, item.width, item.height)
        area.contentY = along(area.contentY, area.height, box.y, box.height,
                              area.originY - area.topMargin,
                              area.originY + area.contentHeight + area.bottomMargin - area.height)
        area.contentX = along(area.contentX, area.width, box.x, box.width,
                              area.originX - area.leftMargin,
                              area.originX + area.contentWidth + area.rightMargin - area.width)
    }
}

function holds(ancestor, item) {
    for (let at = item; at; at = at.parent) if (at === ancestor) return true
    return false
}

// The new offset of a view `size` long at `offset` so that [start, start + length) shows.
function along(offset, size, start, length, lowest, highest) {
    let next = offset
    if (start + length > offset + size) next = start + length - size
    if (start < next) next = start
    return Math.max(lowest, Math.min(next, Math.max(lowest, highest)))
}
