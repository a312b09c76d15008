
// ---------------------------------------------------------------------------
// Canvas helpers shared by the views.

const Canvas = (() => {
  // A canvas's border, left and right together, in pixels.
  const BORDERS = 2;

  // Width of a canvas in its wrapper: the wrapper's inner width less the canvas's
  // border, at least `least` pixels.
  function canvasWidth(wrap, least) {
    return Math.max(least, wrap.clientWidth - BORDERS);
  }

  // Sizes `canvas` to width x height pixels, shown `shownHeight` pixels high (by default
  // `height`); touches nothing that is already right, so a canvas of the right size keeps
  // its contents. Returns whether the canvas was resized, which clears it.
  function sizeCanvas(canvas, width, height, shownHeight = height) {
    const resized = canvas.width !== width || canvas.height !== height;
    if (canvas.width !== width) canvas.width = width;
    if (canvas.height !== height) canvas.height = height;
    if (canvas.style.width !== width + "px") canvas.style.width = width + "px";
    if (canvas.style.height !== shownHeight + "px") canvas.style.height = shownHeight + "px";
    return resized;
  }

  // The canvas pixel under a pointer event, by the ratio of the canvas's pixel size to
  // its displayed size.
  function canvasPoint(canvas, event) {
    const rect = canvas.getBoundingClientRect();
    return {
      x: (event.clientX - rect.left) * (rect.width > 0 ? canvas.width / rect.width : 1),
      y: (event.clientY - rect.top) * (rect.height > 0 ? canvas.height / rect.height : 1),
    };
  }

  // A function turning a CSS colour into the 32-bit value the canvas stores for it, as
  // read through a Uint32Array over ImageData.
  function pixelValues() {
    const known = new Map();
    const probe = document.createElement("canvas").getContext("2d", { willReadFrequently: true });
    return (css) => {
      let value = known.get(css);
      if (value === undefined) {
        probe.clearRect(0, 0, 1, 1);
        probe.fillStyle = css;
        probe.fillRect(0, 0, 1, 1);
        value = new Uint32Array(probe.getImageData(0, 0, 1, 1).data.buffer)[0];
        known.set(css, value);
      }
      return value;
    };
  }

  return { canvasWidth, sizeCanvas, canvasPoint, pixelValues };
})();
