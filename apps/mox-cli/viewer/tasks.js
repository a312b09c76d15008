
// ---------------------------------------------------------------------------
// Long computations as generators that yield between chunks of work, so that they can
// run either at once or in the browser's idle time without holding up input.

const Tasks = (() => {
  // Samples (or pixels) a chunk of work handles before it yields.
  const CHUNK = 1 << 16;
  // Idle time kept free for the browser's own work, in ms.
  const IDLE_MARGIN = 2;
  // The longest an idle callback works, in ms: input that comes meanwhile waits no
  // longer, although the browser may offer up to 50 ms.
  const IDLE_SLICE = 8;

  // Runs `generator` to its end and returns its value.
  function finish(generator) {
    for (;;) {
      const step = generator.next();
      if (step.done) return step.value;
    }
  }

  // Runs `generator` in idle time, a chunk at a time. finish() on the result runs what
  // is left at once, cancel() drops it; done() tells whether nothing is left.
  function whenIdle(generator) {
    let over = false;
    const pending = typeof navigator !== "undefined" && navigator.scheduling && navigator.scheduling.isInputPending
      ? () => navigator.scheduling.isInputPending() : () => false;
    const run = (deadline) => {
      const stop = performance.now() + IDLE_SLICE;
      while (!over && deadline.timeRemaining() > IDLE_MARGIN && performance.now() < stop && !pending()) {
        over = generator.next().done;
      }
      if (!over) schedule(run);
    };
    const schedule = typeof requestIdleCallback === "function" ? requestIdleCallback
      : (callback) => setTimeout(() => callback({ timeRemaining: () => 10 }), 0);
    schedule(run);
    return {
      finish() {
        if (!over) finish(generator);
        over = true;
      },
      cancel() {
        over = true;
      },
      done: () => over,
    };
  }

  return { CHUNK, finish, whenIdle };
})();
