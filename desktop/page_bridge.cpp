/*
 * Builds the script texts for both ends of the page's command bridge. The page-world script keeps
 * pending calls in a map keyed by a numeric id and listeners in a map keyed by event name. Its
 * invoke sends a 'quorvex-shell:invoke' event whose detail is JSON, with the args already turned
 * into text. The relay, built with the window's token put in, posts that request to the native
 * handler and dispatches the outcome as a reply event carrying the same id. event_script builds
 * the native side's push of a shell event into the page.
 */
#include "desktop/page_bridge.h"

#include "common/json_writer.h"

namespace quorvex::desktop {
namespace {

// Answers come back as 'quorvex-shell:reply' events and the shell's own
// events as 'quorvex-shell:event' events.
constexpr std::string_view kPageBridgeScript = R"js((() => {
  'use strict';
  if (window.__QUORVEX_INTERNALS__) return;
  const pending = new Map();
  const listeners = new Map();
  let nextCall = 1;
  let nextListener = 1;
  window.addEventListener('quorvex-shell:reply', (event) => {
    let reply;
    try { reply = JSON.parse(String(event.detail)); } catch (_) { return; }
    const waiting = reply && pending.get(reply.id);
    if (!waiting) return;
    pending.delete(reply.id);
    if (!reply.ok) { waiting.reject(String(reply.error)); return; }
    let value;
    try { value = JSON.parse(String(reply.value)); } catch (error) { waiting.reject(String(error)); return; }
    waiting.resolve(value);
  });
  window.addEventListener('quorvex-shell:event', (event) => {
    let message;
    try { message = JSON.parse(String(event.detail)); } catch (_) { return; }
    const handlers = message && listeners.get(message.event);
    if (!handlers) return;
    for (const [id, handler] of Array.from(handlers)) {
      try { handler({ event: message.event, id, payload: message.payload }); } catch (error) { console.error(error); }
    }
  });
  function invoke(command, args) {
    let text;
    try { text = JSON.stringify(args === undefined ? {} : args); } catch (error) { return Promise.reject(String(error)); }
    return new Promise((resolve, reject) => {
      const id = nextCall++;
      pending.set(id, { resolve, reject });
      window.dispatchEvent(new CustomEvent('quorvex-shell:invoke', {
        detail: JSON.stringify({ id, command: String(command), args: text }),
      }));
    });
  }
  function listen(event, handler) {
    const name = String(event);
    if (!listeners.has(name)) listeners.set(name, new Map());
    const id = nextListener++;
    listeners.get(name).set(id, handler);
    return Promise.resolve(() => { const handlers = listeners.get(name); if (handlers) handlers.delete(id); });
  }
  window.__QUORVEX_INTERNALS__ = { invoke };
  window.__QUORVEX__ = { core: { invoke }, event: { listen } };
})();
)js";

// @TOKEN@ is replaced by the window's token.
constexpr std::string_view kBridgeRelayScript = R"js((() => {
  'use strict';
  const token = '@TOKEN@';
  const handlers = window.webkit && window.webkit.messageHandlers;
  const handler = handlers && handlers.quorvexCommand;
  if (!handler) return;
  const reply = (answer) => {
    window.dispatchEvent(new CustomEvent('quorvex-shell:reply', { detail: JSON.stringify(answer) }));
  };
  window.addEventListener('quorvex-shell:invoke', (event) => {
    let request;
    try { request = JSON.parse(String(event.detail)); } catch (_) { return; }
    if (!request || typeof request.command !== 'string' || typeof request.args !== 'string') return;
    const id = request.id;
    handler.postMessage({ token, command: request.command, args: request.args, document: String(window.location.href) })
      .then((value) => reply({ id, ok: true, value: String(value) }),
            (error) => reply({ id, ok: false,
                               error: error && typeof error === 'object' && 'message' in error
                                 ? String(error.message) : String(error) }));
  });
})();
)js";

}  // namespace

// The text is a compile-time constant, so the returned view stays valid for the whole program.
std::string_view page_bridge_script() { return kPageBridgeScript; }

std::string bridge_relay_script(std::string_view token) {
  std::string script(kBridgeRelayScript);
  constexpr std::string_view kPlaceholder = "@TOKEN@";
  // Only the first occurrence is replaced; the constant holds exactly one, so find always locates
  // it here.
  script.replace(script.find(kPlaceholder), kPlaceholder.size(), token);
  return script;
}

std::string event_script(const std::string& event, const std::string& payload) {
  // The detail is built as the object {"event":..., "payload":...}. The event name is escaped as a
  // JSON string, but payload goes in verbatim, so callers must pass valid JSON text.
  std::string detail = "{\"event\":";
  append_json_string(detail, event);
  detail += ",\"payload\":" + payload + "}";
  std::string script = "window.dispatchEvent(new CustomEvent('quorvex-shell:event', { detail: ";
  // The whole detail is then encoded once more as a string literal, because the page's listener
  // calls JSON.parse on String(event.detail). For event "x" and payload 1, the script dispatches
  // detail "{\"event\":\"x\",\"payload\":1}".
  append_json_string(script, detail);
  script += " }));";
  return script;
}

}  // namespace quorvex::desktop
