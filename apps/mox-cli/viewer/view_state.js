
// ---------------------------------------------------------------------------
// The viewer's state: the filters, the focus, the time cursor, the timeline's row height
// and start, and the view with the undo list of the views before it.

const ViewState = (() => {
  // Zoom factors of a zoom step (buttons and keys) and of a wheel step.
  const ZOOM_STEP = 1.35, WHEEL_STEP = 1.2;

  function createState() {
    return {
      query: "", kind: "all", focus: null, time: null, viewStart: 0, viewEnd: null,
      rowHeight: 1, crop: true, undo: [],
    };
  }

  // The view as [start, end]; no end means the full end.
  function view(state, fullEnd) {
    return [state.viewStart, state.viewEnd === null ? fullEnd : state.viewEnd];
  }

  function filters(state) {
    return { query: state.query, kind: state.kind, focus: state.focus };
  }

  function clampView(start, end, fullEnd) {
    start = Math.min(Math.max(start, 0), fullEnd);
    // At least one cycle wide, even at the very end of the profile.
    end = Math.max(start + 1, Math.min(end, fullEnd));
    return [Math.round(start), Math.round(end)];
  }

  // The view after zooming by `factor` around `anchor`, which keeps its relative place.
  function zoomedView(start, end, factor, anchor, fullEnd) {
    const span = end - start;
    const relative = span > 0 ? (anchor - start) / span : 0.5;
    const next = Math.max(1, Math.min(fullEnd, span / factor));
    let from = anchor - relative * next;
    if (from < 0) from = 0;
    if (from + next > fullEnd) from = fullEnd - next;
    return [from, from + next];
  }

  // Remembers the current view for undo, unless it is the last one remembered.
  function record(state, fullEnd) {
    const [start, end] = view(state, fullEnd);
    const last = state.undo[state.undo.length - 1];
    if (!last || last[0] !== start || last[1] !== end) state.undo.push([start, end]);
  }

  function applyView(state, fullEnd, start, end, remember = true) {
    if (remember) record(state, fullEnd);
    [state.viewStart, state.viewEnd] = clampView(start, end, fullEnd);
  }

  // The view that zooming by `factor` around `anchor` leads to: by default around the
  // time cursor, held inside the view, or else the view's middle.
  function zoomTarget(state, fullEnd, factor, anchor) {
    const [start, end] = view(state, fullEnd);
    if (anchor === undefined) {
      anchor = state.time !== null ? Math.min(end, Math.max(start, state.time)) : (start + end) / 2;
    }
    const [from, to] = zoomedView(start, end, factor, anchor, fullEnd);
    return clampView(from, to, fullEnd);
  }

  function zoom(state, fullEnd, factor, anchor) {
    const [from, to] = zoomTarget(state, fullEnd, factor, anchor);
    applyView(state, fullEnd, from, to);
  }

  // Back to the last view remembered; false when there is none.
  function undo(state, fullEnd) {
    const last = state.undo.pop();
    if (!last) return false;
    applyView(state, fullEnd, last[0], last[1], false);
    return true;
  }

  // The full view without focus, cursor or filters; the view left is remembered.
  function reset(state, fullEnd) {
    record(state, fullEnd);
    state.focus = null;
    state.time = null;
    state.query = "";
    state.kind = "all";
    state.viewStart = 0;
    state.viewEnd = fullEnd;
  }

  // A new timeline start: the cursor goes and the view is the whole new timeline.
  function restart(state, crop, fullEnd) {
    state.crop = crop;
    state.time = null;
    state.viewStart = 0;
    state.viewEnd = fullEnd;
  }

  return { ZOOM_STEP, WHEEL_STEP, createState, view, filters, clampView, zoomedView, zoomTarget, applyView, zoom, undo, reset,
    restart };
})();
