
// ---------------------------------------------------------------------------
// The tooltip: lines of text next to the pointer, for a flame node or a timeline piece.

const TooltipView = (() => {
  const { formatCount, formatRange, escapeHtml, metadataText, isBlankEntry } = Formats;
  const { pieceKind, pieceItem } = Selection;
  // Placed this far right of and below the pointer, and never closer than RIGHT_ROOM
  // to the window's right edge.
  const OFFSET = 12, RIGHT_ROOM = 380;

  function createTooltip(element) {
    function show(lines, event) {
      element.innerHTML = lines.map((line) => "<div>" + escapeHtml(line) + "</div>").join("");
      element.style.display = "block";
      element.style.left = Math.min(event.clientX + OFFSET, window.innerWidth - RIGHT_ROOM) + "px";
      element.style.top = event.clientY + OFFSET + "px";
    }

    function hide() {
      element.style.display = "none";
    }

    return { show, hide };
  }

  // A flame node's lines: its name, value, share of the flame total and kind.
  function flameLines(node, total) {
    const focus = node.focus;
    const percent = total > 0 ? (100 * node.value / total).toFixed(2) : "0.00";
    return [node.name, formatCount(node.value) + " total", percent + "% shown", (focus && focus.kind) || ""]
      .filter((line) => line !== "");
  }

  // A timeline piece's lines: its tile, kernel or else operation, drawing kind with
  // phase and epoch, range and metadata (that line may be empty).
  function pieceLines(model, row, found, drawingKind) {
    const item = pieceItem(model, pieceKind(model, model.step[found.index], found.piece));
    return [
      "tile " + model.tiles[row].physicalTile,
      item.kernel || item.operation,
      drawingKind + " phase " + item.phase + " epoch " + item.epoch,
      "range " + formatRange(found.start, found.end),
      item.metadata.filter((entry) => !isBlankEntry(entry)).map(metadataText).join(", "),
    ];
  }

  return { createTooltip, flameLines, pieceLines };
})();
