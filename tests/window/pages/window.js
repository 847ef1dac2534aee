"use strict";

async function main() {
  await report("initial", await invoke("test_window"));
  await invoke("test_resize", { width: 300, height: 200 });
  await sleep(500);
  await report("shrunk", await invoke("test_window"));
  await invoke("test_resize", { width: 2400, height: 1900 });
  await sleep(500);
  await report("grown", await invoke("test_window"));
  await invoke("test_exit", { code: 0 });
}

main().catch(fail);
