
// ---------------------------------------------------------------------------
// Number and text formats.

const Formats = (() => {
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

  const HTML_ESCAPES = { "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;", "'": "&#39;" };
  function escapeHtml(text) {
    return String(text).replace(/[&<>"']/g, (c) => HTML_ESCAPES[c]);
  }

  // Names come from the profile and may be of any length; laying out one unbroken word
  // of a million characters takes the browser minutes. Longer texts are shown cut.
  const TEXT_LIMIT = 200;
  function cutText(text) {
    if (text.length <= TEXT_LIMIT) return text;
    const code = text.charCodeAt(TEXT_LIMIT - 1);
    // Never half of a surrogate pair.
    const end = code >= 0xd800 && code < 0xdc00 ? TEXT_LIMIT - 1 : TEXT_LIMIT;
    return text.slice(0, end) + "\u2026";
  }

  function metadataText(entry) {
    return entry.name + ": " + entry.value;
  }

  function isBlankEntry(entry) {
    return entry.name === "" && entry.value === "";
  }

  return { formatCount, formatRange, formatClock, statsLine, escapeHtml, cutText, metadataText, isBlankEntry };
})();
