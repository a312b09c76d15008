
// ---------------------------------------------------------------------------
// The page: decodes the data, builds the views and draws them on every change.

function startViewer(model) {
  const { matchesFilters } = Focus;
  const $ = (id) => document.getElementById(id);
  const els = {
    stats: $("stats"), search: $("search"), kind: $("kind"), zoomIn: $("zoomIn"), zoomOut: $("zoomOut"),
    reset: $("reset"), flame: $("flame"), overview: $("overview"), timeline: $("timeline"), details: $("details"),
    tooltip: $("tooltip"), rowHeight: $("timelineRowHeight"), timelineStart: $("timelineStart"),
    flameWrap: $("flameWrap"), overviewWrap: $("overviewWrap"), timelineWrap: $("timelineWrap"),
  };
  const state = ViewState.createState();
  Model.setTimelineStart(model, state.crop);

  // What the views share: the model, the state, the view, and the selection and class
  // matches of the current filters, each computed once per change of what it reads.
  let chosen = null, chosenKey = "", matched = null, matchedKey = "";
  const viewer = {
    model, state, render,
    view: () => ViewState.view(state, model.fullEnd),
    selection() {
      const key = JSON.stringify([state.query, state.kind, state.focus, model.origin]);
      if (key !== chosenKey) {
        chosen = Selection.selection(model, ViewState.filters(state));
        chosenKey = key;
      }
      return chosen;
    },
    // 1 per step class that the filters match.
    classMatches() {
      const key = JSON.stringify([state.query, state.kind, state.focus]);
      if (key !== matchedKey) {
        const filters = ViewState.filters(state);
        matched = Uint8Array.from(model.classItems, (item) => (matchesFilters(item, filters) ? 1 : 0));
        matchedKey = key;
      }
      return matched;
    },
  };
  const views = {
    flame: FlameView.createFlameView(viewer, els.flame, els.flameWrap),
    overview: OverviewView.createOverviewView(viewer, els.overview, els.overviewWrap),
    timeline: TimelineView.createTimelineView(viewer, els.timeline, els.timelineWrap, Canvas.pixelValues()),
    details: DetailsView.createDetailsView(viewer, els.details),
  };

  // In idle time after the first draw: the other timeline start, its selection
  // totals, overview strip and full view's timeline prepared, finished at once when the
  // start changes before; then, long after the first picture was shown, the timeline
  // made ready for a change.
  let preparing = null;
  function* prepareWhenIdle() {
    const other = yield* Model.prepareTimelineStart(model, !state.crop);
    if (!other.timeline.pieceTotals) other.timeline.pieceTotals = yield* Selection.totalPieces(other);
    yield* views.overview.prepare(other);
    yield* views.timeline.prepare(other);
    views.timeline.readyForChange();
  }

  // Reads the controls into the state and draws every view.
  function render() {
    state.query = els.search.value.trim().toLowerCase();
    state.kind = els.kind.value;
    state.rowHeight = Number(els.rowHeight.value) || 1;
    const crop = els.timelineStart.value !== "shared";
    if (crop !== state.crop) {
      if (preparing) preparing.finish();
      Model.setTimelineStart(model, crop);
      ViewState.restart(state, crop, model.fullEnd);
    }
    views.flame.draw();
    views.overview.draw();
    views.timeline.draw();
    views.details.draw();
    const [start, end] = viewer.view();
    els.stats.textContent =
      Formats.statsLine(model.tiles.length, model.sampleCount, start, end, model.origin, model.clockHz);
  }

  Input.wireInput(els, viewer, views, TooltipView.createTooltip(els.tooltip));
  render();
  performance.mark("mox-first-draw");
  preparing = Tasks.whenIdle(prepareWhenIdle());
  // The test hook: the state, a redraw, and how much idle work is outstanding.
  return { state, render, pending: Tasks.pending };
}

performance.mark("mox-data");
const MODEL = Model.decodeProfile(DATA);
// The model holds all it needs; the document's members go, so the browser can free
// what the model does not hold.
for (const member of Object.keys(DATA)) delete DATA[member];
if (typeof document !== "undefined") window.moxViewer = startViewer(MODEL);
