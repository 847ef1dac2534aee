"use strict";
// Runs every case in turn and reports each result to the test through `test_report`.

// Subscribes to `event` and resolves once `count` payloads arrived, with them in arrival order.
async function collect(event, count, start) {
  const got = [];
  let done;
  const all = new Promise((resolve) => { done = resolve; });
  const unlisten = await api.event.listen(event, (e) => {
    got.push(e.payload.n);
    if (got.length === count) done();
  });
  const during = await start();
  await all;
  return { got, unlisten, during };
}

async function main() {
  await report("api", {
    before_page_scripts: window.apiBeforePageScripts,
    invoke: typeof api.core.invoke,
    listen: typeof api.event.listen,
    frozen: Object.isFrozen(api),
  });
  await report("echo", await settle(invoke("test_echo", { value: { list: [1, "two", null, true], text: "— …" } })));
  await report("no_args", await settle(invoke("test_echo")));
  await report("rejected", await settle(invoke("test_fail", { text: "refused — for a reason" })));
  await report("unknown", await settle(invoke("get_statu", {})));
  await report("close", await settle(invoke("plugin:window|close", {})));
  await report("set_title", await settle(invoke("plugin:window|set_title", { value: "x" })));
  await report("status", await settle(invoke("get_status", {})));

  const few = await collect("few", 5, () => invoke("test_burst", { event: "few", count: 5 }));
  await report("events", few.got);
  await few.unlisten();
  await invoke("test_burst", { event: "few", count: 3 });
  // A round trip after the burst's own answer: any late event would have arrived before it.
  await invoke("test_echo", { value: 0 });
  await report("after_unlisten", few.got.length);

  const before = await invoke("test_stats");
  const burst = await collect("burst", 10000, async () => {
    invoke("test_burst", { event: "burst", count: 10000 });
    // A call made while the burst is on its way is answered all the same.
    return settle(invoke("test_echo", { value: "ping" }));
  });
  const after = await invoke("test_stats");
  let inOrder = burst.got.length === 10000;
  for (let i = 0; i < burst.got.length; i++) inOrder = inOrder && burst.got[i] === i;
  await report("burst", {
    count: burst.got.length,
    in_order: inOrder,
    ping: burst.during,
    evaluations: after.evaluations - before.evaluations,
    delivered: after.events - before.events,
  });
  await invoke("test_exit", { code: 7 });
}

main().catch(fail);
