// ---------------------------------------------------------------------------
// Filters and focus.

function matchesFocus(item, focus) {
  if (!focus) return true;
  if ("kind" in focus && focus.kind !== item.kind) return false;
  if ("operation" in focus && focus.operation !== item.operation) return false;
  if ("phase" in focus && focus.phase !== item.phase) return false;
  if ("epoch" in focus && focus.epoch !== item.epoch) return false;
  if ("kernel" in focus && focus.kernel !== item.kernel) return false;
  if ("metadata" in focus &&
    !item.metadata.some((entry) => !isBlankEntry(entry) && metadataText(entry) === focus.metadata)) return false;
  return true;
}

function matchesFilters(item, filters) {
  return (filters.kind === "all" || filters.kind === item.kind) &&
    (filters.query === "" || item.operation.toLowerCase().includes(filters.query)) &&
    matchesFocus(item, filters.focus);
}

function focusLabel(focus) {
  if (!focus) return "profile";
  if ("metadata" in focus) return focus.metadata;
  if ("operation" in focus) return focus.operation;
  if ("phase" in focus) return "phase " + focus.phase + " epoch " + focus.epoch;
  if ("kernel" in focus) return focus.kernel;
  if ("kind" in focus) return focus.kind;
  return "profile";
}

// Right click on the flame graph: the next wider focus, or null.
function widenFocus(focus) {
  if (!focus) return null;
  const wider = Object.assign({}, focus);
  if ("metadata" in wider) delete wider.metadata;
  else if ("operation" in wider) delete wider.operation;
  else if ("phase" in wider || "epoch" in wider) { delete wider.phase; delete wider.epoch; }
  else if ("kernel" in wider) delete wider.kernel;
  else return null;
  return Object.keys(wider).length === 0 ? null : wider;
}

// The flame graph levels of an accounting piece, after the level of the focus.
function flameLevels(item, focus) {
  const levels = [{ kind: item.kind }];
  if (item.kernel) levels.push({ kind: item.kind, kernel: item.kernel });
  const phase = item.kernel
    ? { kind: item.kind, kernel: item.kernel, phase: item.phase, epoch: item.epoch }
    : { kind: item.kind, phase: item.phase, epoch: item.epoch };
  levels.push(phase);
  const operation = Object.assign({}, phase, { operation: item.operation });
  levels.push(operation);
  if (focus && "operation" in focus) {
    for (const entry of item.metadata) {
      if (!isBlankEntry(entry)) levels.push(Object.assign({}, operation, { metadata: metadataText(entry) }));
    }
  }
  if (!focus) return levels;
  const focusText = JSON.stringify(focus);
  let at = levels.findIndex((level) => JSON.stringify(level) === focusText);
  if (at < 0) at = levels.findIndex((level) => Object.keys(focus).every((key) => level[key] === focus[key]));
  return at < 0 ? levels : levels.slice(at + 1);
}

// ---------------------------------------------------------------------------
// Selection over accounting pieces: per (step, piece) sums that the flame graph and
// the details panel share. A (step, piece) pair is one "piece kind": all its
// pieces have the same fields, so filters and flame paths are decided once per pair.

function pieceItem(model, pieceKind) {
  const step = model.steps[Math.floor(pieceKind / 3)];
  const piece = pieceKind % 3;
  if (piece === PIECE_MAIN) return step;
  return Object.assign({}, step, {
    kind: "synchronization", kernel: piece === PIECE_WAIT ? BOUNDARY_WAIT : BOUNDARY_SAMPLING,
  });
}

// Per piece kind, over every accounting piece in tile order: the count, the sum of
// durations, where the kind was first met and its longest piece (the first met on
// ties). Filters only choose among piece kinds, so a selection adds these up; they
// depend on the origin alone and are kept on the model until it changes.
function pieceTotals(model) {
  if (model.pieceTotals !== null && model.pieceTotals.origin === model.origin) return model.pieceTotals;
  const kinds = model.steps.length * 3;
  const counts = new Float64Array(kinds), sums = new Float64Array(kinds);
  const first = new Float64Array(kinds).fill(-1);
  const longest = new Float64Array(kinds).fill(-1), longestAt = new Float64Array(kinds);
  const longestStart = new Float64Array(kinds), longestTile = new Int32Array(kinds);
  let pieceKind = 0, tileIndex = 0, position = 0;
  const visit = (piece, start, end) => {
    const k = pieceKind + piece;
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
  const { offset, duration, step, stepBounds } = model;
  model.tiles.forEach((tile, t) => {
    tileIndex = t;
    for (let i = tile.begin; i < tile.end; i++) {
      pieceKind = step[i] * 3;
      const b = stepBounds[step[i]];
      const s = offset[i];
      if (b === null) visit(PIECE_MAIN, s, s + duration[i]);
      else splitPieces(s, s + duration[i], b, visit);
    }
  });
  model.pieceTotals = { origin: model.origin, counts, sums, first, longest, longestAt, longestStart, longestTile };
  return model.pieceTotals;
}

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
    operations.add(model.steps[Math.floor(k / 3)].operation);
    if (best < 0 || longest[k] > longest[best] || (longest[k] === longest[best] && longestAt[k] < longestAt[best])) best = k;
  }
  return {
    order, sums, samples, total, operations: operations.size,
    longest: best < 0 ? null : {
      start: totals.longestStart[best], end: totals.longestStart[best] + longest[best],
      tile: model.tiles[totals.longestTile[best]].physicalTile, operation: model.steps[Math.floor(best / 3)].operation,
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
    model.flamePaths = { focusText, paths: new Array(model.steps.length * 3) };
  }
  const paths = model.flamePaths.paths;
  return (k) => paths[k] || (paths[k] =
    flameLevels(pieceItem(model, k), focus).map((level) => ({ key: JSON.stringify(level), level })));
}

// Flame layout: children sorted by value, then name; each gets its share of the
// parent's width; children narrower than 0.75 px are left out with their subtree.
function flameLayout(root, width) {
  const nodes = [];
  if (!(root.value > 0)) return nodes;
  const place = (node, x, w, depth) => {
    nodes.push({ node, x, width: w, depth });
    const children = Array.from(node.children.values());
    children.sort((a, b) => b.value - a.value || a.name.localeCompare(b.name));
    let cursor = x;
    for (const child of children) {
      const share = node.value > 0 ? w * child.value / node.value : 0;
      if (share >= 0.75) place(child, cursor, share, depth + 1);
      cursor += share;
    }
  };
  place(root, 0, width, 0);
  return nodes;
}

