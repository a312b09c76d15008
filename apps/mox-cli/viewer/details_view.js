
// ---------------------------------------------------------------------------
// The details panel: what is active at the time cursor, and what the filters select.

const DetailsView = (() => {
  const { DRAW_KINDS } = Kinds;
  const { formatCount, formatRange, escapeHtml, cutText, metadataText, isBlankEntry } = Formats;
  const { PIECE_MAIN, splitPieces, segmentBuffer, drawingKindAt } = Segments;
  const { pieceKind, pieceItem } = Selection;
  const { firstReaching } = Model;
  // Top lists show this many names.
  const TOP = 4;

  // The TOP largest counts of `counts` (a name -> count map), ties by name.
  function topCounts(counts) {
    return Array.from(counts.entries())
      .sort((a, b) => b[1] - a[1] || (a[0] < b[0] ? -1 : a[0] > b[0] ? 1 : 0))
      .slice(0, TOP);
  }

  // Over every accounting piece active at time t, filters ignored: their number, the
  // count per drawing kind and the top operations, kernels and metadata texts.
  function cursorFacts(model, t, out) {
    const kinds = new Map(DRAW_KINDS.map((kind) => [kind, 0]));
    const operations = new Map(), kernels = new Map(), metadata = new Map();
    let active = 0;
    const bump = (map, name) => map.set(name, (map.get(name) || 0) + 1);
    // In each row, from the first sample that reaches past t; in a row in time order,
    // up to the first that starts after it.
    const visit = (i) => {
      const s = model.offset[i], e = s + model.duration[i];
      if (!(s <= t && t < e)) return;
      splitPieces(s, e, model.classBounds[model.stepClass[model.step[i]]], (piece, start, end) => {
        if (!(start <= t && t < end)) return;
        const item = pieceItem(model, pieceKind(model, model.step[i], piece));
        active++;
        bump(kinds, piece === PIECE_MAIN ? drawingKindAt(model, i, t, out) : "synchronization");
        bump(operations, item.operation);
        if (item.kernel) bump(kernels, item.kernel);
        for (const entry of item.metadata) if (!isBlankEntry(entry)) bump(metadata, metadataText(entry));
      });
    };
    model.tiles.forEach((tile, r) => {
      const sorted = model.rowSorted[r] === 1;
      for (let i = firstReaching(model, r, t); i < tile.end; i++) {
        if (model.offset[i] > t && sorted) break;
        visit(i);
      }
    });
    return { active, kinds, operations: topCounts(operations), kernels: topCounts(kernels), metadata: topCounts(metadata) };
  }

  function detailItem(key, valueHtml, className) {
    return '<div class="item"><span class="key">' + escapeHtml(key) + '</span><span class="value' +
      (className ? " " + className : "") + '">' + valueHtml + "</span></div>";
  }

  // A title attribute holding the whole text when what is shown was cut from it.
  function fullTitle(shown, full) {
    return shown === full ? "" : ' title="' + escapeHtml(full) + '"';
  }

  function cutSpan(shown, full) {
    return "<span" + fullTitle(shown, full) + ">" + escapeHtml(shown) + "</span>";
  }

  // Buttons "{name} ({count})" that set the focus to {member: name}.
  function linkList(entries, member) {
    if (entries.length === 0) return escapeHtml("none");
    return entries.map(([name, count]) => {
      const label = cutText(name) + " (" + count + ")";
      return '<button type="button"' + fullTitle(label, name + " (" + count + ")") + ' data-profile-focus="' +
        escapeHtml(JSON.stringify({ [member]: name })) + '">' + escapeHtml(label) + "</button>";
    }).join("");
  }

  function countList(entries, cut) {
    return entries.length === 0 ? "none" : entries.map(([text, count]) => cut(text) + " (" + count + ")").join(", ");
  }

  function createDetailsView(viewer, panel) {
    const { model, state } = viewer;
    const out = segmentBuffer(model.longestSweep);
    let cursor = null, cursorKey = "", shown = "";

    function factsAt(t) {
      const key = t + ":" + model.origin;
      if (key !== cursorKey) {
        cursor = cursorFacts(model, t, out);
        cursorKey = key;
      }
      return cursor;
    }

    function draw() {
      let html = "";
      if (state.time !== null) {
        const facts = factsAt(state.time);
        html += detailItem("Offset", escapeHtml(formatCount(state.time)));
        html += detailItem("Active tiles", escapeHtml(formatCount(facts.active)));
        html += detailItem("Active kinds",
          escapeHtml(DRAW_KINDS.map((kind) => kind + " " + facts.kinds.get(kind)).join(", ")));
        html += detailItem("Top active ops", linkList(facts.operations, "operation"), "links");
        html += detailItem("Top kernels", linkList(facts.kernels, "kernel"), "links");
        html += detailItem("Top metadata",
          cutSpan(countList(facts.metadata, cutText), countList(facts.metadata, (text) => text)));
      }
      const chosen = viewer.selection();
      html += detailItem("Selected samples", escapeHtml(formatCount(chosen.samples)));
      html += detailItem("Selected total", escapeHtml(formatCount(chosen.total)));
      html += detailItem("Operations", escapeHtml(formatCount(chosen.operations)));
      html += detailItem("Longest range",
        escapeHtml(chosen.longest ? formatRange(chosen.longest.start, chosen.longest.end) : "none"));
      const owner = chosen.longest ? "tile " + chosen.longest.tile + " " : "";
      html += detailItem("Longest owner", chosen.longest
        ? cutSpan(owner + cutText(chosen.longest.operation), owner + chosen.longest.operation) : escapeHtml("none"));
      if (html !== shown) {
        panel.innerHTML = html;
        shown = html;
      }
    }

    return { draw };
  }

  return { cursorFacts, createDetailsView };
})();
