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
//
// Everything the script relies on after injection is taken now, before any page script runs:
// the built-ins it calls are bound copies, and the calls and channels in flight live in records
// without a prototype. A page script that later replaces JSON.stringify, Map, Promise,
// crypto.getRandomValues or the channel's postMessage sees no message and no answer of the
// bridge. What page script can still do is call every command itself, as it always could.
(() => {
  "use strict";
  // A function that posts one text to the native side, or null where the page has no channel.
  const post = %POST%;
  if (typeof post !== "function" || window.__NORVANTA__ !== undefined) return;
  const token = "%TOKEN%";
  const key = "%KEY%";
  // The built-ins as they are now, before page script could replace them.
  const stringify = JSON.stringify.bind(JSON);
  const randomValues = window.crypto.getRandomValues.bind(window.crypto);
  const NewPromise = Promise;
  const Words = Uint32Array;
  const Text = String;
  const Failure = TypeError;
  const hasOwn = Object.prototype.hasOwnProperty.call.bind(Object.prototype.hasOwnProperty);
  // Records without a prototype, keyed by id: nothing a page script adds to Object.prototype
  // or Map.prototype reaches them.
  const pending = Object.create(null); // call id -> { resolve, reject }
  const callbacks = Object.create(null); // channel id -> callback
  let nextChannelId = 1;
  const errorText = (error) => Text(error && error.message ? error.message : error);
  // A fresh call id: a nonzero integer below 2^53, so that it survives JSON on both sides.
  const newCallId = () => {
    const words = new Words(2);
    for (;;) {
      randomValues(words);
      const id = (words[0] & 0x1fffff) * 0x100000000 + words[1];
      if (id !== 0 && !hasOwn(pending, id)) return id;
    }
  };
  // Takes the call out of the record: a second answer finds nothing.
  const takeCall = (id) => {
    if (typeof id !== "number" || !hasOwn(pending, id)) return undefined;
    const call = pending[id];
    delete pending[id];
    return call;
  };
  const bridge = {
    // Resolves with the call's value or rejects with its error text itself, never a wrapped Error.
    invoke(name, args) {
      return new NewPromise((resolve, reject) => {
        const id = newCallId();
        const message = { token, id, name: Text(name),
                          args: args === undefined || args === null ? {} : args };
        pending[id] = { resolve, reject };
        try {
          // Posted as text: every backend can carry a string, not every one a script object.
          post(stringify(message));
        } catch (error) {
          takeCall(id);
          reject(errorText(error));
        }
      });
    },
    channel(callback) {
      if (typeof callback !== "function") throw new Failure("channel needs a function");
      const id = nextChannelId++;
      callbacks[id] = callback;
      return id;
    },
    // The one way answers and events come in. Anything without the key, and a second answer to a
    // call, is ignored.
    __deliver(givenKey, message) {
      if (givenKey !== key || message === null || typeof message !== "object") return;
      if (typeof message.channel === "number") {
        const callback = hasOwn(callbacks, message.channel) ? callbacks[message.channel] : null;
        if (callback) callback(message.event);
        return;
      }
      const call = takeCall(message.id);
      if (!call) return;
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
