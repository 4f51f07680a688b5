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
