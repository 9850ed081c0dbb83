// The page half of the command bridge, injected into the main frame of every document before any
// page script runs. The build embeds this file in the framework; the page tests run it as it is.
//
// A call posts {id, token, name, args} as text and waits for its answer, which the native side
// delivers by evaluating `window.__NORVANTA__.__deliver(key, message)`: {id, ok, value|error}
// for a call, {channel, event} for an event. `key` is a per-process secret that only this script
// and the native side know, so a page script that calls __deliver itself cannot settle another
// call or feed a channel. Call ids are random, so that a message posted by someone without the
// token (a frame of another origin, say) and refused by id cannot settle a call of ours either.
// The native side fills in the three marks below: the post function, the token and the key.
(() => {
  "use strict";
  // A function that posts one text to the native side, or null where the page has no channel.
  const post = %POST%;
  if (typeof post !== "function" || window.__NORVANTA__ !== undefined) return;
  const token = "%TOKEN%";
  const key = "%KEY%";
  const pending = new Map(); // call id -> { resolve, reject }
  const callbacks = new Map(); // channel id -> callback
  let nextChannelId = 1;
  const errorText = (error) => String(error && error.message ? error.message : error);
  // A fresh call id: a nonzero integer below 2^53, so that it survives JSON on both sides.
  const newCallId = () => {
    const words = new Uint32Array(2);
    for (;;) {
      window.crypto.getRandomValues(words);
      const id = (words[0] & 0x1fffff) * 0x100000000 + words[1];
      if (id !== 0 && !pending.has(id)) return id;
    }
  };
  const bridge = {
    // Resolves with the call's value or rejects with its error text itself, never a wrapped Error.
    invoke(name, args) {
      return new Promise((resolve, reject) => {
        const id = newCallId();
        const message = { token, id, name: String(name),
                          args: args === undefined || args === null ? {} : args };
        pending.set(id, { resolve, reject });
        try {
          // Posted as text: every backend can carry a string, not every one a script object.
          post(JSON.stringify(message));
        } catch (error) {
          pending.delete(id);
          reject(errorText(error));
        }
      });
    },
    channel(callback) {
      if (typeof callback !== "function") throw new TypeError("channel needs a function");
      const id = nextChannelId++;
      callbacks.set(id, callback);
      return id;
    },
    // The one way answers and events come in. Anything without the key, and a second answer to a
    // call, is ignored.
    __deliver(givenKey, message) {
      if (givenKey !== key || message === null || typeof message !== "object") return;
      if (typeof message.channel === "number") {
        const callback = callbacks.get(message.channel);
        if (callback) callback(message.event);
        return;
      }
      const call = pending.get(message.id);
      if (!call) return;
      pending.delete(message.id);
      if (message.ok === true) {
        call.resolve(message.value);
      } else {
        call.reject(typeof message.error === "string" ? message.error : "invalid reply");
      }
    },
  };
  Object.defineProperty(window, "__NORVANTA__", {
    value: Object.freeze(bridge), writable: false, configurable: false, enumerable: false });
})();
