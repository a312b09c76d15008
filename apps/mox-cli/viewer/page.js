// ---------------------------------------------------------------------------
// The page: state, drawing and interaction. Runs only in a browser.

function startViewer(model) {
  const $ = (id) => document.getElementById(id);
  const els = {
    stats: $("stats"), search: $("search"), kind: $("kind"), zoomIn: $("zoomIn"), zoomOut: $("zoomOut"),
    reset: $("reset"), flame: $("flame"), overview: $("overview"), timeline: $("timeline"), details: $("details"),
    tooltip: $("tooltip"), rowHeight: $("timelineRowHeight"), timelineStart: $("timelineStart"),
    flameWrap: $("flameWrap"), overviewWrap: $("overviewWrap"), timelineWrap: $("timelineWrap"),
  };
  const state = {
    query: "", kind: "all", focus: null, time: null, viewStart: 0, viewEnd: null,
    rowHeight: 1, crop: true, undo: [],
  };
  const cache = { selection: null, selectionKey: "", matchKey: "", stepMatch: null, overview: null,
    overviewKey: "", cursor: null, cursorKey: "", details: "", colours: null, views: [], timelineDrawn: null,
    timelineImage: null, flameKey: "" };
  const segments = segmentBuffer(model.segmentRoom);
  let flameNodes = [];
  let flameTotal = 0;
  setTimelineStart(model, true);

  const rgbaCache = new Map();
  const probe = document.createElement("canvas").getContext("2d", { willReadFrequently: true });
  // A CSS colour as the canvas draws it, packed for a Uint32Array over ImageData.
  function rgba(css) {
    let value = rgbaCache.get(css);
    if (value === undefined) {
      probe.clearRect(0, 0, 1, 1);
      probe.fillStyle = css;
      probe.fillRect(0, 0, 1, 1);
      value = new Uint32Array(probe.getImageData(0, 0, 1, 1).data.buffer)[0];
      rgbaCache.set(css, value);
    }
    return value;
  }

  const fullEnd = () => model.fullEnd;
  const view = () => [state.viewStart, state.viewEnd === null ? model.fullEnd : state.viewEnd];
  const filters = () => ({ query: state.query, kind: state.kind, focus: state.focus });
  const canvasWidth = (wrap, least) => Math.max(least, wrap.clientWidth - 2);
  function sizeCanvas(canvas, width, height) {
    if (canvas.width !== width) canvas.width = width;
    if (canvas.height !== height) canvas.height = height;
    if (canvas.style.width !== width + "px") canvas.style.width = width + "px";
    if (canvas.style.height !== height + "px") canvas.style.height = height + "px";
  }

  function currentSelection() {
    const key = JSON.stringify([state.query, state.kind, state.focus, model.origin]);
    if (key !== cache.selectionKey) {
      cache.selection = selection(model, filters());
      cache.selectionKey = key;
    }
    return cache.selection;
  }

  function stepMatches() {
    const key = JSON.stringify([state.query, state.kind, state.focus]);
    if (key !== cache.matchKey) {
      const f = filters();
      cache.stepMatch = Uint8Array.from(model.steps, (step) => (matchesFilters(step, f) ? 1 : 0));
      cache.matchKey = key;
    }
    return cache.stepMatch;
  }

  // --- flame graph

  function drawFlame() {
    const canvas = els.flame;
    const width = canvasWidth(els.flameWrap, 960);
    // The flame graph does not depend on the view: unchanged filters, focus, origin
    // and width leave the canvas as it is.
    const key = JSON.stringify([state.query, state.kind, state.focus, model.origin, width]);
    if (key === cache.flameKey) return;
    cache.flameKey = key;
    const root = flameTree(model, currentSelection(), state.focus);
    const nodes = flameLayout(root, width);
    let deepest = 0;
    for (const item of nodes) deepest = Math.max(deepest, item.depth);
    canvas.width = width;
    canvas.height = FLAME_TOP + (deepest + 1) * FLAME_ROW + 8;
    canvas.style.width = width + "px";
    canvas.style.height = canvas.height + "px";
    const ctx = canvas.getContext("2d");
    ctx.fillStyle = "#ffffff";
    ctx.fillRect(0, 0, canvas.width, canvas.height);
    ctx.fillStyle = "#303030";
    ctx.font = "11px sans-serif";
    ctx.textBaseline = "middle";
    ctx.fillText(root.value > 0 ? formatCount(root.value) + " total shown" : "No samples match", 8, 9);
    flameNodes = [];
    flameTotal = root.value;
    ctx.font = "12px sans-serif";
    for (const item of nodes) {
      if (item.width < 1) continue;
      const focus = item.node.focus;
      const kind = focus && focus.kind;
      const x = item.x, y = FLAME_TOP + item.depth * FLAME_ROW;
      const drawn = Math.max(1, item.width - 1);
      ctx.fillStyle = kind ? sampleColour(kind, focus.kernel) : NO_KIND_COLOUR;
      ctx.fillRect(x, y, drawn, FLAME_BAR);
      ctx.strokeStyle = "#000000";
      ctx.lineWidth = 1;
      ctx.strokeRect(x + 0.5, y + 0.5, Math.max(0, drawn - 1), FLAME_BAR - 1);
      if (item.width > 54) {
        const fits = item.width / 7;
        const name = item.node.name;
        const label = name.length > fits ? name.slice(0, Math.max(3, Math.floor(fits) - 1)) + "..." : name;
        ctx.fillStyle = LABEL_COLOURS[kind] || "#ffffff";
        ctx.fillText(label, x + 5, y + FLAME_BAR / 2);
      }
      flameNodes.push({ node: item.node, x, y, width: drawn, root: item.depth === 0 });
    }
  }

  function flameHit(x, y) {
    for (let i = flameNodes.length - 1; i >= 0; i--) {
      const n = flameNodes[i];
      if (x >= n.x && x <= n.x + n.width && y >= n.y && y <= n.y + FLAME_BAR) return n;
    }
    return null;
  }

  // --- overview strip

  function drawOverview() {
    const canvas = els.overview;
    const width = canvasWidth(els.overviewWrap, 1024);
    const key = model.origin + ":" + width;
    if (key !== cache.overviewKey) {
      const coverage = overviewCoverage(model, width);
      const strip = document.createElement("canvas");
      strip.width = width;
      strip.height = OVERVIEW_HEIGHT;
      const ctx = strip.getContext("2d");
      ctx.fillStyle = "#ffffff";
      ctx.fillRect(0, 0, width, OVERVIEW_HEIGHT);
      const tiles = Math.max(1, model.tiles.length);
      for (let c = 0; c < width; c++) {
        let bottom = OVERVIEW_HEIGHT;
        for (let k = 0; k < DRAW_KINDS.length; k++) {
          const h = (OVERVIEW_HEIGHT - 2) * coverage[k][c] / tiles;
          if (!(h > 0)) continue;
          ctx.fillStyle = KIND_COLOURS[DRAW_KINDS[k]];
          ctx.fillRect(c, bottom - h, 1, h);
          bottom -= h;
        }
      }
      cache.overview = strip;
      cache.overviewKey = key;
    }
    // The opaque strip covers every pixel, so a canvas of the right size is kept.
    sizeCanvas(canvas, width, OVERVIEW_HEIGHT);
    const ctx = canvas.getContext("2d");
    ctx.drawImage(cache.overview, 0, 0);
    const [start, end] = view();
    const x0 = start * width / model.fullEnd, x1 = end * width / model.fullEnd;
    ctx.fillStyle = "rgba(0, 0, 0, 0.22)";
    if (x0 > 0) ctx.fillRect(0, 0, x0, OVERVIEW_HEIGHT);
    if (x1 < width) ctx.fillRect(x1, 0, width - x1, OVERVIEW_HEIGHT);
    ctx.strokeStyle = SELECTED_COLOUR;
    ctx.lineWidth = 2;
    ctx.strokeRect(x0 + 1, 1, Math.max(0, x1 - x0 - 2), OVERVIEW_HEIGHT - 2);
  }

  // --- timeline

  // The timeline's keys for a view, kept for the last few views so that zooming back
  // out, undo and redraws that leave the view as it is reuse them.
  function viewKeys(width, viewStart, viewEnd) {
    const key = [viewStart, viewEnd, width, model.origin].join(":");
    const at = cache.views.findIndex((entry) => entry.key === key);
    const entry = at >= 0 ? cache.views.splice(at, 1)[0] : { key, keys: timelineKeys(model, width, viewStart, viewEnd) };
    cache.views.unshift(entry);
    cache.views.length = Math.min(cache.views.length, KEPT_VIEWS);
    return entry.keys;
  }

  function drawTimeline() {
    const canvas = els.timeline;
    const width = canvasWidth(els.timelineWrap, 1024);
    const rowHeight = state.rowHeight;
    const height = rowHeight * Math.max(1, model.tiles.length);
    // Every pixel is written below, so a canvas of the right size is kept rather than
    // reallocated.
    sizeCanvas(canvas, width, height);
    const ctx = canvas.getContext("2d");
    const [viewStart, viewEnd] = view();
    const keys = viewKeys(width, viewStart, viewEnd);
    const matched = stepMatches();
    if (cache.colours === null || cache.colours.matched !== matched) {
      cache.colours = { matched, values: timelineColours(model, matched, rgba) };
    }
    const colours = cache.colours.values;
    const drawn = cache.timelineDrawn;
    if (drawn === null || drawn.keys !== keys || drawn.colours !== colours || drawn.rowHeight !== rowHeight) {
      if (!cache.timelineImage || cache.timelineImage.width !== width || cache.timelineImage.height !== height) {
        cache.timelineImage = ctx.createImageData(width, height);
      }
      colourTimeline(keys, colours, new Uint32Array(cache.timelineImage.data.buffer), width, rowHeight);
      cache.timelineDrawn = { keys, colours, rowHeight };
    }
    ctx.putImageData(cache.timelineImage, 0, 0);
    if (state.time !== null && state.time >= viewStart && state.time <= viewEnd) {
      ctx.fillStyle = SELECTED_COLOUR;
      ctx.fillRect(Math.floor((state.time - viewStart) * width / (viewEnd - viewStart)), 0, 1, height);
    }
  }

  // The first accounting piece of tile row `row` active at time t.
  function pieceAt(row, t) {
    const tile = model.tiles[row];
    if (!tile) return null;
    for (let i = tile.begin; i < tile.end; i++) {
      const s = model.offset[i], e = s + model.duration[i];
      if (!(s <= t && t < e)) continue;
      let found = null;
      splitPieces(s, e, model.stepBounds[model.step[i]], (piece, start, end) => {
        if (found === null && start <= t && t < end) found = { index: i, piece, start, end };
      });
      if (found) return found;
    }
    return null;
  }

  function pieceDrawingKind(found, t) {
    return found.piece === PIECE_MAIN ? drawingKindAt(model, found.index, t, segments) : "synchronization";
  }

  // --- details panel

  function topCounts(counts) {
    return Array.from(counts.entries())
      .sort((a, b) => b[1] - a[1] || (a[0] < b[0] ? -1 : a[0] > b[0] ? 1 : 0))
      .slice(0, 4);
  }

  function cursorFacts(t) {
    const key = t + ":" + model.origin;
    if (key === cache.cursorKey) return cache.cursor;
    const kinds = new Map(DRAW_KINDS.map((kind) => [kind, 0]));
    const operations = new Map(), kernels = new Map(), metadata = new Map();
    let active = 0;
    const bump = (map, name) => map.set(name, (map.get(name) || 0) + 1);
    for (let i = 0; i < model.sampleCount; i++) {
      const s = model.offset[i], e = s + model.duration[i];
      if (!(s <= t && t < e)) continue;
      splitPieces(s, e, model.stepBounds[model.step[i]], (piece, start, end) => {
        if (!(start <= t && t < end)) return;
        const item = pieceItem(model, model.step[i] * 3 + piece);
        active++;
        bump(kinds, pieceDrawingKind({ index: i, piece }, t));
        bump(operations, item.operation);
        if (item.kernel) bump(kernels, item.kernel);
        for (const entry of item.metadata) if (!isBlankEntry(entry)) bump(metadata, metadataText(entry));
      });
    }
    cache.cursor = { active, kinds, operations: topCounts(operations), kernels: topCounts(kernels),
      metadata: topCounts(metadata) };
    cache.cursorKey = key;
    return cache.cursor;
  }

  function detailItem(key, valueHtml, className) {
    return '<div class="item"><span class="key">' + escapeHtml(key) + '</span><span class="value' +
      (className ? " " + className : "") + '">' + valueHtml + "</span></div>";
  }

  // Names come from the profile and may be of any length; laying out one unbroken word
  // of a million characters takes the browser minutes. Longer texts are shown cut,
  // with the whole text in the title.
  const DETAIL_TEXT_LIMIT = 200;

  function cutText(text) {
    if (text.length <= DETAIL_TEXT_LIMIT) return text;
    const code = text.charCodeAt(DETAIL_TEXT_LIMIT - 1);
    const end = code >= 0xd800 && code < 0xdc00 ? DETAIL_TEXT_LIMIT - 1 : DETAIL_TEXT_LIMIT;
    return text.slice(0, end) + "\u2026";
  }

  // A title attribute holding the whole text when what is shown was cut from it.
  function fullTitle(shown, full) {
    return shown === full ? "" : ' title="' + escapeHtml(full) + '"';
  }

  function cutSpan(shown, full) {
    return "<span" + fullTitle(shown, full) + ">" + escapeHtml(shown) + "</span>";
  }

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

  function drawDetails() {
    let html = "";
    if (state.time !== null) {
      const facts = cursorFacts(state.time);
      html += detailItem("Offset", escapeHtml(formatCount(state.time)));
      html += detailItem("Active tiles", escapeHtml(formatCount(facts.active)));
      html += detailItem("Active kinds",
        escapeHtml(DRAW_KINDS.map((kind) => kind + " " + facts.kinds.get(kind)).join(", ")));
      html += detailItem("Top active ops", linkList(facts.operations, "operation"), "links");
      html += detailItem("Top kernels", linkList(facts.kernels, "kernel"), "links");
      html += detailItem("Top metadata",
        cutSpan(countList(facts.metadata, cutText), countList(facts.metadata, (text) => text)));
    }
    const chosen = currentSelection();
    html += detailItem("Selected samples", escapeHtml(formatCount(chosen.samples)));
    html += detailItem("Selected total", escapeHtml(formatCount(chosen.total)));
    html += detailItem("Operations", escapeHtml(formatCount(chosen.operations)));
    html += detailItem("Longest range",
      escapeHtml(chosen.longest ? formatRange(chosen.longest.start, chosen.longest.end) : "none"));
    const owner = chosen.longest ? "tile " + chosen.longest.tile + " " : "";
    html += detailItem("Longest owner", chosen.longest
      ? cutSpan(owner + cutText(chosen.longest.operation), owner + chosen.longest.operation) : escapeHtml("none"));
    if (html !== cache.details) {
      els.details.innerHTML = html;
      cache.details = html;
    }
  }

  // --- render, view and zoom

  function render() {
    state.query = els.search.value.trim().toLowerCase();
    state.kind = els.kind.value;
    state.rowHeight = Number(els.rowHeight.value) || 1;
    const crop = els.timelineStart.value !== "shared";
    if (crop !== state.crop) {
      state.crop = crop;
      setTimelineStart(model, crop);
      state.time = null;
      state.viewStart = 0;
      state.viewEnd = model.fullEnd;
    }
    drawFlame();
    drawOverview();
    drawTimeline();
    drawDetails();
    const [start, end] = view();
    els.stats.textContent = statsLine(model.tiles.length, model.sampleCount, start, end, model.origin, model.clockHz);
  }

  function applyView(start, end, record) {
    const [viewStart, viewEnd] = view();
    if (record !== false) {
      const last = state.undo[state.undo.length - 1];
      if (!last || last[0] !== viewStart || last[1] !== viewEnd) state.undo.push([viewStart, viewEnd]);
    }
    [state.viewStart, state.viewEnd] = clampView(start, end, fullEnd());
    render();
  }

  function zoom(factor, anchor) {
    const [start, end] = view();
    if (anchor === undefined) {
      anchor = state.time !== null ? Math.min(end, Math.max(start, state.time)) : (start + end) / 2;
    }
    const [from, to] = zoomedView(start, end, factor, anchor, fullEnd());
    applyView(from, to);
  }

  function undo() {
    const last = state.undo.pop();
    if (last) applyView(last[0], last[1], false);
  }

  function reset() {
    const [start, end] = view();
    const last = state.undo[state.undo.length - 1];
    if (!last || last[0] !== start || last[1] !== end) state.undo.push([start, end]);
    state.focus = null;
    state.time = null;
    state.viewStart = 0;
    state.viewEnd = model.fullEnd;
    els.search.value = "";
    els.kind.value = "all";
    render();
  }

  // --- pointer helpers

  function canvasPoint(canvas, event) {
    const rect = canvas.getBoundingClientRect();
    return {
      x: (event.clientX - rect.left) * (rect.width > 0 ? canvas.width / rect.width : 1),
      y: (event.clientY - rect.top) * (rect.height > 0 ? canvas.height / rect.height : 1),
    };
  }

  function timeAt(canvas, x) {
    if (canvas === els.overview) return Math.round(x * model.fullEnd / canvas.width);
    const [start, end] = view();
    return Math.round(start + x * (end - start) / canvas.width);
  }

  function showTooltip(lines, event) {
    els.tooltip.innerHTML = lines.map((line) => "<div>" + escapeHtml(line) + "</div>").join("");
    els.tooltip.style.display = "block";
    els.tooltip.style.left = Math.min(event.clientX + 12, window.innerWidth - 380) + "px";
    els.tooltip.style.top = event.clientY + 12 + "px";
  }

  function hideTooltip() {
    els.tooltip.style.display = "none";
  }

  // --- interaction

  els.search.addEventListener("input", () => { state.focus = null; render(); });
  els.kind.addEventListener("change", () => { state.focus = null; render(); });
  els.rowHeight.addEventListener("change", render);
  els.timelineStart.addEventListener("change", render);
  els.zoomIn.addEventListener("click", () => zoom(ZOOM_STEP));
  els.zoomOut.addEventListener("click", () => zoom(1 / ZOOM_STEP));
  els.reset.addEventListener("click", reset);
  window.addEventListener("resize", render);

  document.addEventListener("keydown", (event) => {
    const active = document.activeElement;
    if (active && /^(INPUT|SELECT|TEXTAREA)$/.test(active.tagName)) return;
    if (event.ctrlKey || event.metaKey || event.altKey) return;
    if (event.key === "+" || event.key === "=") zoom(ZOOM_STEP);
    else if (event.key === "-") zoom(1 / ZOOM_STEP);
    else if (event.key === "0" || event.key === "Escape") reset();
    else return;
    event.preventDefault();
  });

  els.details.addEventListener("click", (event) => {
    const link = event.target.closest("[data-profile-focus]");
    if (!link) return;
    state.focus = JSON.parse(link.getAttribute("data-profile-focus"));
    render();
  });

  els.flame.addEventListener("mousemove", (event) => {
    const point = canvasPoint(els.flame, event);
    const hit = flameHit(point.x, point.y);
    if (!hit) return hideTooltip();
    const focus = hit.node.focus;
    const percent = flameTotal > 0 ? (100 * hit.node.value / flameTotal).toFixed(2) : "0.00";
    showTooltip([hit.node.name, formatCount(hit.node.value) + " total", percent + "% shown",
      (focus && focus.kind) || ""].filter((line) => line !== ""), event);
  });
  els.flame.addEventListener("mouseleave", hideTooltip);
  els.flame.addEventListener("click", (event) => {
    const point = canvasPoint(els.flame, event);
    const hit = flameHit(point.x, point.y);
    if (!hit || hit.root) return;
    state.focus = Object.assign({}, hit.node.focus);
    render();
  });
  els.flame.addEventListener("contextmenu", (event) => {
    event.preventDefault();
    state.focus = widenFocus(state.focus);
    render();
  });

  let drag = null;
  let ignoreClick = false;
  for (const canvas of [els.timeline, els.overview]) {
    canvas.addEventListener("mousedown", (event) => {
      if (event.button !== 0) return;
      drag = { canvas, clientX: event.clientX, x: canvasPoint(canvas, event).x, moved: false };
    });
    canvas.addEventListener("mousemove", (event) => {
      if (drag && drag.canvas === canvas && Math.abs(event.clientX - drag.clientX) > DRAG_PIXELS) {
        drag.moved = true;
        return hideTooltip();
      }
      if (canvas !== els.timeline) return;
      const point = canvasPoint(canvas, event);
      const t = timeAt(canvas, point.x);
      const row = Math.floor(point.y / state.rowHeight);
      const found = pieceAt(row, t);
      if (!found) return hideTooltip();
      const sample = sampleAt(model, found.index);
      const item = pieceItem(model, model.step[found.index] * 3 + found.piece);
      showTooltip([
        "tile " + model.tiles[row].physicalTile,
        item.kernel || item.operation,
        pieceDrawingKind(found, t) + " phase " + sample.phase + " epoch " + sample.epoch,
        "range " + formatRange(found.start, found.end),
        item.metadata.filter((entry) => !isBlankEntry(entry)).map(metadataText).join(", "),
      ], event);
    });
    canvas.addEventListener("mouseleave", hideTooltip);
    canvas.addEventListener("click", (event) => {
      if (ignoreClick) {
        ignoreClick = false;
        return;
      }
      const point = canvasPoint(canvas, event);
      if (point.x < 0 || point.x >= canvas.width || point.y < 0 || point.y >= canvas.height) {
        state.time = null;
      } else {
        const t = timeAt(canvas, point.x);
        const tolerance = Math.ceil(model.fullEnd / canvas.width * 2);
        state.time = state.time !== null && Math.abs(t - state.time) <= tolerance ? null : t;
      }
      render();
    });
    canvas.addEventListener("contextmenu", (event) => {
      event.preventDefault();
      undo();
    });
    canvas.addEventListener("wheel", (event) => {
      if (!event.shiftKey) return;
      event.preventDefault();
      const delta = event.deltaY || event.deltaX;
      if (delta === 0) return;
      zoom(delta < 0 ? WHEEL_STEP : 1 / WHEEL_STEP, timeAt(canvas, canvasPoint(canvas, event).x));
    }, { passive: false });
  }
  window.addEventListener("mouseup", (event) => {
    const pressed = drag;
    drag = null;
    if (!pressed || !pressed.moved) return;
    ignoreClick = true;
    setTimeout(() => { ignoreClick = false; }, 0);
    const a = timeAt(pressed.canvas, pressed.x);
    const b = timeAt(pressed.canvas, canvasPoint(pressed.canvas, event).x);
    applyView(Math.min(a, b), Math.max(a, b));
  });

  render();
  performance.mark("mox-first-draw");
  return { state, render };
}

performance.mark("mox-data");
const MODEL = decodeProfile(DATA);
// The model holds all it needs; the document's members go, so the browser can free them.
for (const member of Object.keys(DATA)) delete DATA[member];
if (typeof document !== "undefined") window.moxViewer = startViewer(MODEL);
