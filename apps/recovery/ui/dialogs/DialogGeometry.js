// Widths of the footer cells of a dialog: every cell that stretches gets its preferred width
// plus an equal share of the room left; when the room is short, each shrinks toward its minimum
// in step with how far it can shrink. A fixed cell keeps its width.
.pragma library

// cells: [{ minimum, preferred, fixed }], room: the row's width, spacing: between cells.
function footerWidths(cells, room, spacing) {
    if (cells.length === 0) return []
    let free = room - spacing * (cells.length - 1)
    let preferred = 0, shrinkable = 0, stretching = 0
    for (let cell of cells) {
        preferred += cell.preferred
        if (!cell.fixed) {
            shrinkable += cell.preferred - cell.minimum
            ++stretching
        }
    }
    if (free >= preferred) {
        let share = stretching > 0 ? (free - preferred) / stretching : 0
        return cells.map(cell => cell.fixed ? cell.preferred : cell.preferred + share)
    }
    let factor = shrinkable > 0 ? Math.min(1, (preferred - free) / shrinkable) : 0
    return cells.map(cell => cell.fixed ? cell.preferred
                                        : cell.preferred - (cell.preferred - cell.minimum) * factor)
}
