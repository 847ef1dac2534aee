// The script that the shell runs in the page before the page's own scripts.

#include "context/global_api.hpp"

namespace vq::context {

// The script installs a frozen, non-writable, non-configurable window.__vqShell and does nothing
// if it already exists. invoke numbers each call, sends {id, cmd, args} as JSON in a
// "vq-shell-call" event, and keeps the promise's settlers until a "vq-shell-answer" with the same
// id arrives. An answer with an "err" member rejects; otherwise "ok" resolves, and unknown ids or
// unreadable texts are ignored. listen registers its handler under a local id before asking the
// shell, removes it if the request fails, and returns an unlisten function. Event batches arrive
// as [handler id, event, payload] triples.
std::string_view global_api_script() {
  // Kept free of anything the page could have replaced by the time it runs: it runs before the
  // page's own scripts and keeps its own references.
  static constexpr std::string_view SCRIPT = R"js((function () {
  "use strict";
  if (Object.prototype.hasOwnProperty.call(window, "__vqShell")) return;
  var doc = document;
  var parse = JSON.parse, stringify = JSON.stringify;
  var pending = new Map();
  var handlers = new Map();
  var nextCall = 1, nextHandler = 1;

  doc.addEventListener("vq-shell-answer", function (e) {
    var answer;
    try { answer = parse(e.detail); } catch (_) { return; }
    var call = pending.get(answer.id);
    if (!call) return;
    pending.delete(answer.id);
    if (Object.prototype.hasOwnProperty.call(answer, "err")) call.reject(answer.err);
    else call.resolve(answer.ok);
  });

  doc.addEventListener("vq-shell-events", function (e) {
    var batch;
    try { batch = parse(e.detail); } catch (_) { return; }
    for (var i = 0; i < batch.length; i++) {
      var handler = handlers.get(batch[i][0]);
      if (!handler) continue;
      try {
        handler({ event: batch[i][1], id: batch[i][0], payload: batch[i][2] });
      } catch (err) {
        // One handler's failure must not keep the rest of the batch from the page.
        setTimeout(function () { throw err; });
      }
    }
  });

  function invoke(cmd, args) {
    return new Promise(function (resolve, reject) {
      var id = nextCall++;
      var text;
      try {
        text = stringify({ id: id, cmd: String(cmd), args: args === undefined ? {} : args });
      } catch (err) {
        reject(String(err));
        return;
      }
      pending.set(id, { resolve: resolve, reject: reject });
      doc.dispatchEvent(new CustomEvent("vq-shell-call", { detail: text }));
    });
  }

  function listen(event, handler) {
    var id = nextHandler++;
    handlers.set(id, handler);
    return invoke("plugin:event|listen", { event: event, handler: id }).then(function (eventId) {
      return function unlisten() {
        handlers.delete(id);
        return invoke("plugin:event|unlisten", { event: event, eventId: eventId });
      };
    }, function (err) {
      handlers.delete(id);
      throw err;
    });
  }

  Object.defineProperty(window, "__vqShell", {
    value: Object.freeze({ core: Object.freeze({ invoke: invoke }), event: Object.freeze({ listen: listen }) }),
    enumerable: false, configurable: false, writable: false
  });
})();
)js";
  // The view is valid for the whole run, since SCRIPT has static storage.
  return SCRIPT;
}

}  // namespace vq::context
