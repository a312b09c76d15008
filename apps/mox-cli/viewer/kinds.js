
// ---------------------------------------------------------------------------
// Kinds of steps and of drawing segments, and the colours every view paints them in.

const Kinds = (() => {
  const STEP_KINDS = ["exchange", "compute", "synchronization", "idle"];
  // Drawing kinds, in the stacking order of the overview; a kind's code is its index.
  const DRAW_KINDS = ["compute", "send", "receive", "sendReceive", "exchangeIdle", "exchange", "synchronization", "idle"];
  const code = Object.fromEntries(DRAW_KINDS.map((name, index) => [name, index]));
  const COLOURS = {
    exchange: "#17854c", send: "#17854c", receive: "#287db2", sendReceive: "#6b5596",
    exchangeIdle: "#8ebeb4", compute: "#cf3f4a", synchronization: "#c58b24", idle: "#ffffff",
  };
  const LABEL_COLOURS = { exchange: "#ffffff", compute: "#ffffff", synchronization: "#ffffff", idle: "#050505" };

  // 32-bit FNV-1a's offset basis and prime.
  const FNV_BASIS = 2166136261, FNV_PRIME = 16777619;

  // 32-bit FNV-1a over the UTF-16 code units of `text`.
  function fnv1a(text) {
    let hash = FNV_BASIS;
    for (let i = 0; i < text.length; i++) hash = Math.imul(hash ^ text.charCodeAt(i), FNV_PRIME) >>> 0;
    return hash >>> 0;
  }

  // Compute steps take a red hue fixed by their kernel's name: within 20 degrees of
  // 350 and 5 points of 43% lightness, at 76% saturation. Other kinds take their own
  // colour.
  const HUE_CENTRE = 350, HUE_RANGE = 41, HUE_HALF = 20, SATURATION = 76;
  const LIGHTNESS_CENTRE = 43, LIGHTNESS_RANGE = 11, LIGHTNESS_HALF = 5, LIGHTNESS_BITS = 8;
  function sampleColour(kind, kernel) {
    if (kind === "compute" && kernel) {
      const hash = fnv1a(kernel);
      const hue = HUE_CENTRE + (hash % HUE_RANGE) - HUE_HALF;
      const lightness = LIGHTNESS_CENTRE + ((hash >>> LIGHTNESS_BITS) % LIGHTNESS_RANGE) - LIGHTNESS_HALF;
      return "hsl(" + hue + " " + SATURATION + "% " + lightness + "%)";
    }
    return COLOURS[kind] || COLOURS.exchange;
  }

  return {
    STEP_KINDS, DRAW_KINDS,
    COMPUTE: code.compute, SEND: code.send, RECEIVE: code.receive, SEND_RECEIVE: code.sendReceive,
    EXCHANGE_IDLE: code.exchangeIdle, EXCHANGE: code.exchange, SYNCHRONIZATION: code.synchronization,
    IDLE: code.idle,
    COLOURS, LABEL_COLOURS,
    NO_KIND_COLOUR: "#73808f", UNMATCHED_COLOUR: "#9b9b9b", SELECTED_COLOUR: "#0057ff",
    BACKGROUND_COLOUR: "#ffffff", GRID_COLOUR: "#777777",
    FNV_BASIS, FNV_PRIME, fnv1a, sampleColour,
  };
})();
