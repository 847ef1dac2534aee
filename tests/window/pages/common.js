"use strict";
// What every scenario uses; then the scenario the harness names is loaded. Each scenario reports its
// results to the test through `test_report` and ends with `test_exit`.
const api = window.__vqShell;
const invoke = (cmd, args) => api.core.invoke(cmd, args);
const report = (name, value) => invoke("test_report", { name, value });
const settle = (promise) => promise.then((ok) => ({ ok }), (err) => ({ err }));
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const fail = (e) => report("error", String(e));

invoke("test_config").then((config) => {
  window.testConfig = config;
  const script = document.createElement("script");
  script.src = config.scenario + ".js";
  document.body.appendChild(script);
}, fail);
