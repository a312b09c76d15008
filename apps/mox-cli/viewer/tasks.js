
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
  // The longest idle work waits for an idle period, in ms: a browser that offers none
  // (busy with frames or input) then runs a slice as an ordinary task, so the work
  // still ends.
  const IDLE_WAIT = 200;

  // Runs `generator` to its end and returns its value.
  function finish(generator) {
    for (;;) {
      const step = generator.next();
      if (step.done) return step.value;
    }
  }

  // Idle work started and neither done nor dropped.
  let outstanding = 0;

  // Runs `generator` in idle time, a chunk at a time. finish() on the result runs what
  // is left at once, cancel() drops it; done() tells whether nothing is left.
  function whenIdle(generator) {
    let over = false;
    outstanding++;
    const end = () => {
      if (!over) outstanding--;
      over = true;
    };
    const inputPending = typeof navigator !== "undefined" && navigator.scheduling && navigator.scheduling.isInputPending
      ? () => navigator.scheduling.isInputPending() : () => false;
    const run = (deadline) => {
      const slice = deadline.didTimeout ? IDLE_SLICE : Math.min(IDLE_SLICE, deadline.timeRemaining() - IDLE_MARGIN);
      const stop = performance.now() + slice;
      while (!over && performance.now() < stop && !inputPending()) {
        if (generator.next().done) end();
      }
      if (!over) schedule(run);
    };
    const schedule = typeof requestIdleCallback === "function"
      ? (callback) => requestIdleCallback(callback, { timeout: IDLE_WAIT })
      : (callback) => setTimeout(() => callback({ didTimeout: true }), 0);
    schedule(run);
    return {
      finish() {
        if (!over) finish(generator);
        end();
      },
      cancel: end,
      done: () => over,
    };
  }

  // How many pieces of idle work are outstanding.
  const pending = () => outstanding;

  return { CHUNK, finish, whenIdle, pending };
})();
