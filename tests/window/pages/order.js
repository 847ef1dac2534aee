"use strict";
// Round after round, a burst of events and then the burst's own answer, sent by the program from the
// thread that emitted the events. When the answer arrives, the page must have had every event of its
// burst, and no event may come after it. The bursts vary in size, so that some fit in one evaluation
// and others span several.

async function main() {
  const rounds = 300;
  let seen = 0;
  await api.event.listen("order", () => { seen++; });
  const late = [];
  for (let round = 0; round < rounds; round++) {
    const count = 1 + ((round * 97) % 600);
    const before = seen;
    await invoke("test_burst", { event: "order", count });
    if (seen - before !== count) late.push({ round, count, before_answer: seen - before });
  }
  // A last round trip: an event still on its way would arrive before its answer.
  const total = seen;
  await invoke("test_echo", { value: 0 });
  await report("order", { rounds, late: late.slice(0, 5), after_last: seen - total });
  await invoke("test_exit", { code: 0 });
}

main().catch(fail);
