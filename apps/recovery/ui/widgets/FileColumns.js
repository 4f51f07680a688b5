// The file table's column geometry, shared by the header cells and every row so that each
// title stands above its column: paddings 22 and 14, spacing 10, the spare width shared
// 5 : 1.6 : 2.2. What identifies a file comes first: each column keeps its `floors` (the name
// about 20 characters, the date its whole value), taking width from the others above theirs;
// then the size and time columns grow to their `minimums` (their titles whole) from the name's
// width above its floor. A title that still does not fit is elided.
.pragma library

var stretches = [5, 1.6, 2.2]

// Moves width to column `i` up to `target`, from the `donors` in turn, none below its floor.
function grow(widths, floors, i, target, donors) {
    for (var d = 0; d < donors.length && widths[i] < target; ++d) {
        var donor = donors[d]
        var give = Math.min(target - widths[i], Math.max(0, widths[donor] - floors[donor]))
        widths[donor] -= give
        widths[i] += give
    }
}

function layout(width, minimums, floors) {
    var spare = Math.max(0, width - 22 - 14 - 10 * (stretches.length - 1))
    var total = stretches.reduce(function (a, b) { return a + b }, 0)
    var widths = stretches.map(function (stretch) { return spare * stretch / total })
    var hard = [0, 0, 0]
    var soft = [0, 0, 0]
    for (var k = 0; k < 3; ++k) {
        hard[k] = floors ? floors[k] || 0 : 0
        soft[k] = minimums ? minimums[k] || 0 : 0
    }
    var none = [0, 0, 0]
    grow(widths, none, 2, hard[2], [0, 1])
    grow(widths, [0, hard[1], hard[2]], 0, hard[0], [1, 2])
    grow(widths, [hard[0], 0, hard[2]], 1, hard[1], [0])
    grow(widths, hard, 2, soft[2], [0])
    grow(widths, hard, 1, soft[1], [0])
    var cells = []
    var x = 22
    for (var j = 0; j < widths.length; ++j) {
        cells.push({ x: x, width: widths[j] })
        x += widths[j] + 10
    }
    return cells
}
