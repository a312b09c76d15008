
// ---------------------------------------------------------------------------
// Filters and focus: which samples the views count and colour.

const Focus = (() => {
  const { metadataText, isBlankEntry } = Formats;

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

  // `filters` is {query (lower case), kind, focus}.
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

  return { matchesFocus, matchesFilters, focusLabel, widenFocus, flameLevels };
})();
