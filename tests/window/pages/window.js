"use strict";

// The window's facts once its width is no longer `width` (the window manager's answer to a resize
// takes a moment), or after five seconds.
async function factsOnceWidthLeaves(width) {
  let facts = await invoke("test_window");
  for (let i = 0; i < 50 && facts.width === width; i++) {
    await sleep(100);
    facts = await invoke("test_window");
  }
  return facts;
}

async function main() {
  const initial = await invoke("test_window");
  await report("initial", initial);
  await invoke("test_resize", { width: 300, height: 200 });
  const shrunk = await factsOnceWidthLeaves(initial.width);
  await report("shrunk", shrunk);
  await invoke("test_resize", { width: 2400, height: 1900 });
  await report("grown", await factsOnceWidthLeaves(shrunk.width));
  await invoke("test_exit", { code: 0 });
}

main().catch(fail);
