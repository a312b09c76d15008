// ---------------------------------------------------------------------------
// Constants shared by every view.

const STEP_KINDS = ["exchange", "compute", "synchronization", "idle"];
// Drawing kinds, in the stacking order of the overview; a kind's code is its index.
const DRAW_KINDS = ["compute", "send", "receive", "sendReceive", "exchangeIdle", "exchange", "synchronization", "idle"];
const D_COMPUTE = 0, D_SEND = 1, D_RECEIVE = 2, D_SEND_RECEIVE = 3, D_EXCHANGE_IDLE = 4, D_EXCHANGE = 5,
  D_SYNCHRONIZATION = 6, D_IDLE = 7;
const KIND_COLOURS = {
  exchange: "#17854c", send: "#17854c", receive: "#287db2", sendReceive: "#6b5596",
  exchangeIdle: "#8ebeb4", compute: "#cf3f4a", synchronization: "#c58b24", idle: "#ffffff",
};
const LABEL_COLOURS = { exchange: "#ffffff", compute: "#ffffff", synchronization: "#ffffff", idle: "#050505" };
const NO_KIND_COLOUR = "#73808f";
const UNMATCHED_COLOUR = "#9b9b9b";
const SELECTED_COLOUR = "#0057ff";
const BOUNDARY_WAIT = "exchange boundary wait";
const BOUNDARY_SAMPLING = "exchange boundary sampling";
// Accounting pieces of a sample: the sample (or its part inside its phase's bounds),
// the wait before the bounds and the sampling after them.
const PIECE_MAIN = 0, PIECE_WAIT = 1, PIECE_SAMPLING = 2;
const FLAME_ROW = 24, FLAME_TOP = 18, FLAME_BAR = 21;
const OVERVIEW_HEIGHT = 96;
const ZOOM_STEP = 1.35, WHEEL_STEP = 1.2, DRAG_PIXELS = 6;
// Timeline pictures kept for views met recently.
const KEPT_VIEWS = 4;

// ---------------------------------------------------------------------------
// Number and text formats.

function formatCount(value) {
  const rounded = Math.round(value);
  const digits = String(Math.abs(rounded));
  let grouped = "";
  for (let end = digits.length; end > 0; end -= 3) {
    const part = digits.slice(Math.max(0, end - 3), end);
    grouped = grouped === "" ? part : part + " " + grouped;
  }
  return (rounded < 0 ? "-" : "") + grouped;
}

function formatRange(start, end) {
  return formatCount(start) + " / " + formatCount(end);
}

function formatClock(hz) {
  if (hz === 0) return "clock unknown";
  if (hz >= 1e9) return (hz / 1e9).toFixed(2) + " GHz";
  if (hz >= 1e6) return (hz / 1e6).toFixed(1) + " MHz";
  return hz + " Hz";
}

function statsLine(tileCount, sampleCount, viewStart, viewEnd, origin, clockHz) {
  const from = viewStart + origin, to = viewEnd + origin;
  return formatCount(tileCount) + " tiles, " + formatCount(sampleCount) + " samples, " +
    formatRange(from, to) + " selected range, " + formatCount(to - from) + " cycles, " + formatClock(clockHz);
}

function escapeHtml(text) {
  return String(text).replace(/[&<>"']/g, (c) =>
    ({ "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;", "'": "&#39;" })[c]);
}

// 32-bit FNV-1a over the UTF-16 code units of `text`.
function fnv1a(text) {
  let hash = 2166136261;
  for (let i = 0; i < text.length; i++) hash = Math.imul(hash ^ text.charCodeAt(i), 16777619) >>> 0;
  return hash >>> 0;
}

// Compute steps take a red hue fixed by their kernel's name; other kinds their own colour.
function sampleColour(kind, kernel) {
  if (kind === "compute" && kernel) {
    const hash = fnv1a(kernel);
    const hue = 350 + (hash % 41) - 20;
    const lightness = 43 + ((hash >>> 8) % 11) - 5;
    return "hsl(" + hue + " 76% " + lightness + "%)";
  }
  return KIND_COLOURS[kind] || KIND_COLOURS.exchange;
}

function metadataText(entry) {
  return entry.name + ": " + entry.value;
}

function isBlankEntry(entry) {
  return entry.name === "" && entry.value === "";
}

