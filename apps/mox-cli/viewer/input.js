
// ---------------------------------------------------------------------------
// Input handling: what each control, key, click, drag and wheel does.

const Input = (() => {
  const { canvasPoint } = Canvas;
  const { flameLines, pieceLines } = TooltipView;
  const { widenFocus } = Focus;
  const { ZOOM_STEP, WHEEL_STEP } = ViewState;
  // A press that moves further than this (in client pixels) before its release drags.
  const DRAG_PIXELS = 6;
  // A click this close to the time cursor (in canvas pixels' worth of cycles of the
  // whole profile) removes it.
  const CURSOR_PIXELS = 2;

  // Wires every input of the page. `viewer` holds the model, the state and render();
  // `views` the flame graph, overview and timeline views; `tooltip` the tooltip.
  function wireInput(els, viewer, views, tooltip) {
    const { model, state, render } = viewer;
    const { flame, overview, timeline } = views;

    const zoom = (factor, anchor) => {
      ViewState.zoom(state, model.fullEnd, factor, anchor);
      render();
    };
    const undo = () => {
      if (ViewState.undo(state, model.fullEnd)) render();
    };
    const reset = () => {
      ViewState.reset(state, model.fullEnd);
      els.search.value = "";
      els.kind.value = "all";
      render();
    };
    const setFocus = (focus) => {
      state.focus = focus;
      render();
    };

    els.search.addEventListener("input", () => setFocus(null));
    els.kind.addEventListener("change", () => setFocus(null));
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
      if (link) setFocus(JSON.parse(link.getAttribute("data-profile-focus")));
    });

    // The flame graph: tooltip, focus by click, widening by right click.
    els.flame.addEventListener("mousemove", (event) => {
      const point = canvasPoint(els.flame, event);
      const hit = flame.hit(point.x, point.y);
      if (hit) tooltip.show(flameLines(hit.node, flame.total()), event);
      else tooltip.hide();
    });
    els.flame.addEventListener("mouseleave", tooltip.hide);
    els.flame.addEventListener("click", (event) => {
      const point = canvasPoint(els.flame, event);
      const hit = flame.hit(point.x, point.y);
      if (hit && !hit.root) setFocus(Object.assign({}, hit.node.focus));
    });
    els.flame.addEventListener("contextmenu", (event) => {
      event.preventDefault();
      setFocus(widenFocus(state.focus));
    });

    // The timeline and the overview: time cursor by click, zoom by drag or Shift+wheel,
    // undo by right click; tooltips over the timeline.
    let drag = null;
    let ignoreClick = false;
    for (const [canvas, timeView] of [[els.timeline, timeline], [els.overview, overview]]) {
      canvas.addEventListener("mousedown", (event) => {
        if (event.button !== 0) return;
        drag = { timeView, canvas, clientX: event.clientX, x: canvasPoint(canvas, event).x, moved: false };
      });
      canvas.addEventListener("mousemove", (event) => {
        if (drag && drag.canvas === canvas && Math.abs(event.clientX - drag.clientX) > DRAG_PIXELS) {
          drag.moved = true;
          tooltip.hide();
          return;
        }
        if (timeView !== timeline) return;
        const point = canvasPoint(canvas, event);
        const t = timeline.timeAt(point.x);
        const row = timeline.rowAt(point.y);
        const found = timeline.pieceAt(row, t);
        if (found) tooltip.show(pieceLines(model, row, found, timeline.drawingKind(found, t)), event);
        else tooltip.hide();
      });
      canvas.addEventListener("mouseleave", tooltip.hide);
      canvas.addEventListener("click", (event) => {
        if (ignoreClick) {
          ignoreClick = false;
          return;
        }
        const point = canvasPoint(canvas, event);
        if (point.x < 0 || point.x >= canvas.width || point.y < 0 || point.y >= canvas.height) {
          state.time = null;
        } else {
          const t = timeView.timeAt(point.x);
          const tolerance = Math.ceil(model.fullEnd / canvas.width * CURSOR_PIXELS);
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
        zoom(delta < 0 ? WHEEL_STEP : 1 / WHEEL_STEP, timeView.timeAt(canvasPoint(canvas, event).x));
      }, { passive: false });
    }
    window.addEventListener("mouseup", (event) => {
      const pressed = drag;
      drag = null;
      if (!pressed || !pressed.moved) return;
      ignoreClick = true;
      setTimeout(() => { ignoreClick = false; }, 0);
      const a = pressed.timeView.timeAt(pressed.x);
      const b = pressed.timeView.timeAt(canvasPoint(pressed.canvas, event).x);
      ViewState.applyView(state, model.fullEnd, Math.min(a, b), Math.max(a, b));
      render();
    });
  }

  return { wireInput };
})();
