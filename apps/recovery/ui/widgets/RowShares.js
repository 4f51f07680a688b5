// Widths of the cells of one row, as a layout with stretch factors gives them: every cell its
// preferred width, the surplus shared by stretch; short of room, every cell gives up part of
// what it has above its minimum, in proportion to that.
.pragma library

// cells: [{ minimum, preferred, stretch }]; returns one whole-pixel width per cell, so borders
// stay on pixels.
function widths(available, cells) {
    return shares(available, cells).map(Math.floor)
}

function shares(available, cells) {
    let preferred = 0, minimum = 0, stretch = 0
    for (const cell of cells) {
        preferred += cell.preferred
        minimum += cell.minimum
        stretch += cell.stretch
    }
    if (available >= preferred) {
        const surplus = available - preferred
        return cells.map(cell => cell.preferred + (stretch > 0 ? surplus * cell.stretch / stretch : 0))
    }
    if (available <= minimum)
        return cells.map(cell => cell.minimum)
    const shortfall = preferred - available
    return cells.map(cell => cell.preferred - (cell.preferred - cell.minimum) * shortfall / (preferred - minimum))
}

// Widths for cells whose text may set on two lines: cells: [{ floor, need, want }], `need` the
// width its text needs on two lines, `want` the one it takes with room to spare. With room for
// every want, each its want; short of that, every cell keeps its need and the rest is shared in
// proportion to what each wants beyond it; short of the needs too, the widest give way first,
// down to one common width, none under its floor. Whole pixels; the rest of the row stays free.
function byNeed(available, cells) {
    let need = 0, want = 0
    for (const cell of cells) {
        need += cell.need
        want += Math.max(cell.want, cell.need)
    }
    if (available >= want)
        return cells.map(cell => Math.floor(Math.max(cell.want, cell.need)))
    if (available >= need) {
        const share = want > need ? (available - need) / (want - need) : 0
        return cells.map(cell => Math.floor(cell.need + (Math.max(cell.want, cell.need) - cell.need) * share))
    }
    return levelled(available, cells).map(Math.floor)
}

// Each cell at most `level`, at least its floor and at most its need, the level the highest
// that keeps the sum within `available`.
function levelled(available, cells) {
    const at = level => cells.map(cell => Math.max(Math.min(cell.floor, cell.need), Math.min(cell.need, level)))
    const sum = list => list.reduce((total, width) => total + width, 0)
    let low = 0, high = Math.max(0, ...cells.map(cell => cell.need))
    for (let i = 0; i < 30; ++i) {
        const middle = (low + high) / 2
        if (sum(at(middle)) <= available) low = middle
        else high = middle
    }
    return at(low)
}

// The x of each cell after `widths`, with `spacing` between cells.
function offsets(widthList, spacing) {
    let x = 0
    return widthList.map(width => {
        const at = x
        x += width + spacing
        return at
    })
}

// The results page's two panes: 1.2 to 0.8 of the width, the preview never under its minimum.
function paneWidths(available, previewMinimum) {
    const preview = Math.min(Math.max(previewMinimum, available * 0.4), Math.max(available, 0))
    return [Math.max(0, available - preview), preview]
}
