#include "framework/bridge_script.h"

namespace norvanta::framework {

namespace {

std::string replace_once(std::string text, std::string_view mark, std::string_view value) {
    const auto at = text.find(mark);
    if (at != std::string::npos) text.replace(at, mark.size(), value);
    return text;
}

}  // namespace

std::string bridge_user_script(std::string_view token) {
    // Every call is answered with {ok, value} or {ok: false, error}; the promise resolves with
    // the value or rejects with the error text itself, never with a wrapped Error.
    std::string script = R"JS((() => {
  "use strict";
  const handler = window.webkit && window.webkit.messageHandlers &&
      window.webkit.messageHandlers["@HANDLER@"];
  if (!handler) return;
  const token = "@TOKEN@";
  const callbacks = new Map();
  let nextCallId = 1;
  let nextChannelId = 1;
  const bridge = {
    invoke(name, args) {
      const message = { token, id: nextCallId++, name: String(name),
                         args: args === undefined || args === null ? {} : args };
      let posted;
      try {
        // Posted as text: every backend can carry a string, not every one a script object.
        posted = handler.postMessage(JSON.stringify(message));
      } catch (error) {
        return Promise.reject(String(error && error.message ? error.message : error));
      }
      return posted.then(
        (reply) => {
          if (reply && reply.ok === true) return reply.value;
          throw reply && typeof reply.error === "string" ? reply.error : "invalid reply";
        },
        (error) => {
          throw String(error && error.message ? error.message : error);
        });
    },
    channel(callback) {
      if (typeof callback !== "function") throw new TypeError("channel needs a function");
      const id = nextChannelId++;
      callbacks.set(id, callback);
      return id;
    },
    __emit(id, event) {
      const callback = callbacks.get(id);
      if (callback) callback(event);
    },
  };
  Object.defineProperty(window, "__NORVANTA__", {
    value: Object.freeze(bridge), writable: false, configurable: false, enumerable: false });
})();
)JS";
    script = replace_once(script, "@HANDLER@", BRIDGE_HANDLER_NAME);
    return replace_once(script, "@TOKEN@", token);
}

}  // namespace norvanta::framework
