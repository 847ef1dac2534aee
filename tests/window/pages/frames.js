"use strict";

async function main() {
  const config = window.testConfig;
  const messages = [];
  window.addEventListener("message", (m) => messages.push(m.data));

  // A sub-resource of another origin loads (as the web fonts do).
  const image = new Image();
  const loaded = new Promise((resolve) => {
    image.onload = () => resolve("loaded");
    image.onerror = () => resolve("error");
  });
  image.src = config.image;
  await report("image", await loaded);

  // The frame's page would post what it could reach of the bridge.
  const frame = document.createElement("iframe");
  frame.src = config.frame;
  document.body.appendChild(frame);
  await sleep(1500);
  let frameLocation;
  try {
    frameLocation = frame.contentWindow.location.href;
  } catch (e) {
    frameLocation = "cross-origin";
  }
  await report("frame", { messages, location: frameLocation });

  // The top frame stays on the program's page.
  const here = location.href;
  location.href = config.away;
  await sleep(1500);
  await report("navigation", { before: here, after: location.href });
  await invoke("test_exit", { code: 0 });
}

main().catch(fail);
