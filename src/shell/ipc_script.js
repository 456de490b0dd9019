// The page-side IPC object, window.__HALVI_IPC__. Runs in the top frame only,
// before the page's own scripts. The key lives in this closure: a frame of
// another origin cannot reach it, so its calls of the message handler arrive
// without it and are refused natively. The helpers are taken before any page
// script can replace them, and the message is a prototype-less object so no
// page-defined toJSON sees it; the key is its first member, so the native side
// can check it before reading the rest. window.open of the top frame goes the
// same way (frames and other routes to a new window are refused natively).
// Answers arrive as JSON text and are read here, keys in their written order.
(function () {
  'use strict';
  var handlers = window.webkit && window.webkit.messageHandlers;
  var handler = handlers && handlers["__HV_IPC_HANDLER__"];
  if (!handler) return;
  var post = Function.prototype.call.bind(handler.postMessage, handler);
  var stringify = JSON.stringify;
  var parse = JSON.parse;
  var create = Object.create;
  var freeze = Object.freeze;
  var define = Object.defineProperty;
  var then = Function.prototype.call.bind(Promise.prototype.then);
  var reject = Promise.reject.bind(Promise);
  var toText = String;
  var Address = URL;
  var key = "__HV_IPC_KEY__";
  function invoke(command, args) {
    var message = create(null);
    try {
      message.key = key;
      message.command = toText(command);
      message.args = stringify(args === undefined ? null : args);
      message.origin = window.location.origin;
    } catch (e) {
      return reject(toText(e && e.message !== undefined ? e.message : e));
    }
    if (message.args === undefined) message.args = 'null';
    return then(post(stringify(message)), function (answer) { return parse(answer); }, function (e) {
      throw toText(e && e.message !== undefined ? e.message : e);
    });
  }
  window.open = function (url) {
    var message = create(null);
    message.key = key;
    try {
      message.open = url === undefined || url === '' ? 'about:blank' : new Address(toText(url), document.baseURI).href;
    } catch (e) {
      return null;
    }
    message.origin = window.location.origin;
    then(post(stringify(message)), undefined, function () {});
    return null;
  };
  define(window, '__HALVI_IPC__', {
    value: freeze({ invoke: invoke }),
    writable: false,
    enumerable: false,
    configurable: false
  });
})();
