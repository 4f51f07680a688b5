// The file table's column geometry, shared by the header cells and every row so that each
// title stands above its column: paddings 22 and 14, spacing 10, zero minimums, the spare
// width shared 5 : 1.6 : 2.2.
.pragma library

var stretches = [5, 1.6, 2.2]

function layout(width) {
    var spare = Math.max(0, width - 22 - 14 - 10 * (stretches.length - 1))
    var total = stretches.reduce(function (a, b) { return a + b }, 0)
    var cells = []
    var x = 22
    for (var i = 0; i < stretches.length; ++i) {
        var w = spare * stretches[i] / total
        cells.push({ x: x, width: w })
        x += w + 10
    }
    return cells
}
