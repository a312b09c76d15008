
// ---------------------------------------------------------------------------
// The flame graph: where the selected cycles went, by kind, kernel, phase, operation
// and, under an operation's focus, metadata.

const FlameView = (() => {
  const { LABEL_COLOURS, NO_KIND_COLOUR, sampleColour } = Kinds;
  const { formatCount } = Formats;
  const { flameTree } = Selection;
  const { canvasWidth, sizeCanvas } = Canvas;
  const LEAST_WIDTH = 960, ROW = 24, TOP = 18, BAR = 21, BOTTOM = 8;
  // Children narrower than this are left out with their subtree; nodes narrower than a
  // pixel are not drawn but keep their place.
  const NARROWEST_CHILD = 0.75;
  // Labels: in pixels, the node width above which a node gets one, a character's
  // width and the left inset.
  const LABEL_FROM = 54, CHARACTER = 7, LABEL_INSET = 5;
  // A label cut to fit keeps at least this many characters before its "...".
  const LABEL_LEAST = 3;
  const HEADING_X = 8, HEADING_Y = 9, HEADING_COLOUR = "#303030", OUTLINE_COLOUR = "#000000";
  const LABEL_COLOUR = "#ffffff";

  // Flame layout: children sorted by value, then name; each gets its share of the
  // parent's width.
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
        if (share >= NARROWEST_CHILD) place(child, cursor, share, depth + 1);
        cursor += share;
      }
    };
    place(root, 0, width, 0);
    return nodes;
  }

  // The label of a node `width` pixels wide: its name, cut with "..." when longer than
  // the node holds.
  function label(name, width) {
    const fits = width / CHARACTER;
    return name.length > fits ? name.slice(0, Math.max(LABEL_LEAST, Math.floor(fits) - 1)) + "..." : name;
  }

  // The flame graph on `canvas` in `wrap`, from the selection `viewer.selection()`.
  function createFlameView(viewer, canvas, wrap) {
    const { model, state } = viewer;
    let drawnKey = "";
    let nodes = [];
    let total = 0;

    function draw() {
      const width = canvasWidth(wrap, LEAST_WIDTH);
      // The flame graph does not depend on the view: unchanged filters, focus, origin
      // and width leave the canvas as it is.
      const key = JSON.stringify([state.query, state.kind, state.focus, model.origin, width]);
      if (key === drawnKey) return;
      drawnKey = key;
      const root = flameTree(model, viewer.selection(), state.focus);
      const laid = flameLayout(root, width);
      let deepest = 0;
      for (const item of laid) deepest = Math.max(deepest, item.depth);
      const height = TOP + (deepest + 1) * ROW + BOTTOM;
      sizeCanvas(canvas, width, height);
      const ctx = canvas.getContext("2d");
      ctx.fillStyle = "#ffffff";
      ctx.fillRect(0, 0, width, height);
      ctx.fillStyle = HEADING_COLOUR;
      ctx.font = "11px sans-serif";
      ctx.textBaseline = "middle";
      ctx.fillText(root.value > 0 ? formatCount(root.value) + " total shown" : "No samples match", HEADING_X, HEADING_Y);
      nodes = [];
      total = root.value;
      ctx.font = "12px sans-serif";
      for (const item of laid) {
        if (item.width < 1) continue;
        const focus = item.node.focus;
        const kind = focus && focus.kind;
        const x = item.x, y = TOP + item.depth * ROW;
        const drawn = Math.max(1, item.width - 1);
        ctx.fillStyle = kind ? sampleColour(kind, focus.kernel) : NO_KIND_COLOUR;
        ctx.fillRect(x, y, drawn, BAR);
        ctx.strokeStyle = OUTLINE_COLOUR;
        ctx.lineWidth = 1;
        ctx.strokeRect(x + 0.5, y + 0.5, Math.max(0, drawn - 1), BAR - 1);
        if (item.width > LABEL_FROM) {
          ctx.fillStyle = LABEL_COLOURS[kind] || LABEL_COLOUR;
          ctx.fillText(label(item.node.name, item.width), x + LABEL_INSET, y + BAR / 2);
        }
        nodes.push({ node: item.node, x, y, width: drawn, root: item.depth === 0 });
      }
    }

    // The last drawn node containing canvas point (x, y), edges included, or null.
    function hit(x, y) {
      for (let i = nodes.length - 1; i >= 0; i--) {
        const n = nodes[i];
        if (x >= n.x && x <= n.x + n.width && y >= n.y && y <= n.y + BAR) return n;
      }
      return null;
    }

    return { draw, hit, total: () => total };
  }

  return { flameLayout, createFlameView };
})();
