// The room grid's geometry: columns of at most 450 px, 12 px apart, tiles 1.4 times as
// wide as high.
.pragma library

const maxColumnWidth = 450
const spacing = 12
const aspectRatio = 1.4

function columns(width) {
    return Math.max(1, Math.ceil(width / (maxColumnWidth + spacing)))
}

function tileWidth(width) {
    const count = columns(width)
    return Math.max(0, (width - spacing * (count - 1)) / count)
}

function tileHeight(width) {
    return tileWidth(width) / aspectRatio
}
