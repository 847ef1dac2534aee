#pragma once
// The shell's global API script: it defines `window.__vqShell` on the page, with
// `core.invoke(name, args)` (a promise of the command's JSON answer, rejected with the error text) and
// `event.listen(name, handler)` (a promise that resolves, with a function that ends the subscription,
// once the subscription stands; the handler gets `{event, id, payload}`).
//
// The script reaches the shell only through events on the page's own document: it dispatches
// "vq-shell-call" with the call as JSON text and listens for "vq-shell-answer" (one answer as JSON
// text, {"id":N,"ok":VALUE} or {"id":N,"err":TEXT}) and "vq-shell-events" (a batch as JSON text,
// [[handler, event, payload], ...]). Only a script of the same document can take part, so a frame
// of another origin inside the page cannot reach the other side.

#include <string_view>

namespace vq::context {

inline constexpr std::string_view GLOBAL_API_PROPERTY = "__vqShell";
inline constexpr std::string_view CALL_EVENT = "vq-shell-call";
inline constexpr std::string_view ANSWER_EVENT = "vq-shell-answer";
inline constexpr std::string_view EVENTS_EVENT = "vq-shell-events";

std::string_view global_api_script();

}  // namespace vq::context
