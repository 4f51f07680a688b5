// The file table's column geometry, shared by the header cells and every row so that each
// title stands above its column: paddings 22 and 14, spacing 10, the spare width shared
// 5 : 1.6 : 2.2. The size and time columns keep at least their `minimums` (their titles whole);
// the name column gives up what they take.
.pragma library

var stretches = [5, 1.6, 2.2]

function layout(width, minimums) {
    var spare = Math.max(0, width - 22 - 14 - 10 * (stretches.length - 1))
    var total = stretches.reduce(function (a, b) { return a + b }, 0)
    var widths = stretches.map(function (stretch) { return spare * stretch / total })
    for (var i = 1; i < widths.length; ++i) {
        var floor = Math.min(minimums ? minimums[i] || 0 : 0, widths[i] + widths[0])
        if (widths[i] < floor) {
            widths[0] -= floor - widths[i]
            widths[i] = floor
        }
    }
    var cells = []
    var x = 22
    for (var j = 0; j < widths.length; ++j) {
        cells.push({ x: x, width: widths[j] })
        x += widths[j] + 10
    }
    return cells
}
