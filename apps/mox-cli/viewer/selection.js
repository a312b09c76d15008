
// ---------------------------------------------------------------------------
// Selection over accounting pieces: per (step class, piece) sums that the flame graph
// and the details panel share. A (class, piece) pair is one "piece kind": all its
// pieces have the same fields, so filters and flame paths are decided once per pair.

const Selection = (() => {
  const { PIECE_MAIN, PIECE_WAIT, PIECES, BOUNDARY_WAIT, BOUNDARY_SAMPLING, splitPieces } = Segments;
  const { matchesFilters, focusLabel, flameLevels } = Focus;

  // The piece kind of piece `piece` of a sample of step `step`.
  function pieceKind(model, step, piece) {
    return model.stepClass[step] * PIECES + piece;
  }

  // The fields of the pieces of piece kind `kind`: its steps', or those of the
  // synchronization before or after its phase's bounds.
  function pieceItem(model, kind) {
    const step = model.classItems[Math.floor(kind / PIECES)];
    const piece = kind % PIECES;
    if (piece === PIECE_MAIN) return step;
    return Object.assign({}, step, {
      kind: "synchronization", kernel: piece === PIECE_WAIT ? BOUNDARY_WAIT : BOUNDARY_SAMPLING,
    });
  }

  // Per piece kind, over every accounting piece in tile order: the count, the sum of
  // durations, where the kind was first met and its longest piece (the first met on
  // ties). Filters only choose among piece kinds, so a selection adds these up; they
  // depend on the timeline alone and are kept with it.
  function pieceTotals(model) {
    const timeline = model.timeline;
    if (!timeline.pieceTotals) timeline.pieceTotals = Tasks.finish(totalPieces(model));
    return timeline.pieceTotals;
  }

  // The totals of pieceTotals, a chunk of rows at a time.
  function* totalPieces(model) {
    const kinds = model.classStep.length * PIECES;
    const counts = new Float64Array(kinds), sums = new Float64Array(kinds);
    const first = new Float64Array(kinds).fill(-1);
    const longest = new Float64Array(kinds).fill(-1), longestAt = new Float64Array(kinds);
    const longestStart = new Float64Array(kinds), longestTile = new Int32Array(kinds);
    let stepKind = 0, tileIndex = 0, position = 0;
    const visit = (piece, start, end) => {
      const k = stepKind + piece;
      const d = end - start;
      if (counts[k] === 0) first[k] = position;
      counts[k]++;
      sums[k] += d;
      if (d > longest[k]) {
        longest[k] = d;
        longestAt[k] = position;
        longestStart[k] = start;
        longestTile[k] = tileIndex;
      }
      position++;
    };
    const { offset, duration, step, classBounds, stepClass } = model;
    let visited = 0;
    for (let t = 0; t < model.tiles.length; t++) {
      const tile = model.tiles[t];
      tileIndex = t;
      for (let i = tile.begin; i < tile.end; i++) {
        stepKind = stepClass[step[i]] * PIECES;
        const b = classBounds[stepClass[step[i]]];
        const s = offset[i];
        if (b === null) visit(PIECE_MAIN, s, s + duration[i]);
        else splitPieces(s, s + duration[i], b, visit);
      }
      visited += tile.end - tile.begin;
      if (visited >= Tasks.CHUNK) { visited = 0; yield; }
    }
    return { counts, sums, first, longest, longestAt, longestStart, longestTile };
  }

  // What `filters` select: the piece kinds in the order first met, their number of
  // pieces and total, the number of distinct operations and the longest piece.
  function selection(model, filters) {
    const totals = pieceTotals(model);
    const { counts, sums, first, longest, longestAt } = totals;
    const order = [];
    for (let k = 0; k < counts.length; k++) {
      if (counts[k] > 0 && matchesFilters(pieceItem(model, k), filters)) order.push(k);
    }
    // In the order the kinds were first met, as a walk over the pieces adds them up.
    order.sort((a, b) => first[a] - first[b]);
    let total = 0, samples = 0, best = -1;
    const operations = new Set();
    for (const k of order) {
      total += sums[k];
      samples += counts[k];
      operations.add(pieceItem(model, k).operation);
      if (best < 0 || longest[k] > longest[best] || (longest[k] === longest[best] && longestAt[k] < longestAt[best])) best = k;
    }
    return {
      order, sums, samples, total, operations: operations.size,
      longest: best < 0 ? null : {
        start: totals.longestStart[best], end: totals.longestStart[best] + longest[best],
        tile: model.tiles[totals.longestTile[best]].physicalTile, operation: pieceItem(model, best).operation,
      },
    };
  }

  // The flame tree of a selection: nodes keyed by their level's JSON text under their
  // parent, valued by the durations of the pieces below them.
  function flameTree(model, chosen, focus) {
    const root = { name: focusLabel(focus), focus: focus || null, value: 0, children: new Map() };
    const pathOf = flamePaths(model, focus);
    for (const k of chosen.order) {
      const value = chosen.sums[k];
      root.value += value;
      let node = root;
      for (const { key, level } of pathOf(k)) {
        let child = node.children.get(key);
        if (!child) {
          child = { name: focusLabel(level), focus: level, value: 0, children: new Map() };
          node.children.set(key, child);
        }
        child.value += value;
        node = child;
      }
    }
    return root;
  }

  // The flame path of piece kind k under `focus`: its levels, each with its JSON text.
  // Paths depend on the focus alone, so the model keeps those of the last focus asked
  // for, and filter changes build their trees without computing a level again.
  function flamePaths(model, focus) {
    const focusText = JSON.stringify(focus || null);
    if (!model.flamePaths || model.flamePaths.focusText !== focusText) {
      model.flamePaths = { focusText, paths: new Array(model.classStep.length * PIECES) };
    }
    const paths = model.flamePaths.paths;
    return (k) => paths[k] || (paths[k] =
      flameLevels(pieceItem(model, k), focus).map((level) => ({ key: JSON.stringify(level), level })));
  }

  return { pieceKind, pieceItem, pieceTotals, totalPieces, selection, flameTree };
})();
